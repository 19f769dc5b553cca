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
};

struct PairScanResult {
  enum class Kind {
    found,      // the needle starts at `position`
    continue_at // no match before `position`; the caller searches on from there
  };
  Kind kind;
  std::size_t position;
};

/// A scan of the candidate positions from `from` on in `haystack[0..size)` (size >= needle
/// size). Returns the first match, or where the caller must go on searching: near the end
/// (fewer bytes left than one vector block needs), or early when false candidates cost more than
/// the scan saves, so that the caller's linear-time search keeps the worst case linear.
using PairScanKernel = PairScanResult (*)(const PairNeedle& needle, const std::uint8_t* haystack,
                                          std::size_t size, std::size_t from);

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
                                  std::size_t size, std::size_t from);

/// How common a byte is in typical data (text, identifiers, binary counts): higher is more
/// common. Used to pick the needle's rarest two bytes.
std::uint8_t byte_rank(std::uint8_t byte);

}  // namespace prefixed_replace
