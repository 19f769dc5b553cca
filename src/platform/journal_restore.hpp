#pragma once

// What a run does with a journal an interrupted run left (platform/undo_journal.hpp), and the
// putting back itself. The decision only reads; it is made from the journal's records and the
// file as it is now, seen through `FileProbe`:
//
//   remove      the journal has its done record (the new content is on disk for good), or it
//               never reached its first flush (nothing was overwritten). The file is not touched.
//   apply       every journaled window holds exactly its old bytes or its new ones, and the
//               file's size is the old, the reserved or the new one: putting back the windows
//               that hold new bytes, and the old size, gives the old file whole.
//   leave alone anything else, with the reason: a damaged journal, the file gone or another
//               file at its path, a window that holds a third content (another program wrote
//               there), a size the run never gave the file, a shortened file whose cut-off end
//               the journal does not hold. Such a file is never written.
//
// Windows are judged piece by piece (a write can tear between pieces): a window holds its old
// or its new bytes when each of its pieces does. Old bytes are compared byte for byte where the
// journal holds them, by their CRC-32C where it holds only the changes (and the changes put
// back into the window must then give the old pieces' CRCs); new ones only by their CRC-32C, so
// a third content passes for the new one with a chance of 2^-32 a piece. The part of a piece past the old end of the file is not
// judged: setting the old size cuts it off.
//
// A restore that is itself interrupted leaves each window old or new again, so the next run
// decides the same way and finishes it. One shape only a restore makes is accepted besides:
// a file cut shorter by the new content whose end is being put back piece by piece has a size
// between the new and the old one, each cut-off window below that size holding its old bytes
// and the one the size falls in a start of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/result.hpp"
#include "platform/undo_journal.hpp"

namespace prefixed_replace {

/// The journaled file as it is now.
class FileProbe {
 public:
  virtual ~FileProbe() = default;
  /// The identity of what the recorded path leads to now; none when nothing is there.
  virtual Result<std::optional<DurableIdentity>> identity() = 0;
  virtual Result<std::uint64_t> size() = 0;
  /// Reads into `space` from `offset`; fewer bytes only at the end.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> space) = 0;
};

/// The journaled file, opened for the restore.
class FileRestorer {
 public:
  virtual ~FileRestorer() = default;
  /// Reads into `space` from `offset`: a window kept as its changes gets them put back into
  /// what it holds.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> space) = 0;
  virtual Result<void> write_at(std::uint64_t offset, ByteView bytes) = 0;
  virtual Result<void> truncate(std::uint64_t size) = 0;
  virtual Result<void> flush() = 0;
};

enum class RestoreAction { apply, remove, leave_alone };

enum class RestoreReason {
  windows_hold_old_or_new,  // apply
  finished,                 // remove: the done record
  never_started,            // remove: nothing was overwritten
  journal_damaged,          // leave alone: see JournalContents::damage
  file_gone,
  other_file,
  unexpected_size,          // `at`: the size found
  third_content,            // `at`: the offset of the piece
  cut_off_end_not_kept,     // `at`: the first byte the journal does not hold
  windows_overlap,          // `at`: the offset of the second window
  changes_wrong             // `at`: the piece a window's changes do not give the old bytes of
};

struct RestoreDecision {
  RestoreAction action = RestoreAction::leave_alone;
  RestoreReason reason = RestoreReason::journal_damaged;
  std::uint64_t at = 0;
  /// For `apply`: the indexes in `JournalContents::windows` of the windows to write back, in
  /// ascending order of offset.
  std::vector<std::size_t> to_put_back;
};

/// Decides what to do with the journal read into `contents` from `journal`, for the file seen
/// through `file`. Reads each journaled window of the file once (and of the journal, the old
/// bytes of those that may hold them), in pieces of at most 1 MiB. An error is a failure to
/// read, never a verdict.
Result<RestoreDecision> decide_restore(const JournalContents& contents, JournalSource& journal,
                                       FileProbe& file);

/// For an `apply` decision: writes back the old bytes of each window in `decision.to_put_back`
/// (copied from `journal` in pieces of at most 1 MiB; a window kept as its changes is read,
/// given them and written whole), sets the old size and flushes the file.
/// Stops at the first failure; what it leaves is decided the same way again.
Result<void> apply_restore(const JournalContents& contents, const RestoreDecision& decision,
                           JournalSource& journal, FileRestorer& file);

}  // namespace prefixed_replace
