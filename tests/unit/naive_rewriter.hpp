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

/// The leftmost offset of `needle` at `from` or after, or none (also when `from` is past the end).
std::optional<std::size_t> naive_find_from(const Bytes& haystack, const Bytes& needle,
                                           std::size_t from);

/// The occurrences at `from` or after that do not overlap, leftmost first: each one at or past
/// the end of the one before (after it, for an empty needle, which is at every offset).
std::vector<std::size_t> naive_find_all(const Bytes& haystack, const Bytes& needle,
                                        std::size_t from = 0);

}  // namespace prefixed_replace::testing
