#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_buffer.hpp"
#include "rewriter/simd/pair_scan.hpp"

namespace prefixed_replace {

/// Finds a fixed byte pattern (the needle) in byte ranges. Prepared once from the needle, then
/// queried for any number of haystacks; a query never allocates.
///
///   Searcher searcher(bytes_of("melon"));
///   searcher.find(bytes_of("a melon")) == 2
///   searcher.find(bytes_of("lemon"))   == std::nullopt
///
/// Time: O(needle) to prepare; O(haystack) per query in the worst case, whatever the needle
/// and the haystack, with constant extra space. A vector scan for the needle's two rarest bytes
/// finds candidates; when false candidates keep coming, the two-way algorithm takes over for
/// the rest of the query, which keeps the bound. Edge cases: an empty needle is found at
/// offset 0 of every haystack; a needle longer than the haystack is never found.
class Searcher {
 public:
  explicit Searcher(ByteView needle);

  /// The offset of the leftmost occurrence of the needle in `haystack`, or none.
  std::optional<std::size_t> find(ByteView haystack) const;

  std::size_t needle_size() const { return needle_.size(); }
  ByteView needle() const { return {needle_.data(), needle_.size()}; }

 private:
  std::optional<std::size_t> find_two_way(ByteView haystack) const;

  std::vector<std::uint8_t> needle_;
  // The offsets of the two bytes the vector scan looks for (the rarest two).
  std::size_t rare1_ = 0;
  std::size_t rare2_ = 0;
  std::size_t third_ = 0;  // compared where both rare bytes match: the last byte, or the first
  PairScanKernel scan_ = best_pair_scan_kernel();
  // Two-way factorisation: needle = left + right with left = needle[0..split), and the shift
  // applied after a full match. `periodic_` when left is a suffix of needle[0..period_+split).
  std::size_t split_ = 0;
  std::size_t period_ = 1;
  bool periodic_ = false;
};

}  // namespace prefixed_replace
