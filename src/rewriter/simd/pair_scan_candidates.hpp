#pragma once

// What the vector kernels share once a block of candidate positions is known: the check of one
// candidate against the whole needle, and the budget for false candidates. Internal to the
// kernels (src/rewriter/simd/*.cpp).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rewriter/simd/pair_scan.hpp"

namespace prefixed_replace::pair_scan_candidates {

inline constexpr std::size_t prefetch_distance = 1024;

// False candidates are worth verifying while they cost less than the scan saves: past this
// budget (in bytes compared, against bytes scanned) the caller's linear search takes over.
struct Budget {
  std::size_t from;
  std::size_t wasted = 0;
  bool exceeded(std::size_t position) const { return wasted > 2 * (position - from) + 8192; }
};

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the needle stands at `at`. Short needles are compared with two overlapping loads
// instead of a call to memcmp: candidates can be many, and most fail in the first bytes.
inline bool needle_at(const PairNeedle& needle, const std::uint8_t* at) {
  const std::size_t m = needle.size;
  const std::uint8_t* n = needle.bytes;
  if (m >= 8) {
    if (load64(at) != load64(n) || load64(at + m - 8) != load64(n + m - 8)) return false;
    return m <= 16 || std::memcmp(at + 8, n + 8, m - 16) == 0;
  }
  if (m >= 4) return load32(at) == load32(n) && load32(at + m - 4) == load32(n + m - 4);
  for (std::size_t i = 0; i < m; ++i) {
    if (at[i] != n[i]) return false;
  }
  return true;
}

// Verifies the candidates in `mask` (bit j: position base + j); true when one matches.
inline bool verify(const PairNeedle& needle, const std::uint8_t* haystack, std::size_t base,
                   std::uint64_t mask, Budget& budget, std::size_t& match) {
  if (needle.size == 2 && needle.index1 != needle.index2) {  // both bytes compared: a match
    match = base + static_cast<std::size_t>(__builtin_ctzll(mask));
    return true;
  }
  while (mask != 0) {
    const std::size_t candidate = base + static_cast<std::size_t>(__builtin_ctzll(mask));
    if (needle_at(needle, haystack + candidate)) {
      match = candidate;
      return true;
    }
    budget.wasted += needle.size + 16;
    mask &= mask - 1;
  }
  return false;
}

}  // namespace prefixed_replace::pair_scan_candidates
