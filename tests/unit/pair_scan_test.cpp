#include "rewriter/simd/pair_scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "naive_rewriter.hpp"
#include "rewriter/searcher.hpp"
#include "test_bytes.hpp"

namespace prefixed_replace::testing {
namespace {

using namespace std::string_view_literals;

// Whether a kernel may compare `needle` whole: short, and no proper prefix of it is also a
// suffix, so that no two occurrences overlap.
bool comparable_whole(const Bytes& needle) {
  if (needle.size() > most_bytes_compared_whole) return false;
  for (std::size_t k = 1; k < needle.size(); ++k) {
    if (std::equal(needle.begin(), needle.begin() + static_cast<std::ptrdiff_t>(k),
                   needle.end() - static_cast<std::ptrdiff_t>(k)))
      return false;
  }
  return true;
}

// What a kernel's answer says, completed by the naive search where it hands over.
std::optional<std::size_t> complete(const NamedPairScanKernel& kernel, const Bytes& needle,
                                    std::size_t index1, std::size_t index2, const Bytes& haystack,
                                    std::size_t index3, bool whole) {
  if (needle.size() > haystack.size()) return std::nullopt;
  const PairNeedle pair{needle.data(), needle.size(), index1, index2, index3, whole};
  PairScanState state = start_pair_scan(0);
  std::size_t match = 0;
  MatchList matches{&match, 1};
  const PairScanResult result =
      kernel.scan(pair, haystack.data(), haystack.size(), 0, state, matches);
  if (matches.count == 1) return match;
  const Bytes rest(haystack.begin() + static_cast<std::ptrdiff_t>(std::min(result.position, haystack.size())),
                   haystack.end());
  const std::optional<std::size_t> found = naive_find(rest, needle);
  if (!found) return std::nullopt;
  return result.position + *found;
}

TEST(PairScan, EveryKernelAgreesWithTheNaiveSearch) {
  std::mt19937 random(11);
  for (const NamedPairScanKernel& kernel : pair_scan_kernels()) {
    SCOPED_TRACE(kernel.name);
    for (int round = 0; round < 4000; ++round) {
      const int alphabet = std::uniform_int_distribution<int>(1, 4)(random);
      std::uniform_int_distribution<int> letter(0, alphabet - 1);
      Bytes needle(std::uniform_int_distribution<std::size_t>(2, 20)(random));
      for (auto& b : needle) b = static_cast<std::uint8_t>('a' + letter(random));
      Bytes haystack(std::uniform_int_distribution<std::size_t>(needle.size(), 700)(random));
      for (auto& b : haystack) b = static_cast<std::uint8_t>('a' + letter(random) + (letter(random) == 0 ? 8 : 0));
      if (round % 3 == 0) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, haystack.size() - needle.size())(random);
        std::copy(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at));
      }
      std::uniform_int_distribution<std::size_t> index(0, needle.size() - 1);
      std::size_t index1 = index(random);
      std::size_t index2 = index(random);
      if (index1 > index2) std::swap(index1, index2);
      const std::size_t index3 = index(random);
      // Half of the needles that may be compared whole are, so that both ways are tried.
      const bool whole = round % 2 == 0 && comparable_whole(needle);
      ASSERT_EQ(complete(kernel, needle, index1, index2, haystack, index3, whole),
                naive_find(haystack, needle))
          << "needle " << std::string(needle.begin(), needle.end()) << " at " << index1 << "/" << index2
          << "/" << index3 << (whole ? ", whole" : "");
    }
  }
}

