#pragma once

// A deliberately simple model of the rewriter for differential tests: the same rules, written
// the plainest way (a byte-by-byte search, the whole input in memory).

#include <cstdint>
#include <optional>
#include <vector>

namespace prefixed_replace::testing {

using Bytes = std::vector<std::uint8_t>;

struct NaiveResult {
  Bytes output;
  std::uint64_t rewritten = 0;
  std::uint64_t left = 0;
  std::uint64_t first_left_offset = 0;
  std::optional<std::uint64_t> overflow_at;  // offset of the count field that cannot hold it
};

NaiveResult naive_rewrite(const Bytes& input, const Bytes& search, const Bytes& replacement);

/// The leftmost offset of `needle` in `haystack` (0 for an empty needle), by trying each one.
std::optional<std::size_t> naive_find(const Bytes& haystack, const Bytes& needle);

}  // namespace prefixed_replace::testing
