#pragma once

// The write-back, written once for every OS over its primitives (file_primitives.hpp): how a
// file read earlier gets its new content, and the flush of the renames' folders. The public
// classes of file_system.hpp are this over the system's primitives; the tests run it over a
// file system in memory. Its calling sequence is file_system.hpp's.
//
// The promises kept here are README.md's "Safety". How the steps are ordered to keep them:
//
// - begin: the file is opened for writing by the name held since the read (the permission
//   check; an overwrite in place writes through it), and must be the file that was read. The
//   facts are gathered and the method planned (write_back_plan.hpp); a fact learnt only by
//   trying (a folder that refuses a temporary file, protection a new file cannot be given) plans
//   again. A name that is gone by then is created again by the rename path.
// - commit (rename over): the new content is flushed before the rename, so that the rename can
//   never reach the disk ahead of it; right before the rename, as late as possible, the name
//   must still hold the file that was read, unchanged (the change check); the rename's folder is
//   left to `FolderFlushes`. A name gone meanwhile is linked as new, never over a file that
//   appeared under it. A rename refused outright (a mount point) becomes an overwrite in place.
// - overwrite in place: with termination held, after the same change check (a name that is gone
//   leaves the open file, written there); room for growth reserved first, so that running out of
//   it changes nothing; the undo journal made first (undo_store.hpp), then a group of windows at
//   a time, each changed window's old bytes kept and made durable before any of them is
//   written; flushed; the journal let go. On failure every kept byte and the old length put back
//   and the journal let go; where that fails too, the journal stays for the next run.
// - another program's write during the overwrite in place: each window must still hold what
//   the rewrite read (its checksum, summed as it was read) right before it is overwritten, and
//   after the last window (before the flush) each window written must still hold this run's
//   bytes and the file its new length. A re-read, not the stamp: the kernel's timestamps move
//   in ticks, so a write of theirs in the tick of one of ours would leave the stamp our writes
//   left. Found: the bytes that still hold this run's are put back, theirs stay
//   (changed_during_overwrite).
// - memory: the windows and the new bytes' checksums are taken before the first overwrite; an
//   exception on the way (memory running out in a primitive or the undo) puts the file back
//   before it goes on. A restore that fails too is its own failure (`left_mixed`).
// - holes: in a sparse file only the blocks that change are written (a zero block over a hole
//   stays one), each run reserved first; a restore writes back only the blocks that differ and
//   punches a zero block's hole again.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file_primitives.hpp"
#include "platform/new_content.hpp"
#include "platform/undo_store.hpp"

namespace prefixed_replace {

/// An overwrite in place goes window by window, so that it needs two windows of memory whatever
/// the file's size.
inline constexpr std::size_t overwrite_window = std::size_t{1} << 20;

/// The CRC-32C of each `overwrite_window` of a file's bytes, summed as they are read in order
/// from the start: what an overwrite in place compares each window with before it writes it.
/// Thirty-two bits per window guard against another program's ordinary writes (a chance in
/// 2^32 to miss one), not against one that forges collisions: such a program may write the file
/// anyway.
class WindowChecksums {
 public:
  /// The next bytes read.
  void add(ByteView bytes);
  /// The reading starts over from the first byte.
  void start_over();
  /// Bytes summed so far.
  std::uint64_t size() const { return size_; }
  /// The checksum of the window at `offset` (a multiple of `overwrite_window`) as read; none
  /// past what was read.
  std::optional<std::uint32_t> of(std::uint64_t offset) const;

 private:
  std::vector<std::uint32_t> whole_;  // the windows read whole
  std::uint32_t last_ = 0;            // the window being read
  std::size_t last_size_ = 0;
  std::uint64_t size_ = 0;
};

/// The renames not yet flushed to disk, for a whole run: a commit flushes them first where its
/// own change could otherwise reach the disk before theirs (a rename under another scope, any
/// overwrite in place or write-through), so that after a power cut the rewritten files are those
/// of a prefix of the run.
class FolderFlushes {
 public:
  explicit FolderFlushes(FilePrimitives& primitives) : primitives_(primitives) {}
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;
  /// Reached with a flush pending only when the run is cut short by an exception.
  ~FolderFlushes() { (void)flush(); }

