#include "rewriter/simd/pair_scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "naive_rewriter.hpp"
#include "rewriter/searcher.hpp"
#include "test_bytes.hpp"

namespace prefixed_replace::testing {
namespace {

using namespace std::string_view_literals;

// What a kernel's answer says, completed by the naive search where it hands over.
std::optional<std::size_t> complete(const NamedPairScanKernel& kernel, const Bytes& needle,
                                    std::size_t index1, std::size_t index2, const Bytes& haystack,
                                    std::size_t index3 = 0) {
  if (needle.size() > haystack.size()) return std::nullopt;
  const PairNeedle pair{needle.data(), needle.size(), index1, index2, index3};
  const PairScanResult result = kernel.scan(pair, haystack.data(), haystack.size(), 0);
  if (result.kind == PairScanResult::Kind::found) return result.position;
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
      ASSERT_EQ(complete(kernel, needle, index1, index2, haystack, index3), naive_find(haystack, needle))
          << "needle " << std::string(needle.begin(), needle.end()) << " at " << index1 << "/" << index2
          << "/" << index3;
    }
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
        ASSERT_EQ(complete(kernel, needle, 0, needle.size() - 1, haystack), at) << text << " at " << at;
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
    const PairScanResult result = kernel.scan(pair, haystack.data(), haystack.size(), 0);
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
