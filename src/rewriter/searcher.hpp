#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
///
/// Many occurrences in one haystack are best found with one `Scan`, which resumes where the
/// previous occurrence was found instead of starting over.
class Searcher {
 public:
  class Scan;

  explicit Searcher(ByteView needle);

  /// The offset of the leftmost occurrence of the needle in `haystack`, or none.
  std::optional<std::size_t> find(ByteView haystack) const;

  /// A left-to-right pass over `haystack`, which must outlive it.
  Scan scan(ByteView haystack) const;

  std::size_t needle_size() const { return needle_.size(); }
  ByteView needle() const { return {needle_.data(), needle_.size()}; }

 private:
  std::optional<std::size_t> find_two_way(ByteView haystack) const;

  std::vector<std::uint8_t> needle_;
  // The offsets of the two bytes the vector scan looks for (the rarest two).
  std::size_t rare1_ = 0;
  std::size_t rare2_ = 0;
  std::size_t third_ = 0;  // compared where both rare bytes match: the last byte, or the first
  bool whole_ = false;     // every byte compared in the vector scan (see `PairNeedle::whole`)
  PairScanKernel scan_ = best_pair_scan_kernel();
  // Two-way factorisation: needle = left + right with left = needle[0..split), and the shift
  // applied after a full match. `periodic_` when left is a suffix of needle[0..period_+split).
  std::size_t split_ = 0;
  std::size_t period_ = 1;
  bool periodic_ = false;
};

/// One pass over a haystack for its occurrences one after another, as a rewrite takes them:
///
///   Searcher::Scan scan = searcher.scan(haystack);
///   std::size_t found[64];
///   std::size_t n = scan.find_all_from(0, found);   // the first 64, or all if fewer
///   ... then find_all_from(found[63] + needle_size, found) for the next ones
///
/// Occurrences that overlap are not all found: each one lies at or past the end of the one
/// before ("aa" in "aaaaa": 0 and 2), as a replacement takes them.
///
/// A call whose `from` lies past the previous call's last occurrence takes the vector scan up
/// where that call stopped: the block it was in is not scanned again, and false candidates count
/// against one budget for the whole pass. A `from` at or before it starts the pass again, at
/// the cost of a new `find`.
///
/// Time: O(haystack) for a whole pass whose every `from` is at or past the end of the previous
/// call's last occurrence, whatever the needle and the haystack; each call on its own is
/// O(haystack).
class Searcher::Scan {
 public:
  /// The leftmost occurrence at `from` or after, as an offset in the whole haystack; what
  /// `find(haystack.subspan(from))` finds. None when `from` is past the haystack's end.
  std::optional<std::size_t> find_from(std::size_t from);

  /// Puts into `found` the occurrences at `from` or after that do not overlap, leftmost first,
  /// until it is full; returns how many. Fewer than `found` holds: there are no more. An empty
  /// needle is found at every offset from `from` to the haystack's end.
  std::size_t find_all_from(std::size_t from, std::span<std::size_t> found);

 private:
  friend class Searcher;
  Scan(const Searcher& searcher, ByteView haystack);

  const Searcher* searcher_;
  ByteView haystack_;
  PairNeedle pair_;
  PairScanState state_;
  bool fresh_ = true;     // the next call starts a new vector pass at its `from`
  bool two_way_ = false;  // the vector scan handed over at `handed_over_at_`
  std::size_t handed_over_at_ = 0;
  std::size_t resumable_from_ = 0;  // a `from` below this would need candidates already dropped
};

}  // namespace prefixed_replace
