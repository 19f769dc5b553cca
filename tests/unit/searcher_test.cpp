#include "rewriter/searcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "naive_rewriter.hpp"
#include "test_bytes.hpp"

namespace prefixed_replace::testing {
namespace {

struct SeedCase {
  std::string_view needle;
  std::string_view haystack;
  std::optional<std::size_t> expected;
};

// Seeds chosen for the two-way algorithm's branches: periodic and aperiodic needles, partial
// matches of the right and of the left half, matches at both ends.
constexpr SeedCase seeds[] = {
    {"", "", 0},
    {"", "abc", 0},
    {"a", "", std::nullopt},
    {"a", "a", 0},
    {"a", "ba", 1},
    {"ab", "ab", 0},
    {"ab", "aab", 1},
    {"ab", "bbba", std::nullopt},
    {"abc", "ab", std::nullopt},
    {"abc", "xabcabc", 1},
    {"aab", "aaab", 1},
    {"aaa", "aaaaa", 0},
    {"aaab", "aaaaaab", 3},
    {"abab", "abaabab", 3},
    {"abaab", "abaabaab", 0},
    {"abacaba", "abacabacabaxabacaba", 0},
    {"abcabd", "abcabcabd", 3},
    {"baab", "abaabaab", 1},
    {"zyx", "zyzyx", 2},
    {"bca", "abcabca", 1},
    {"needle", "haystack with a needle in it", 16},
    {"\xff\xfe", "\xfe\xff\xff\xfe", 2},
    {"aaaaaaaaab", "aaaaaaaaaaaaaaaaaaab", 10},
    {"abababababc", "ababababababababababc", 10},
};

std::optional<std::size_t> find(std::string_view needle, const Bytes& haystack) {
  const Searcher searcher(bytes_of(needle));
  return searcher.find(ByteView(haystack));
}

TEST(Searcher, SeedsPaddedOnBothSides) {
  // Padding moves the needle across alignments without adding a match: '\x01' occurs in no seed.
  for (const SeedCase& seed : seeds) {
    for (std::size_t left = 0; left <= 67; left += (left < 8 ? 1 : 13)) {
      for (std::size_t right = 0; right <= 67; right += (right < 8 ? 1 : 29)) {
        SCOPED_TRACE("needle \"" + std::string(seed.needle) + "\" in \"" + std::string(seed.haystack) +
                     "\", padding " + std::to_string(left) + "/" + std::to_string(right));
        Bytes haystack(left, 1);
        haystack.insert(haystack.end(), seed.haystack.begin(), seed.haystack.end());
        haystack.resize(haystack.size() + right, 1);
        std::optional<std::size_t> expected = seed.expected;
        if (expected && !seed.needle.empty()) *expected += left;
        ASSERT_EQ(find(seed.needle, haystack), expected);
      }
    }
  }
}

TEST(Searcher, AgreesWithTheNaiveSearchOnRandomInputs) {
  std::mt19937 random(5);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t alphabet = std::uniform_int_distribution<std::size_t>(1, 4)(random);
    std::uniform_int_distribution<int> letter(0, static_cast<int>(alphabet) - 1);
    Bytes needle(std::uniform_int_distribution<std::size_t>(1, 12)(random));
    for (auto& b : needle) b = static_cast<std::uint8_t>('a' + letter(random));
    Bytes haystack(std::uniform_int_distribution<std::size_t>(0, 80)(random));
    for (auto& b : haystack) b = static_cast<std::uint8_t>('a' + letter(random));
    const Searcher searcher((ByteView(needle)));
    ASSERT_EQ(searcher.find(ByteView(haystack)), naive_find(haystack, needle))
        << "needle " << std::string(needle.begin(), needle.end()) << " haystack "
        << std::string(haystack.begin(), haystack.end());
  }
}

// ---- One pass over a haystack ---------------------------------------------------------------

struct PassCase {
  std::string_view needle;
  std::string_view haystack;
  std::vector<std::size_t> expected;
};

// Occurrences one after another, none overlapping the one before.
const PassCase pass_cases[] = {
    {"aa", "aaaaa", {0, 2}},
    {"aba", "abababa", {0, 4}},
    {"abab", "abababab", {0, 4}},
    {"abc", "xabcabc", {1, 4}},
    {"a", "aaa", {0, 1, 2}},
    {"a", "", {}},
    {"xyz", "xy", {}},
    {"needle", "needle and needle, needleneedle", {0, 11, 19, 25}},
    {"", "ab", {0, 1, 2}},  // an empty needle is at every offset
};

// The occurrences a pass finds in lists of `room`, each call going on past the end of the last
// occurrence listed.
std::vector<std::size_t> find_all(Searcher::Scan& scan, std::size_t needle_size, std::size_t room) {
  std::vector<std::size_t> found;
  std::vector<std::size_t> space(room);
  for (std::size_t from = 0;;) {
    const std::size_t n = scan.find_all_from(from, space);
    found.insert(found.end(), space.begin(), space.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < room) return found;
    from = space[n - 1] + std::max<std::size_t>(needle_size, 1);
  }
}

TEST(SearcherScan, FindsOccurrencesOneAfterAnother) {
  for (const PassCase& c : pass_cases) {
    // Padding moves the occurrences across alignments and vector blocks; an empty needle
    // would find it, so its case stands as it is.
    for (std::size_t left = 0; left <= (c.needle.empty() ? 0 : 130); left += 13) {
      for (const std::size_t room : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
        SCOPED_TRACE("needle \"" + std::string(c.needle) + "\" in \"" + std::string(c.haystack) +
                     "\", padding " + std::to_string(left) + ", lists of " + std::to_string(room));
        Bytes haystack(left, 1);
        haystack.insert(haystack.end(), c.haystack.begin(), c.haystack.end());
        haystack.resize(haystack.size() + (c.needle.empty() ? 0 : 70), 1);
        std::vector<std::size_t> expected = c.expected;
        for (std::size_t& at : expected) at += left;
        const Searcher searcher(bytes_of(c.needle));
        Searcher::Scan scan = searcher.scan(ByteView(haystack));
        EXPECT_EQ(find_all(scan, c.needle.size(), room), expected);
      }
    }
  }
}

// A pass that goes where a rewrite or any other caller might: on past each occurrence, into
// the middle of one, further on, back before it (which starts the pass again), past the end.
TEST(SearcherScan, AgreesWithTheNaiveSearchWhereverThePassGoes) {
  std::mt19937 random(23);
  for (int round = 0; round < 3000; ++round) {
    const int alphabet = std::uniform_int_distribution<int>(1, 3)(random);
    std::uniform_int_distribution<int> letter(0, alphabet - 1);
    Bytes needle(std::uniform_int_distribution<std::size_t>(1, 9)(random));
    for (auto& b : needle) b = static_cast<std::uint8_t>('a' + letter(random));
    Bytes haystack(std::uniform_int_distribution<std::size_t>(0, 400)(random));
    for (auto& b : haystack)
      b = static_cast<std::uint8_t>('a' + letter(random) + (letter(random) == 0 ? 8 : 0));
    for (std::size_t k = haystack.size() >= needle.size() ? haystack.size() / 12 : 0; k > 0; --k) {
      const std::size_t at =
          std::uniform_int_distribution<std::size_t>(0, haystack.size() - needle.size())(random);
      std::copy(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at));
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", needle " +
                 std::string(needle.begin(), needle.end()));
    const Searcher searcher((ByteView(needle)));
    Searcher::Scan scan = searcher.scan(ByteView(haystack));
    std::size_t from = 0;
    for (int call = 0; call < 30; ++call) {
      std::size_t last = from;  // where the next `from` is chosen around
      if (random() % 2 == 0) {
        const std::optional<std::size_t> found = scan.find_from(from);
        ASSERT_EQ(found, naive_find_from(haystack, needle, from)) << "from " << from;
        if (found) last = *found;
      } else {
        std::vector<std::size_t> space(std::uniform_int_distribution<std::size_t>(1, 5)(random));
        const std::size_t n = scan.find_all_from(from, space);
        std::vector<std::size_t> expected = naive_find_all(haystack, needle, from);
        if (expected.size() > space.size()) expected.resize(space.size());
        ASSERT_EQ(
            std::vector<std::size_t>(space.begin(), space.begin() + static_cast<std::ptrdiff_t>(n)),
            expected)
            << "from " << from;
        if (n > 0) last = space[n - 1];
      }
      switch (random() % 6) {
        case 0:
          from = last + 1;
          break;
        case 1:
          from = last + std::uniform_int_distribution<std::size_t>(0, 80)(random);
          break;
        case 2:
          from = last - std::min<std::size_t>(
                            last, std::uniform_int_distribution<std::size_t>(0, 40)(random));
          break;
        default:
          from = last + needle.size();
          break;
      }
    }
  }
}

