#pragma once

// The searcher's fast path: a scan for two bytes of the needle at their offsets, many
// candidate positions at once, each candidate then verified against the whole needle. The
// two bytes are the needle's rarest by `byte_rank`, so that false candidates are rare.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace prefixed_replace {

/// The needle as the scan sees it: at least two bytes, `index1 <= index2 < size`. (A one-byte
/// needle is the C library's memchr, a single-byte scan tuned for each processor.)
struct PairNeedle {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t index1 = 0;
  std::size_t index2 = 0;
  /// A third offset (< size), compared only where the first two bytes match, to thin out false
  /// candidates before they are verified: a needle whose rare bytes stand together in a common
  /// word ("k" and "m" of "market r") would otherwise stop at every such word.
  std::size_t index3 = 0;
  /// Set when the needle is at most `most_bytes_compared_whole` bytes long and no two of its
  /// occurrences can overlap (no proper prefix of it is also a suffix of it). A kernel may then
  /// compare every byte of the needle at each position where the two bytes match: the
  /// positions left are the occurrences, with none to verify one by one and none to skip. A
  /// kernel may ignore it.
  bool whole = false;
};

/// The longest needle a kernel compares whole in its vectors.
inline constexpr std::size_t most_bytes_compared_whole = 8;

/// The occurrences a scan found, leftmost first, in space the caller provides.
struct MatchList {
  std::size_t* at = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;

  bool full() const { return count == capacity; }
  void add(std::size_t position) { at[count++] = position; }
};

/// What a scan of one haystack carries from one call to the next, so that a scan resumed after
/// a full list neither scans its block again nor starts a new budget for false candidates.
struct PairScanState {
  /// Where the pass began: false candidates are weighed against the bytes scanned since.
  std::size_t start = 0;
  /// Bytes compared for false candidates since `start`.
  std::size_t wasted = 0;
  /// Where the next block begins: positions before it, from the previous call's `from` on, have
  /// been looked at, and those still to verify are in `pending`.
  std::size_t resume_at = 0;
  /// Candidates of the last block not verified yet (bit j: position `block + j`).
  std::uint64_t pending = 0;
  std::size_t block = 0;
};

/// Starts a pass over a haystack at `from`.
inline PairScanState start_pair_scan(std::size_t from) { return {from, 0, from, 0, from}; }

struct PairScanResult {
  enum class Kind {
    full,        // `matches` is full; the next occurrence lies at `position` or after
    continue_at  // none after the matches found and before `position`; the caller searches on
                 // from there
  };
  Kind kind;
  std::size_t position;
};

/// A scan of the candidate positions from `from` on in `haystack[0..size)` (size >= needle
/// size) that adds to `matches` the occurrences that do not overlap, leftmost first: each one
/// at or past the end of the one before. Goes on until `matches` is full, or up to where the
/// caller must go on searching: near the end (fewer bytes left than one vector block needs), or
/// early when false candidates cost more than the scan saves, so that the caller's linear-time
/// search keeps the worst case linear.
///
/// `state` comes from `start_pair_scan` or from the previous call on the same haystack and
/// needle, which must have returned `full`, with `from` past the last match it added (as a
/// pass goes, left to right). A pass costs O(size) however many calls it takes: each vector block
/// is scanned once, and false candidates count against one budget.
using PairScanKernel = PairScanResult (*)(const PairNeedle& needle, const std::uint8_t* haystack,
                                          std::size_t size, std::size_t from, PairScanState& state,
                                          MatchList& matches);

/// The widest kernel this processor runs.
PairScanKernel best_pair_scan_kernel();

struct NamedPairScanKernel {
  const char* name;
  PairScanKernel scan;
};

/// Every kernel this processor can run, the portable one included, for tests and the benchmark.
std::vector<NamedPairScanKernel> pair_scan_kernels();

/// The portable kernel: memchr for the first byte, then the second, then the whole needle.
PairScanResult pair_scan_portable(const PairNeedle& needle, const std::uint8_t* haystack,
                                  std::size_t size, std::size_t from, PairScanState& state,
                                  MatchList& matches);

/// How common a byte is in typical data (text, identifiers, binary counts): higher is more
/// common. Used to pick the needle's rarest two bytes.
std::uint8_t byte_rank(std::uint8_t byte);

}  // namespace prefixed_replace