// A pass over haystacks thick with occurrences, in calls that each fill a short list and go on
// where the last one stopped (now and then a little further on): each occurrence a kernel
// lists is the leftmost one past the end of the one before, as the naive search finds it,
// however the list's length cuts the pass and wherever a block's candidates are left pending.
TEST(PairScan, EveryKernelResumesAPassLikeTheNaiveSearch) {
  std::mt19937 random(17);
  for (const NamedPairScanKernel& kernel : pair_scan_kernels()) {
    SCOPED_TRACE(kernel.name);
    for (int round = 0; round < 1500; ++round) {
      const int alphabet = std::uniform_int_distribution<int>(1, 3)(random);
      std::uniform_int_distribution<int> letter(0, alphabet - 1);
      Bytes needle(std::uniform_int_distribution<std::size_t>(2, 12)(random));
      for (auto& b : needle) b = static_cast<std::uint8_t>('a' + letter(random));
      Bytes haystack(std::uniform_int_distribution<std::size_t>(needle.size(), 2000)(random));
      for (auto& b : haystack)
        b = static_cast<std::uint8_t>('a' + letter(random) + (letter(random) == 0 ? 8 : 0));
      std::uniform_int_distribution<std::size_t> where(0, haystack.size() - needle.size());
      for (std::size_t k = haystack.size() / 16; k > 0; --k) {
        std::copy(needle.begin(), needle.end(),
                  haystack.begin() + static_cast<std::ptrdiff_t>(where(random)));
      }
      std::uniform_int_distribution<std::size_t> index(0, needle.size() - 1);
      std::size_t index1 = index(random);
      std::size_t index2 = index(random);
      if (index1 > index2) std::swap(index1, index2);
      const bool whole = round % 2 == 0 && comparable_whole(needle);
      const PairNeedle pair{needle.data(), needle.size(), index1, index2, index(random), whole};
      std::vector<std::size_t> space(std::uniform_int_distribution<std::size_t>(1, 9)(random));
      SCOPED_TRACE("round " + std::to_string(round) + ", lists of " + std::to_string(space.size()) +
                   (whole ? ", whole" : ""));

      PairScanState state = start_pair_scan(0);
      std::size_t from = 0;
      for (;;) {
        MatchList matches{space.data(), space.size()};
        const PairScanResult result =
            kernel.scan(pair, haystack.data(), haystack.size(), from, state, matches);
        for (std::size_t i = 0; i < matches.count; ++i) {
          const std::optional<std::size_t> expected = naive_find_from(haystack, needle, from);
          ASSERT_TRUE(expected) << "listed " << matches.at[i] << " past the last occurrence";
          ASSERT_EQ(matches.at[i], *expected);
          from = *expected + needle.size();
        }
        if (result.kind == PairScanResult::Kind::continue_at) {
          // Nothing between the last occurrence listed and where the caller goes on.
          ASSERT_GE(result.position, from);
          const std::optional<std::size_t> next = naive_find_from(haystack, needle, from);
          ASSERT_TRUE(!next || *next >= result.position) << "skipped " << *next;
          break;
        }
        ASSERT_EQ(matches.count, space.size());
        ASSERT_EQ(result.position, from);
        if (random() % 4 == 0) from += std::uniform_int_distribution<std::size_t>(0, 70)(random);
      }
    }
  }
}

// False candidates count against one budget for the whole pass. Here an occurrence comes every
// 2 KiB or so, with a hundred false candidates between each two: too few for any one call to
// give up on, too many for a pass that gave each call a budget of its own to stay linear when
// the occurrences come closer.
TEST(PairScan, FalseCandidatesCountAgainstTheWholePass) {
  Bytes needle;
  for (int i = 0; i < 40; ++i) needle.push_back(i % 2 == 0 ? 'a' : 'b');
  needle.push_back('c');
  Bytes haystack;
  constexpr std::size_t segments = 100;
  for (std::size_t i = 0; i < segments; ++i) {
    haystack.insert(haystack.end(), needle.begin(), needle.end());
    haystack.insert(haystack.end(), 2000, 'x');
    for (int k = 0; k < 200; ++k) haystack.push_back(k % 2 == 0 ? 'a' : 'b');  // false candidates
    haystack.push_back('x');
  }
  const std::vector<std::size_t> occurrences = naive_find_all(haystack, needle);
  ASSERT_EQ(occurrences.size(), segments);
  const PairNeedle pair{needle.data(), needle.size(), 0, 1};
  // The occurrences a kernel lists, one a call, until it hands over; `fresh` gives each call a
  // state of its own.
  const auto pass = [&](const NamedPairScanKernel& kernel, bool fresh, std::size_t& stopped_at) {
    std::vector<std::size_t> listed;
    PairScanState state = start_pair_scan(0);
    std::size_t from = 0;
    for (;;) {
      if (fresh) state = start_pair_scan(from);
      std::size_t match = 0;
      MatchList matches{&match, 1};
      const PairScanResult result =
          kernel.scan(pair, haystack.data(), haystack.size(), from, state, matches);
      if (matches.count == 0) {
        stopped_at = result.position;
        return listed;
      }
      listed.push_back(match);
      from = match + needle.size();
    }
  };
  for (const NamedPairScanKernel& kernel : pair_scan_kernels()) {
    SCOPED_TRACE(kernel.name);
    std::size_t stopped_at = 0;
    // A budget a call: the kernel never gives up, which makes the data a test of the pass's.
    EXPECT_EQ(pass(kernel, true, stopped_at), occurrences);
    const std::vector<std::size_t> listed = pass(kernel, false, stopped_at);
    EXPECT_LT(stopped_at, haystack.size() / 4) << "the pass did not hand over";
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), occurrences.begin()));
    EXPECT_LE(listed.size(), segments / 4);
  }
}