// Stretches of false candidates make the vector scan give up on a pass and the two-way
// algorithm go on; far past them the vector scan is tried again. Every occurrence is found,
// through several of both. (The needle's checked bytes are its first two and its last: "zz",
// "e"; the stretches have them every 16 bytes, where the needle is not.)
TEST(SearcherScan, FindsEveryOccurrenceThroughStretchesOfFalseCandidates) {
  Bytes needle(30, 'z');
  needle.push_back('e');
  // 100 KiB of false candidates, then 10 occurrences in 10 KiB: the scan gives up within each
  // stretch, and is tried again at an occurrence after it, 64 KiB past where it gave up.
  Bytes haystack;
  for (int stretch = 0; stretch < 5; ++stretch) {
    for (int k = 0; k < 6400; ++k) {
      haystack.insert(haystack.end(), 15, 'z');
      haystack.push_back('e');
    }
    for (int k = 0; k < 10; ++k) {
      haystack.insert(haystack.end(), 1000 + 7 * static_cast<std::size_t>(k), '.');
      haystack.insert(haystack.end(), needle.begin(), needle.end());
    }
  }
  const std::vector<std::size_t> expected = naive_find_all(haystack, needle);
  ASSERT_EQ(expected.size(), 50u);
  const Searcher searcher((ByteView(needle)));
  for (const std::size_t room : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    SCOPED_TRACE("lists of " + std::to_string(room));
    Searcher::Scan scan = searcher.scan(ByteView(haystack));
    EXPECT_EQ(find_all(scan, needle.size(), room), expected);
  }
}

TEST(Searcher, ReusedForManyHaystacks) {
  const Searcher searcher(bytes_of("abc"));
  EXPECT_EQ(searcher.find(bytes_of("xxabc")), 2u);
  EXPECT_EQ(searcher.find(bytes_of("ab")), std::nullopt);
  EXPECT_EQ(searcher.find(bytes_of("abcabc")), 0u);
}

}  // namespace
}  // namespace prefixed_replace::testing
