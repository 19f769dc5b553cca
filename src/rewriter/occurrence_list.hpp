#pragma once

// The occurrences of a read, found as soon as it is read: a data file's search runs on the
// bytes of each read on the source's own thread (`OccurrencesAhead`, a read's follow-up), and
// the data cursor takes them from its list (`OccurrenceFeed`) instead of searching the window
// itself, with the same result:
//
//   the cursor's occurrences are the greedy chain over the whole input: leftmost first, each
//   search going on at the end of the occurrence before (rewritten or not);
//   the list is the greedy chain over the read's bytes alone, from its first byte.
//
// The two differ only where the cursor's search goes on short of where the list's does: before
// the read's first byte (the bytes kept in front of it, and an occurrence that straddles it),
// and, for a needle that can overlap itself ("aa", "abca"), inside the listed occurrence the
// cursor skipped. There the feed searches the few bytes itself; everywhere else it takes the
// list. Internal to the rewriter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rewriter/rewriter.hpp"
#include "rewriter/searcher.hpp"

namespace prefixed_replace {

/// A read's occurrences as the follow-up left them.
struct ListedOccurrences {
  /// The window offset of the read's first byte; the offsets below count from there.
  std::size_t read_from = 0;
  const std::uint32_t* at = nullptr;
  std::size_t count = 0;
  /// The list holds every occurrence of the chain; otherwise it filled, and the chain goes on
  /// past its last.
  bool complete = false;
};

/// The follow-up that lists a read's occurrences, into room given once per stream: at most
/// `capacity` of them, each an offset from the read's first byte. Runs on any thread, without
/// allocating; the searcher's worst case holds (the vector scan hands over to the two-way
/// search on false candidates as in any pass).
class OccurrencesAhead final : public ReadFollowUp {
 public:
  OccurrencesAhead(const Searcher& searcher, std::uint32_t* room, std::size_t capacity)
      : searcher_(searcher), room_(room), capacity_(capacity) {}

  /// Forgets the list of the read before; called before each read is started.
  void clear() { ran_ = false; }

  void after_read(ByteView bytes) noexcept override;

  /// The list of a read of `size` bytes whose first byte is at `read_from` in the window; none
  /// where the follow-up did not run on that read.
  std::optional<ListedOccurrences> listed(std::size_t read_from, std::size_t size) const;

 private:
  const Searcher& searcher_;
  std::uint32_t* room_;
  std::size_t capacity_;
  std::size_t count_ = 0;
  std::size_t searched_ = 0;  // the size of the read it ran on
  bool complete_ = false;
  bool ran_ = false;
};

/// The occurrences of one window in the order the data cursor takes them, as
/// `Searcher::Scan::find_all_from` over the window would give them: from the list of the
/// window's last read where there is one, searched here where there is none, where the list
/// does not reach (see the top of this file) and past a list that filled. O(window) for the
/// whole window: besides the bytes in front of the read, a search here spans at most three
/// needle lengths, and there is at most one for each listed occurrence.
class OccurrenceFeed {
 public:
  OccurrenceFeed(const Searcher& searcher, ByteView window, const ListedOccurrences* listed)
      : searcher_(searcher), window_(window), scan_(searcher.scan(window)) {
    if (listed != nullptr) listed_ = *listed;
  }

  /// As `Searcher::Scan::find_all_from`; each `from` at or past the end of the previous call's
  /// last occurrence.
  std::size_t find_all_from(std::size_t from, std::span<std::size_t> found);

 private:
  const Searcher& searcher_;
  ByteView window_;
  Searcher::Scan scan_;
  std::optional<ListedOccurrences> listed_;
  std::size_t next_ = 0;         // the first listed occurrence not taken or skipped
  std::size_t clear_below_ = 0;  // none of the chain starts from the last `from` to here
};

}  // namespace prefixed_replace