  /// Before a commit that is not a rename (an overwrite in place, a write-through).
  Result<void> before_commit() { return flush(); }
  /// Before a rename of a file over `renaming_over` that will need `next` flushed.
  Result<void> before_rename(const FlushTarget& next, const FileIdentity& renaming_over);
  /// After that rename: `next` is pending now, or what was pending covers it. True when its
  /// handle was taken over; false when it stays the caller's (a folder pending already: any
  /// handle of it flushes it).
  bool renamed(FlushTarget next);
  Result<void> flush();
  const std::optional<std::string>& failed_folder() const { return failed_folder_; }

 private:
  FilePrimitives& primitives_;
  std::optional<FlushTarget> pending_;
  std::optional<std::string> failed_folder_;
};

/// One file's write-back, from `begin` to `commit` (or `write_whole`). Destroyed before either,
/// it leaves the file as it was and no temporary file.
class WriteBack {
 public:
  /// Takes over `input`'s held entry (the input stays open for reading). An overwrite in place
  /// keeps its undo in what `make_undo` makes (the program's: `undo_in_journal`).
  static Result<std::unique_ptr<WriteBack>> begin(FilePrimitives& primitives, OpenedInput& input,
                                                  UndoMaker make_undo);

  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;
  ~WriteBack();

  WriteBackPlan plan() const { return plan_; }
  /// Only what is written through (a device, a pipe): it has no temporary file to stream into.
  bool takes_whole_content() const { return !content_.has_value(); }
  bool copies_are_free() const { return content_ && content_->keeps_copies(); }

  Result<void> write(ByteView bytes) { return content_->write(bytes); }
  Result<void> write_gathered(std::span<const ByteView> pieces) { return content_->write_gathered(pieces); }
  Result<void> copy(ByteView bytes, std::uint64_t original_offset) { return content_->copy(bytes, original_offset); }

  Result<void> prepare_commit();
  Result<void> commit(FolderFlushes& folders);
  Result<void> write_whole(ByteView content, FolderFlushes& folders);

  /// The temporary file to flush with others before the commit, once prepared; `no_handle` when
  /// there is none (in place, not prepared, flushed already).
  OsHandle waiting_flush() const;
  /// The flush of `waiting_flush` is done: `error` 0, or the system's code, which the commit
  /// then reports.
  void flushed(int error);
  /// Gives up the file itself (open since `begin`) for the caller to close with others.
  OsHandle release_file();
  /// After a failed commit: the overwrite in place could not put the old bytes back (or could
  /// not let go of its journal), so the file may be a mix until the next run restores it.
  bool left_for_next_run() const { return left_for_next_run_; }

 private:
  WriteBack(FilePrimitives& primitives, UndoMaker make_undo)
      : primitives_(primitives), make_undo_(std::move(make_undo)) {}
  void replan() { plan_ = plan_write_back(facts_); }
  void take_content(std::unique_ptr<TemporaryFile> file, bool flushed_later);
  Result<std::optional<FileStamp>> name_holds(const char* operation);
  Result<void> commit_rename(FolderFlushes& folders);
  Result<void> overwrite_in_place();
  void close_file();

  FilePrimitives& primitives_;
  UndoMaker make_undo_;
  HeldEntry entry_;
  FileStamp original_;
  WriteBackFacts facts_;
  WriteBackPlan plan_{WriteBackMethod::rename_over, WriteBackReason::plain_file};
  OsHandle file_ = no_handle;  // the file itself, open for writing (and reading, for an undo)
  std::unique_ptr<OriginalProtection> protection_;
  // The new content: renamed over, or staged to be copied in place.
  std::unique_ptr<TemporaryFile> temporary_;
  std::optional<NewContent> content_;
  bool prepared_ = false;  // the content has its length and the original's protection
  bool flushed_ = false;   // flushed with others
  std::optional<SystemError> flush_failed_;
  bool left_for_next_run_ = false;
  // The old bytes as read, where the plan was in place from the start.
  std::shared_ptr<WindowChecksums> read_checksums_;
};

}  // namespace prefixed_replace
