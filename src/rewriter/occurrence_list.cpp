#include "rewriter/occurrence_list.hpp"

#include <algorithm>
#include <limits>

namespace prefixed_replace {

void OccurrencesAhead::after_read(ByteView bytes) noexcept {
  // Offsets are 32 bits: a larger read is searched by its cursor.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const std::size_t m = searcher_.needle_size();
  Searcher::Scan scan = searcher_.scan(bytes);
  // The scan gives full-width offsets; they are narrowed a batch at a time.
  std::size_t batch[256];
  std::size_t count = 0;
  std::size_t from = 0;
  bool complete = false;
  while (count < capacity_) {
    const std::size_t wanted = std::min(std::size(batch), capacity_ - count);
    const std::size_t got = scan.find_all_from(from, {batch, wanted});
    for (std::size_t i = 0; i < got; ++i) room_[count + i] = static_cast<std::uint32_t>(batch[i]);
    count += got;
    if (got < wanted) {
      complete = true;
      break;
    }
    from = batch[got - 1] + m;
  }
  count_ = count;
  complete_ = complete;
  searched_ = bytes.size();
  ran_ = true;
}

std::optional<ListedOccurrences> OccurrencesAhead::listed(std::size_t read_from,
                                                          std::size_t size) const {
  if (!ran_ || searched_ != size) return std::nullopt;
  return ListedOccurrences{read_from, room_, count_, complete_};
}

std::size_t OccurrenceFeed::find_all_from(std::size_t from, std::span<std::size_t> found) {
  if (!listed_) return scan_.find_all_from(from, found);
  const ListedOccurrences& listed = *listed_;
  const std::size_t m = searcher_.needle_size();
  const std::size_t r = listed.read_from;
  std::size_t count = 0;
  while (count < found.size()) {
    while (next_ < listed.count && r + listed.at[next_] < from) ++next_;
    if (next_ == listed.count && !listed.complete) {
      // The list filled: past its last occurrence the window is searched as without it.
      listed_.reset();
      return count + scan_.find_all_from(from, found.subspan(count));
    }
    // The chain from `from` on and the list's agree from the first listed occurrence at
    // `from` or after, but for occurrences that start before `bound`: before the read's first
    // byte, or inside the listed occurrence before (a needle that overlaps itself). Those the
    // list cannot hold are searched here, in at most the bytes they span.
    const std::size_t bound = next_ == 0 ? r : r + listed.at[next_ - 1] + m;
    const std::size_t gap_from = std::max(from, clear_below_);
    if (gap_from < bound) {
      Searcher::Scan gap = searcher_.scan(window_.first(std::min(window_.size(), bound + m - 1)));
      const std::size_t room = found.size() - count;
      const std::size_t got = gap.find_all_from(gap_from, found.subspan(count, room));
      count += got;
      if (got == room) break;
      clear_below_ = bound;
      if (got > 0) {
        from = found[count - 1] + m;
        continue;
      }
    }
    if (next_ == listed.count) break;
    // From the first listed occurrence at `from` or after, the chain is the list's.
    const std::size_t taken = std::min(found.size() - count, listed.count - next_);
    const std::uint32_t* const at = listed.at + next_;
    for (std::size_t i = 0; i < taken; ++i) found[count + i] = r + at[i];
    count += taken;
    next_ += taken;
    from = found[count - 1] + m;
  }
  return count;
}

}  // namespace prefixed_replace
