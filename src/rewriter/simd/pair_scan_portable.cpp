// The scan without vector code of its own, for processors that have no kernel here: memchr
// (which the C library vectorises where it can) for one byte, then the other, then the needle.

#include <cstring>

#include "rewriter/simd/pair_scan.hpp"
#include "rewriter/simd/pair_scan_candidates.hpp"

namespace prefixed_replace {

PairScanResult pair_scan_portable(const PairNeedle& needle, const std::uint8_t* haystack,
                                  std::size_t size, std::size_t from, PairScanState& state,
                                  MatchList& matches) {
  // memchr keeps no block to resume: each call starts at `from`, with the pass's budget.
  const std::size_t last = size - needle.size;
  const std::uint8_t first = needle.bytes[needle.index1];
  const std::uint8_t second = needle.bytes[needle.index2];
  std::size_t h = from;
  while (h <= last) {
    const void* hit = std::memchr(haystack + h + needle.index1, first, last - h + 1);
    if (hit == nullptr) return {PairScanResult::Kind::continue_at, last + 1};
    const auto candidate = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - haystack) - needle.index1;
    if (haystack[candidate + needle.index2] == second &&
        std::memcmp(haystack + candidate, needle.bytes, needle.size) == 0) {
      matches.add(candidate);
      h = candidate + needle.size;
      if (matches.full()) return {PairScanResult::Kind::full, h};
      continue;
    }
    state.wasted += needle.size + 16;
    h = candidate + 1;
    if (pair_scan_candidates::budget_exceeded(state, h))
      return {PairScanResult::Kind::continue_at, h};
  }
  return {PairScanResult::Kind::continue_at, h};
}

}  // namespace prefixed_replace
