/*
 * Decides whether the old content of an interrupted overwrite can be put back, and puts it back.
 * `decide_restore` settles the cheap questions first (journal state, identity, size, window
 * layout), then has one `Judge` compare the windows' content with the journal; nothing is written
 * on that path. The indexes it collects are positions in `contents.windows`, so `apply_restore`
 * must be given the same contents and journal. One window with unknown content stops the whole
 * restore before its first write.
 */
#include "platform/journal_restore.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/crc32c.hpp"

namespace prefixed_replace {
namespace {

// Size of each of the two run buffers, 1 MiB. A run has to end on a piece boundary within it, so
// the journal's piece length must be nonzero and no larger than this.
constexpr std::size_t piece = std::size_t{1} << 20;

// A template because `FileProbe` and `FileRestorer` have no common base, only the same `read_at`.
// A short read becomes an error with code 0, so a partly filled buffer is neither compared nor
// written back.
template <typename Source>
Result<void> read_exactly(Source& source, std::uint64_t at, std::span<std::uint8_t> space,
                          const char* operation) {
  Result<std::size_t> got = source.read_at(at, space);
  if (!got.ok()) return got.error();
  if (*got != space.size()) return SystemError{operation, 0, "the file ended early"};
  return {};
}

enum class WindowState { old_bytes, to_put_back, third_content, changes_wrong };

struct Verdict {
  WindowState state = WindowState::old_bytes;
  std::uint64_t at = 0;  // for a third content: the piece where it was found
};

// Judges windows piece by piece against the journal, reading both in runs of at most `piece`.
class Judge {
 public:
  Judge(JournalSource& journal, FileProbe& file, std::uint32_t piece_length)
      : journal_(journal), file_(file), piece_length_(piece_length), file_bytes_(piece),
        old_bytes_(piece) {}

  Result<Verdict> judge(const JournalWindow& w, std::uint64_t size) {
    if (w.changes) return judge_changes(w, size);
    if (w.new_length == 0 && w.old_length > 0) return judge_cut_off(w, size);
    const std::uint64_t old_end = w.offset + w.old_length;
    const std::uint64_t new_end = w.offset + w.new_length;
    // Four bytes of CRC for each piece the new content touches. Pieces lie on multiples of the
    // piece length in the file, not in the window: with 4096, a window at 5000 has a first piece
    // of only 3192 bytes, up to 8192.
    crcs_.resize(static_cast<std::size_t>(4 * pieces_touched(w.offset, w.new_length, piece_length_)));
    Result<void> got = read_exactly(journal_, w.new_crcs_at, crcs_, "read journal");
    if (!got.ok()) return got.error();
    bool any_new = false;
    std::size_t k = 0;  // the piece's index in the window
    for (std::uint64_t a = w.offset; a < new_end;) {
      // Ends the run on a piece boundary, so no piece is split between two reads. With 4096-byte
      // pieces and a = 5000, a + piece is 1053576 and the run ends at 1052672; the next one starts
      // aligned and can fill the buffer.
      const std::uint64_t run_end = std::min(new_end, align_down(a + piece));
      // Only what exists is read. Past the found size the buffer may keep bytes of an earlier run,
      // which is why both tests below check their end against `size` before they look at it.
      if (a < size) {
        got = read_exactly(file_, a, {file_bytes_.data(), static_cast<std::size_t>(std::min(run_end, size) - a)}, "read");
        if (!got.ok()) return got.error();
      }
      if (a < old_end) {
        got = read_exactly(journal_, w.old_bytes_at + (a - w.offset),
                           {old_bytes_.data(), static_cast<std::size_t>(std::min(run_end, old_end) - a)},
                           "read journal");
        if (!got.ok()) return got.error();
      }
      for (std::uint64_t pa = a; pa < run_end; ++k) {
        const std::uint64_t pb = std::min(run_end, align_down(pa) + piece_length_);
        const auto in_run = static_cast<std::size_t>(pa - a);
        const std::uint8_t* c = crcs_.data() + 4 * k;
        const std::uint32_t new_crc = std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 |
                                      std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 24;
        // Old first: a piece whose new bytes equal its old ones needs nothing put back.
        const std::uint64_t old_part_end = std::min(pb, old_end);
        // A piece that crosses the old end is compared only up to it: with old_end 6000 and a
        // piece from 4096 to 8192, 1904 bytes decide.
        const bool old = pa < old_end && old_part_end <= size &&
                         std::memcmp(file_bytes_.data() + in_run, old_bytes_.data() + in_run,
                                     static_cast<std::size_t>(old_part_end - pa)) == 0;
        if (!old) {
          if (pb <= size &&
              crc32c(0, {file_bytes_.data() + in_run, static_cast<std::size_t>(pb - pa)}) == new_crc) {
            any_new = true;
          } else if (pa < old_end) {
            return Verdict{WindowState::third_content, pa};
          }
        }
        pa = pb;
      }
      a = run_end;
    }
    return Verdict{any_new ? WindowState::to_put_back : WindowState::old_bytes, 0};
  }

 private:
  std::uint64_t align_down(std::uint64_t at) const { return at - at % piece_length_; }

