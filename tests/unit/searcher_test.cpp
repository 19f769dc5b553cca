#include "rewriter/searcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

TEST(Searcher, ReusedForManyHaystacks) {
  const Searcher searcher(bytes_of("abc"));
  EXPECT_EQ(searcher.find(bytes_of("xxabc")), 2u);
  EXPECT_EQ(searcher.find(bytes_of("ab")), std::nullopt);
  EXPECT_EQ(searcher.find(bytes_of("abcabc")), 0u);
}

}  // namespace
}  // namespace prefixed_replace::testing
