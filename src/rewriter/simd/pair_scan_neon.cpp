// The kernel for 64-bit ARM: AdvSIMD (NEON), which every aarch64 processor has, so it is used
// without a run-time check. It has the SSE2 kernel's shape: the needle's two chosen bytes
// compared at their offsets for 64 candidate positions a round (four 16-byte vectors), the
// third byte compared only in a round where the first two matched somewhere, then the
// candidates verified. NEON has no movemask: a horizontal maximum (one instruction) tells
// whether a round has any candidate at all, and only then are the four vectors folded into
// a 64-bit mask, bit j for position h + j.

#include <arm_neon.h>

#include <algorithm>

#include "rewriter/simd/pair_scan.hpp"
#include "rewriter/simd/pair_scan_candidates.hpp"

namespace prefixed_replace {
namespace {

using namespace pair_scan_candidates;

// Four comparison results (bytes 0x00 or 0xFF) as a mask of 64 bits, byte j of `a` in bit j,
// of `b` in bit 16 + j, and so on: each byte keeps its bit of weight 1 << (j % 8), and three
// rounds of pairwise addition sum each run of eight bytes into one.
inline std::uint64_t mask64(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
  static const std::uint8_t weights_bytes[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t weights = vld1q_u8(weights_bytes);
  const uint8x16_t ab = vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights));
  const uint8x16_t cd = vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights));
  const uint8x16_t abcd = vpaddq_u8(ab, cd);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(abcd, abcd)), 0);
}

PairScanResult scan_neon(const PairNeedle& needle, const std::uint8_t* haystack, std::size_t size,
                         std::size_t from, PairScanState& state, MatchList& matches) {
  const std::size_t last = size - needle.size;  // the last candidate position
  const uint8x16_t first = vdupq_n_u8(needle.bytes[needle.index1]);
  const uint8x16_t second = vdupq_n_u8(needle.bytes[needle.index2]);
  const uint8x16_t third = vdupq_n_u8(needle.bytes[needle.index3]);
  const std::uint8_t* p1 = haystack + needle.index1;
  const std::uint8_t* p2 = haystack + needle.index2;
  const std::uint8_t* p3 = haystack + needle.index3;
  const auto block = [&](std::size_t h) {
    return vandq_u8(vceqq_u8(vld1q_u8(p1 + h), first), vceqq_u8(vld1q_u8(p2 + h), second));
  };
  const auto filter = [&](std::size_t h) { return vceqq_u8(vld1q_u8(p3 + h), third); };
  const uint8x16_t none = vdupq_n_u8(0);
  if (state.pending != 0 && verify_pending(needle, haystack, from, state, matches)) {
    return {PairScanResult::Kind::full, from};
  }
  std::size_t h = std::max(from, state.resume_at);
  // A block of candidates h..h+15 reads at most up to h + 15 + index2 < h + 15 + size.
  while (last >= 63 && h <= last - 63) {
    __builtin_prefetch(p1 + h + prefetch_distance);
    const uint8x16_t a = block(h);
    const uint8x16_t b = block(h + 16);
    const uint8x16_t c = block(h + 32);
    const uint8x16_t d = block(h + 48);
    if (vmaxvq_u8(vorrq_u8(vorrq_u8(a, b), vorrq_u8(c, d))) != 0) {
      const std::uint64_t mask = mask64(vandq_u8(a, filter(h)), vandq_u8(b, filter(h + 16)),
                                        vandq_u8(c, filter(h + 32)), vandq_u8(d, filter(h + 48)));
      if (mask != 0) {
        if (verify_block(needle, haystack, h, 64, mask, from, state, matches)) {
          return {PairScanResult::Kind::full, from};
        }
        if (budget_exceeded(state, h + 64))
          return {PairScanResult::Kind::continue_at, std::max(h + 64, from)};
      }
    }
    h = next_block(h, 64, from);
  }
  while (last >= 15 && h <= last - 15) {
    const uint8x16_t a = block(h);
    if (vmaxvq_u8(a) != 0 &&
        verify_block(needle, haystack, h, 16, mask64(a, none, none, none), from, state, matches)) {
      return {PairScanResult::Kind::full, from};
    }
    h = next_block(h, 16, from);
  }
  return {PairScanResult::Kind::continue_at, std::max(h, from)};
}

}  // namespace

PairScanKernel best_pair_scan_kernel() { return scan_neon; }

std::vector<NamedPairScanKernel> pair_scan_kernels() {
  return {{"portable", pair_scan_portable}, {"neon", scan_neon}};
}

}  // namespace prefixed_replace