  // A window kept as its changes: each piece must give its old or its new CRC, and the window
  // with the changes put back the old CRC of every piece.
  Result<Verdict> judge_changes(const JournalWindow& w, std::uint64_t size) {
    if (size < w.offset + w.old_length) return Verdict{WindowState::third_content, align_down(size)};
    const std::uint64_t pieces = pieces_touched(w.offset, w.old_length, piece_length_);
    // The new CRCs come first, then the old ones, 4 bytes each: 3 pieces take 24 bytes, with the
    // new at indexes 0 to 2 and the old at 3 to 5.
    crcs_.resize(static_cast<std::size_t>(8 * pieces));
    window_.resize(w.old_length);
    changes_.resize(w.changes_length);
    Result<void> got = read_exactly(journal_, w.new_crcs_at, crcs_, "read journal");
    if (got.ok()) got = read_exactly(journal_, w.changes_at, changes_, "read journal");
    if (got.ok()) got = read_exactly(file_, w.offset, window_, "read");
    if (!got.ok()) return got.error();
    bool any_new = false;
    std::optional<std::uint64_t> third;
    for_each_piece(w.offset, w.old_length, piece_length_, [&](std::size_t k, std::size_t from, std::size_t length) {
      const std::uint32_t crc = crc32c(0, {window_.data() + from, length});
      // Old is tested first, so a piece whose two CRCs are equal does not ask for a write. The
      // return ends only this piece's call, not the judging of the window.
      if (crc == crc_at(k + pieces)) return;
      if (crc == crc_at(k)) {
        any_new = true;
      } else if (!third) {
        third = w.offset + from;
      }
    });
    if (third) return Verdict{WindowState::third_content, align_down(*third)};
    // Done even when each piece already looked old: the old CRCs must come out whatever mix of old
    // and new pieces the window held. That lets `apply_restore` treat the whole window the same
    // way without knowing which pieces were new.
    if (!put_back_changes(changes_, window_)) return Verdict{WindowState::changes_wrong, w.offset};
    std::optional<std::uint64_t> wrong;
    for_each_piece(w.offset, w.old_length, piece_length_, [&](std::size_t k, std::size_t from, std::size_t length) {
      if (!wrong && crc32c(0, {window_.data() + from, length}) != crc_at(k + pieces)) wrong = w.offset + from;
    });
    if (wrong) return Verdict{WindowState::changes_wrong, align_down(*wrong)};
    return Verdict{any_new ? WindowState::to_put_back : WindowState::old_bytes, 0};
  }

  // The lowest byte comes first whatever the machine: bytes 78 56 34 12 give 0x12345678.
  std::uint32_t crc_at(std::uint64_t k) const {
    const std::uint8_t* c = crcs_.data() + 4 * k;
    return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 24;
  }

  // Old bytes cut off by a shorter new content: their new state is that the file ends before
  // them; a restore that stopped among them left a start of them.
  Result<Verdict> judge_cut_off(const JournalWindow& w, std::uint64_t size) {
    if (size <= w.offset) return Verdict{WindowState::to_put_back, 0};
    // With offset 8192, old_length 4096 and size 9000, 808 bytes are present. If they equal the
    // start of the old bytes, the window still lacks its rest and is put back whole.
    const std::uint64_t present = std::min<std::uint64_t>(size - w.offset, w.old_length);
    for (std::uint64_t done = 0; done < present;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, present - done));
      Result<void> got = read_exactly(file_, w.offset + done, {file_bytes_.data(), n}, "read");
      if (got.ok()) got = read_exactly(journal_, w.old_bytes_at + done, {old_bytes_.data(), n}, "read journal");
      if (!got.ok()) return got.error();
      const auto differ = std::mismatch(file_bytes_.begin(), file_bytes_.begin() + static_cast<std::ptrdiff_t>(n),
                                        old_bytes_.begin());
      if (differ.first != file_bytes_.begin() + static_cast<std::ptrdiff_t>(n)) {
        const std::uint64_t at = w.offset + done + static_cast<std::uint64_t>(differ.first - file_bytes_.begin());
        return Verdict{WindowState::third_content, align_down(at)};
      }
      done += n;
    }
    return Verdict{present == w.old_length ? WindowState::old_bytes : WindowState::to_put_back, 0};
  }

  JournalSource& journal_;
  FileProbe& file_;
  std::uint32_t piece_length_;
  std::vector<std::uint8_t> file_bytes_;
  std::vector<std::uint8_t> old_bytes_;
  std::vector<std::uint8_t> crcs_;
  std::vector<std::uint8_t> window_;   // a changes record's window
  std::vector<std::uint8_t> changes_;
};

RestoreDecision leave_alone(RestoreReason reason, std::uint64_t at) {
  return {RestoreAction::leave_alone, reason, at, {}};
}

}  // namespace

