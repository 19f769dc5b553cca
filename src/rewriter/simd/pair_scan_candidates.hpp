#pragma once

// What the vector kernels share once a block of candidate positions is known: the check of one
// candidate against the whole needle, the budget for false candidates, and the candidates a
// call leaves in the pass's state for the next. Internal to the kernels (src/rewriter/simd/*.cpp).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rewriter/simd/pair_scan.hpp"

namespace prefixed_replace::pair_scan_candidates {

inline constexpr std::size_t prefetch_distance = 1024;

// False candidates are worth verifying while they cost less than the scan saves: past this
// budget (in bytes compared, against bytes scanned since the pass began) the caller's
// linear search takes over. One budget for the whole pass, not one per call: a pass resumed
// after every match would otherwise get the allowance of 8192 bytes again each time.
inline bool budget_exceeded(const PairScanState& state, std::size_t position) {
  return state.wasted > 2 * (position - state.start) + 8192;
}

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

// The candidates of `mask` (bit j: position block + j) from `from` on.
inline std::uint64_t from_on(std::uint64_t mask, std::size_t block, std::size_t from) {
  if (from <= block) return mask;
  return from - block >= 64 ? 0 : mask & (~std::uint64_t{0} << (from - block));
}

// Verifies the candidates in `state.pending` from `from` on, leftmost first. Each match goes to
// `matches` and moves `from` to its end, so that the next does not overlap it. True when
// `matches` is full, with the later candidates left pending for the next call. `exact` when
// the kernel compared every byte of the needle at each candidate. Works on local copies: a
// match stored through `matches.at` could otherwise be the state's own field, as far as the
// compiler knows, and every field would be read again after each.
inline bool verify_pending(const PairNeedle& needle, const std::uint8_t* haystack,
                           std::size_t& from, PairScanState& state, MatchList& matches,
                           bool exact = false) {
  // Both bytes compared already make a match of a two-byte needle.
  const bool compared = exact || (needle.size == 2 && needle.index1 != needle.index2);
  const std::size_t block = state.block;
  std::size_t next = from;
  std::size_t wasted = state.wasted;
  std::size_t count = matches.count;
  std::uint64_t mask = from_on(state.pending, block, next);
  bool full = false;
  while (mask != 0) {
    const std::size_t candidate = block + static_cast<std::size_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    if (compared || needle_at(needle, haystack + candidate)) {
      matches.at[count++] = candidate;
      next = candidate + needle.size;
      if (count == matches.capacity) {
        full = true;
        break;
      }
      // Past the match, which lies in the block: the candidates it overlaps go.
      const std::size_t skip = next - block;
      mask = skip >= 64 ? 0 : mask & (~std::uint64_t{0} << skip);
    } else {
      wasted += needle.size + 16;
    }
  }
  state.pending = mask;
  state.wasted = wasted;
  matches.count = count;
  from = next;
  return full;
}

// Records the candidates of the block of `width` positions at `block` in the state, so that
// a full list leaves the rest for the next call, and verifies them.
inline bool verify_block(const PairNeedle& needle, const std::uint8_t* haystack, std::size_t block,
                         std::size_t width, std::uint64_t mask, std::size_t& from,
                         PairScanState& state, MatchList& matches, bool exact = false) {
  state.block = block;
  state.pending = mask;
  state.resume_at = block + width;
  return verify_pending(needle, haystack, from, state, matches, exact);
}

// Adds the occurrences of a block of 64 positions at `block` whose every byte the kernel
// compared (a `whole` needle, from `from` on), as `verify_block` would. Their number and their
// places in a dense block are as unpredictable as each other, so while the list has room for
// them all they are stored without a branch per occurrence: four stores whatever the number,
// the positions past it overwritten later. A list that would fill takes them one by one,
// leaving the rest pending.
inline bool take_whole_block(const PairNeedle& needle, const std::uint8_t* haystack,
                             std::size_t block, std::uint64_t mask, std::size_t& from,
                             PairScanState& state, MatchList& matches) {
  const std::size_t room = matches.capacity - matches.count;
  const auto found = static_cast<std::size_t>(__builtin_popcountll(mask));
  if (room < 4 || found > room) {
    return verify_block(needle, haystack, block, 64, mask, from, state, matches, true);
  }
  std::size_t* const at = matches.at + matches.count;
  const std::size_t after_last = block + 64 - static_cast<std::size_t>(__builtin_clzll(mask));
  // A stop bit past the block, so that the count of trailing zeros is defined once the
  // occurrences run out.
  constexpr std::uint64_t stop = std::uint64_t{1} << 63;
  std::uint64_t rest = mask;
  for (std::size_t i = 0; i < 4; ++i) {
    at[i] = block + static_cast<std::size_t>(__builtin_ctzll(rest | stop));
    rest &= rest - 1;
  }
  for (std::size_t i = 4; rest != 0; ++i) {
    at[i] = block + static_cast<std::size_t>(__builtin_ctzll(rest));
    rest &= rest - 1;
  }
  matches.count += found;
  from = after_last - 1 + needle.size;
  state.block = block;
  state.pending = 0;
  state.resume_at = block + 64;
  return matches.full();
}

// The next block: after the one at `h`, and not before `from` (past the last match).
inline std::size_t next_block(std::size_t h, std::size_t width, std::size_t from) {
  return h + width > from ? h + width : from;
}

}  // namespace prefixed_replace::pair_scan_candidates
