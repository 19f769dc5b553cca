// Kernels for x86-64: SSE2, which every x86-64 processor has, and AVX2 where the processor
// has it, chosen once at run time. Each compares the needle's two chosen bytes at their offsets
// for 64 candidate positions per round, verifies the candidates, and prefetches ahead: on data
// in main memory the prefetch gains more than a wider vector.

#include <immintrin.h>

#include <algorithm>

#include "rewriter/simd/pair_scan.hpp"
#include "rewriter/simd/pair_scan_candidates.hpp"

namespace prefixed_replace {
namespace {

using namespace pair_scan_candidates;

PairScanResult scan_sse2(const PairNeedle& needle, const std::uint8_t* haystack, std::size_t size,
                         std::size_t from, PairScanState& state, MatchList& matches) {
  const std::size_t last = size - needle.size;  // the last candidate position
  const __m128i first = _mm_set1_epi8(static_cast<char>(needle.bytes[needle.index1]));
  const __m128i second = _mm_set1_epi8(static_cast<char>(needle.bytes[needle.index2]));
  const std::uint8_t* p1 = haystack + needle.index1;
  const std::uint8_t* p2 = haystack + needle.index2;
  const auto block = [&](std::size_t h) -> std::uint64_t {
    const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + h)), first);
    const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + h)), second);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(a, b)));
  };
  const __m128i third = _mm_set1_epi8(static_cast<char>(needle.bytes[needle.index3]));
  const std::uint8_t* p3 = haystack + needle.index3;
  const auto filter = [&](std::size_t h) -> std::uint64_t {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + h)), third)));
  };
  if (state.pending != 0 && verify_pending(needle, haystack, from, state, matches)) {
    return {PairScanResult::Kind::full, from};
  }
  std::size_t h = std::max(from, state.resume_at);
  // A block of candidates h..h+15 reads at most up to h + 15 + index2 < h + 15 + size.
  while (last >= 63 && h <= last - 63) {
    _mm_prefetch(reinterpret_cast<const char*>(p1 + h + prefetch_distance), _MM_HINT_T0);
    std::uint64_t mask = block(h) | (block(h + 16) << 16) | (block(h + 32) << 32) |
                         (block(h + 48) << 48);
    if (mask != 0) {
      mask &= filter(h) | (filter(h + 16) << 16) | (filter(h + 32) << 32) | (filter(h + 48) << 48);
    }
    if (mask != 0) {
      if (verify_block(needle, haystack, h, 64, mask, from, state, matches)) {
        return {PairScanResult::Kind::full, from};
      }
      if (budget_exceeded(state, h + 64))
        return {PairScanResult::Kind::continue_at, std::max(h + 64, from)};
    }
    h = next_block(h, 64, from);
  }
  while (last >= 15 && h <= last - 15) {
    const std::uint64_t mask = block(h);
    if (mask != 0 && verify_block(needle, haystack, h, 16, mask, from, state, matches)) {
      return {PairScanResult::Kind::full, from};
    }
    h = next_block(h, 16, from);
  }
  return {PairScanResult::Kind::continue_at, std::max(h, from)};
}

__attribute__((target("avx2"))) PairScanResult scan_avx2(const PairNeedle& needle,
                                                         const std::uint8_t* haystack,
                                                         std::size_t size, std::size_t from,
                                                         PairScanState& state, MatchList& matches) {
  const std::size_t last = size - needle.size;
  const __m256i first = _mm256_set1_epi8(static_cast<char>(needle.bytes[needle.index1]));
  const __m256i second = _mm256_set1_epi8(static_cast<char>(needle.bytes[needle.index2]));
  const std::uint8_t* p1 = haystack + needle.index1;
  const std::uint8_t* p2 = haystack + needle.index2;
  const auto block = [&](std::size_t h) __attribute__((target("avx2"))) -> std::uint64_t {
    const __m256i a =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + h)), first);
    const __m256i b =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + h)), second);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(a, b)));
  };
  const __m256i third = _mm256_set1_epi8(static_cast<char>(needle.bytes[needle.index3]));
  const std::uint8_t* p3 = haystack + needle.index3;
  const auto filter = [&](std::size_t h) __attribute__((target("avx2"))) -> std::uint64_t {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p3 + h)), third)));
  };
  // The bytes of a whole needle that the two bytes and the filter have not compared, at the 32
  // positions from `h` on. In a dense block, where the first three match at most positions,
  // comparing those three again cost a third of the kernel's loads and compares.
  __m256i each[most_bytes_compared_whole];
  std::size_t offsets[most_bytes_compared_whole];
  std::size_t rest = 0;
  if (needle.whole) {
    for (std::size_t i = 0; i < needle.size; ++i) {
      if (i == needle.index1 || i == needle.index2 || i == needle.index3) continue;
      each[rest] = _mm256_set1_epi8(static_cast<char>(needle.bytes[i]));
      offsets[rest++] = i;
    }
  }
  const auto whole = [&](std::size_t h) __attribute__((target("avx2"))) -> std::uint64_t {
    __m256i all = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < rest; ++k) {
      const __m256i bytes =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(haystack + h + offsets[k]));
      all = _mm256_and_si256(all, _mm256_cmpeq_epi8(bytes, each[k]));
    }
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(all));
  };
  if (state.pending != 0 &&
      verify_pending(needle, haystack, from, state, matches, needle.whole)) {
    return {PairScanResult::Kind::full, from};
  }
  std::size_t h = std::max(from, state.resume_at);
  while (last >= 63 && h <= last - 63) {
    _mm_prefetch(reinterpret_cast<const char*>(p1 + h + prefetch_distance), _MM_HINT_T0);
    std::uint64_t mask = block(h) | (block(h + 32) << 32);
    if (mask != 0) mask &= filter(h) | (filter(h + 32) << 32);
    if (needle.whole) {
      // The third byte first: where the two bytes match often and the needle seldom, most
      // blocks end there; the rest only where a block still has candidates.
      if (mask != 0 && rest != 0) mask &= whole(h) | (whole(h + 32) << 32);
      if (mask != 0 && take_whole_block(needle, haystack, h, mask, from, state, matches)) {
        return {PairScanResult::Kind::full, from};
      }
      h = next_block(h, 64, from);
      continue;
    }
    if (mask != 0) {
      if (verify_block(needle, haystack, h, 64, mask, from, state, matches)) {
        return {PairScanResult::Kind::full, from};
      }
      if (budget_exceeded(state, h + 64))
        return {PairScanResult::Kind::continue_at, std::max(h + 64, from)};
    }
    h = next_block(h, 64, from);
  }
  return {PairScanResult::Kind::continue_at, std::max(h, from)};
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace

PairScanKernel best_pair_scan_kernel() { return has_avx2() ? scan_avx2 : scan_sse2; }

std::vector<NamedPairScanKernel> pair_scan_kernels() {
  std::vector<NamedPairScanKernel> kernels{{"portable", pair_scan_portable}, {"sse2", scan_sse2}};
  if (has_avx2()) kernels.push_back({"avx2", scan_avx2});
  return kernels;
}

}  // namespace prefixed_replace