Result<RestoreDecision> decide_restore(const JournalContents& contents, JournalSource& journal,
                                       FileProbe& file) {
  switch (contents.state) {
    case JournalState::never_started:
      return RestoreDecision{RestoreAction::remove, RestoreReason::never_started, 0, {}};
    case JournalState::damaged:
      return leave_alone(RestoreReason::journal_damaged, contents.damaged_at);
    case JournalState::readable:
      break;
  }
  // Tested before the file is looked at, so a finished journal can be removed even if the file has
  // since gone or been replaced.
  if (contents.done) return RestoreDecision{RestoreAction::remove, RestoreReason::finished, 0, {}};

  Result<std::optional<DurableIdentity>> identity = file.identity();
  if (!identity.ok()) return identity.error();
  if (!*identity) return leave_alone(RestoreReason::file_gone, 0);
  if (!same_file(contents.begin.file, **identity)) return leave_alone(RestoreReason::other_file, 0);

  const JournalBegin& begin = contents.begin;
  Result<std::uint64_t> found_size = file.size();
  if (!found_size.ok()) return found_size.error();
  const std::uint64_t size = *found_size;
  const bool size_given = size == begin.old_size || size == begin.reserved_size || size == begin.new_size;
  // Strict at both ends, and possible only when the new content is shorter: with new 4096 and old
  // 10000, a size of 7000 passes here and the windows decide the rest.
  const bool end_being_put_back = begin.new_size < size && size < begin.old_size;
  if (!size_given && !end_being_put_back) return leave_alone(RestoreReason::unexpected_size, size);

  std::vector<std::size_t> order(contents.windows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indexes, as the windows are const and `to_put_back` refers to their original positions.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return contents.windows[a].offset < contents.windows[b].offset;
  });
  std::uint64_t covered_to = 0;  // the end of the windows so far, for the overlap check
  std::uint64_t kept_to = size;  // how far the journal holds the bytes from the size found on
  for (const std::size_t i : order) {
    const JournalWindow& w = contents.windows[i];
    if (w.offset < covered_to) return leave_alone(RestoreReason::windows_overlap, w.offset);
    covered_to = w.offset + std::max(w.old_length, w.new_length);
    // Extends the reach only when the window starts at or before it, so a gap ends it. With size
    // 100, old size 300 and windows 80 to 200 and 200 to 300, it goes 100, 200, 300; were the
    // second 250 to 300, it would stay at 200 and the file would be left alone.
    if (w.offset <= kept_to && w.offset + w.old_length > kept_to) kept_to = w.offset + w.old_length;
  }
  if (kept_to < begin.old_size) return leave_alone(RestoreReason::cut_off_end_not_kept, kept_to);

  RestoreDecision decision{RestoreAction::apply, RestoreReason::windows_hold_old_or_new, 0, {}};
  Judge judge(journal, file, begin.piece_length);
  for (const std::size_t i : order) {
    Result<Verdict> verdict = judge.judge(contents.windows[i], size);
    if (!verdict.ok()) return verdict.error();
    if (verdict->state == WindowState::third_content) {
      return leave_alone(RestoreReason::third_content, verdict->at);
    }
    if (verdict->state == WindowState::changes_wrong) {
      return leave_alone(RestoreReason::changes_wrong, verdict->at);
    }
    // Filled in ascending offset, so a shortened file grows upward from its end, and a restore
    // that stops midway leaves a state `judge_cut_off` accepts.
    if (verdict->state == WindowState::to_put_back) decision.to_put_back.push_back(i);
  }
  return decision;
}

// Does not look at `decision.action`: it is for an `apply` decision only, since the truncate below
// runs even when no window is listed. A failure returns at once, and the journal is still needed
// until this succeeds.
Result<void> apply_restore(const JournalContents& contents, const RestoreDecision& decision,
                           JournalSource& journal, FileRestorer& file) {
  std::vector<std::uint8_t> bytes(piece);
  for (const std::size_t i : decision.to_put_back) {
    const JournalWindow& w = contents.windows[i];
    if (w.changes) {
      std::vector<std::uint8_t> window(w.old_length);
      std::vector<std::uint8_t> changes(w.changes_length);
      Result<void> got = read_exactly(journal, w.changes_at, changes, "read journal");
      if (got.ok()) got = read_exactly(file, w.offset, window, "read");
      if (!got.ok()) return got;
      // Checked before the write, so changes that do not read leave this window as it was.
      if (!put_back_changes(changes, window)) return SystemError{"read journal", 0, "the journal's changes do not read"};
      Result<void> written = file.write_at(w.offset, window);
      if (!written.ok()) return written;
      continue;
    }
    for (std::uint64_t done = 0; done < w.old_length;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, w.old_length - done));
      Result<void> got = read_exactly(journal, w.old_bytes_at + done, {bytes.data(), n}, "read journal");
      if (!got.ok()) return got;
      Result<void> written = file.write_at(w.offset + done, {bytes.data(), n});
      if (!written.ok()) return written;
      done += n;
    }
  }
  // Needed even with nothing to put back, as the file may still have its reserved or new size. It
  // comes before the flush so that the size is flushed along with the bytes.
  Result<void> cut = file.truncate(contents.begin.old_size);
  if (!cut.ok()) return cut;
  return file.flush();
}

}  // namespace prefixed_replace
