// Processors without a vector kernel here use the portable scan.

#include "rewriter/simd/pair_scan.hpp"

namespace prefixed_replace {

PairScanResult pair_scan(const PairNeedle& needle, const std::uint8_t* haystack, std::size_t size,
                         std::size_t from) {
  return pair_scan_portable(needle, haystack, size, from);
}

std::vector<NamedPairScanKernel> pair_scan_kernels() { return {{"portable", pair_scan_portable}}; }

}  // namespace prefixed_replace
