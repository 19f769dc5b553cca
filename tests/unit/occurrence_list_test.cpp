#include "rewriter/occurrence_list.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "naive_rewriter.hpp"
#include "test_bytes.hpp"

namespace prefixed_replace::testing {
namespace {

// All the occurrences the feed gives from `from` on, taken `batch` at a time as the data cursor
// takes them (each call from the end of the last occurrence).
std::vector<std::size_t> chain_of(OccurrenceFeed& feed, std::size_t from, std::size_t batch,
                                  std::size_t m) {
  std::vector<std::size_t> chain;
  std::vector<std::size_t> found(batch);
  for (;;) {
    const std::size_t got = feed.find_all_from(from, found);
    chain.insert(chain.end(), found.begin(), found.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < batch) return chain;
    from = found[got - 1] + m;
  }
}

// A window whose read begins at any of its bytes, listed with room for any number of
// occurrences, gives the chain a search of the whole window gives, from wherever the chain
// starts: before the read (the bytes kept in front of it), inside an occurrence that straddles
// the read's first byte, or inside a listed occurrence of a needle that overlaps itself.
TEST(OccurrenceFeed, GivesTheWholeWindowsChainWhereverTheReadBegins) {
  const char* const needles[] = {"a", "aa", "aaa", "ab", "aba", "abab", "abcab", "aab", "baa"};
  std::mt19937 random(17);
  std::vector<Bytes> haystacks = {Bytes(40, 'a'), bytes("abababababaabababaabaababababababa")};
  for (int i = 0; i < 3; ++i) {
    Bytes haystack(40);
    for (auto& b : haystack) b = static_cast<std::uint8_t>("aaabbc"[random() % 6]);
    haystacks.push_back(haystack);
  }
  for (const char* const text : needles) {
    const Bytes needle = bytes(text);
    const Searcher searcher{ByteView(needle)};
    for (const Bytes& haystack : haystacks) {
      const ByteView window(haystack);
      for (std::size_t read_from = 0; read_from <= haystack.size(); ++read_from) {
        for (const std::size_t capacity :
             {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{100}}) {
          SCOPED_TRACE(std::string("needle ") + text + ", haystack " +
                       std::string(haystack.begin(), haystack.end()) + ", read from " +
                       std::to_string(read_from) + ", room " + std::to_string(capacity));
          // A guard past the room: the list never writes beyond it.
          std::vector<std::uint32_t> room(capacity + 1, 0xDEADBEEF);
          OccurrencesAhead ahead(searcher, room.data(), capacity);
          ahead.clear();
          ahead.after_read(window.subspan(read_from));
          ASSERT_EQ(room[capacity], 0xDEADBEEF);
          const std::optional<ListedOccurrences> listed =
              ahead.listed(read_from, haystack.size() - read_from);
          ASSERT_TRUE(listed);
          for (std::size_t from = 0; from <= haystack.size(); ++from) {
            const std::vector<std::size_t> expected = naive_find_all(haystack, needle, from);
            for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
              OccurrenceFeed feed(searcher, window, &*listed);
              ASSERT_EQ(chain_of(feed, from, batch, needle.size()), expected)
                  << "from " << from << ", batch " << batch;
            }
          }
        }
      }
    }
  }
}

// A list is the one of the read it was made on: none before the follow-up ran, or for a read
// of another size.
TEST(OccurrencesAhead, ListsOnlyTheReadItRanOn) {
  const Bytes needle = bytes("ab");
  const Searcher searcher{ByteView(needle)};
  std::uint32_t room[4];
  OccurrencesAhead ahead(searcher, room, 4);
  ahead.clear();
  EXPECT_FALSE(ahead.listed(0, 6));
  const Bytes read = bytes("xabyab");
  ahead.after_read(ByteView(read));
  EXPECT_FALSE(ahead.listed(0, 5));
  const std::optional<ListedOccurrences> listed = ahead.listed(3, 6);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->read_from, 3u);
  ASSERT_EQ(listed->count, 2u);
  EXPECT_EQ(listed->at[0], 1u);
  EXPECT_EQ(listed->at[1], 4u);
  EXPECT_TRUE(listed->complete);
  ahead.clear();
  EXPECT_FALSE(ahead.listed(3, 6));
}

}  // namespace
}  // namespace prefixed_replace::testing