// A match at every offset of a long haystack, around each vector block's edges.
TEST(PairScan, FindsAMatchAtEveryOffset) {
  for (const NamedPairScanKernel& kernel : pair_scan_kernels()) {
    SCOPED_TRACE(kernel.name);
    for (const std::string_view text : {"qz"sv, "xyzzy"sv, "abcdefghijklmnopqrstuvwxyz0123456789"sv}) {
      const Bytes needle = bytes(text);
      for (std::size_t at = 0; at < 200; ++at) {
        Bytes haystack(at + needle.size() + at % 70, '.');
        std::copy(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at));
        for (const bool whole : {false, comparable_whole(needle)}) {
          ASSERT_EQ(complete(kernel, needle, 0, needle.size() - 1, haystack, 0, whole), at)
              << text << " at " << at << (whole ? ", whole" : "");
        }
      }
    }
  }
}

// Many candidates that fail verification: the kernel stops early so that the caller's linear
// search takes over, instead of verifying every one.
TEST(PairScan, HandsOverWhenFalseCandidatesKeepComing) {
  Bytes haystack;
  for (int i = 0; i < 500000; ++i) haystack.push_back(i % 2 == 0 ? 'a' : 'b');
  Bytes needle;
  for (int i = 0; i < 20; ++i) needle.insert(needle.end(), {'a', 'b'});
  needle.push_back('c');
  for (const NamedPairScanKernel& kernel : pair_scan_kernels()) {
    SCOPED_TRACE(kernel.name);
    const PairNeedle pair{needle.data(), needle.size(), 0, 1};
    PairScanState state = start_pair_scan(0);
    std::size_t found = 0;
    MatchList matches{&found, 1};
    const PairScanResult result =
        kernel.scan(pair, haystack.data(), haystack.size(), 0, state, matches);
    EXPECT_EQ(matches.count, 0u);
    EXPECT_EQ(result.kind, PairScanResult::Kind::continue_at);
    EXPECT_LT(result.position, haystack.size() / 4);
  }
}

TEST(Searcher, AgreesWithTheNaiveSearchOnLongHaystacks) {
  std::mt19937 random(3);
  for (int round = 0; round < 3000; ++round) {
    const int alphabet = std::uniform_int_distribution<int>(2, 6)(random);
    std::uniform_int_distribution<int> letter(0, alphabet - 1);
    Bytes needle(std::uniform_int_distribution<std::size_t>(1, 70)(random));
    for (auto& b : needle) b = static_cast<std::uint8_t>(" e\0zQ\xff"[letter(random)]);
    Bytes haystack(std::uniform_int_distribution<std::size_t>(0, 3000)(random));
    for (auto& b : haystack) b = static_cast<std::uint8_t>(" e\0zQ\xff"[letter(random)]);
    if (round % 2 == 0 && haystack.size() >= needle.size()) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, haystack.size() - needle.size())(random);
      std::copy(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const Searcher searcher((ByteView(needle)));
    ASSERT_EQ(searcher.find(ByteView(haystack)), naive_find(haystack, needle)) << "round " << round;
  }
}

}  // namespace
}  // namespace prefixed_replace::testing
