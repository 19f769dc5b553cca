// Processors without a vector kernel here use the portable scan.

#include "rewriter/simd/pair_scan.hpp"

namespace prefixed_replace {

PairScanKernel best_pair_scan_kernel() { return pair_scan_portable; }

std::vector<NamedPairScanKernel> pair_scan_kernels() { return {{"portable", pair_scan_portable}}; }

}  // namespace prefixed_replace
