#pragma once

// Reading a file and giving it new content without ever losing it, or anyone else's.
//
// The calling sequence, as the program runs it (driver.cpp, commit_batch.cpp):
//
//   PendingFolderFlush folders                         // once for the whole run
//   for each file:
//     InputFile input = InputFile::open(path)          // fails: the file is untouched
//     if (input.is_regular())
//       out = FileReplacement::begin(input)            // checks the user may write it
//     if (out && !out->takes_whole_content()) {        // every regular file
//       while input.read(window) brings bytes:
//         out->write(new bytes), out->write_gathered(pieces), out->copy(old bytes, offset)
//       input.close()
//       out->prepare_commit()                          // all that comes before the flush
//       ... up to files_flushed_together() files wait so (one that goes in place does not
//       wait behind others), then, for them all:
//       flush_together(waiting)                        // their flushes overlap
//       each waiting->commit(folders), in order        // old content or new; the first failure
//       release_together(committed)                    //   stops the run, the rest are dropped
//     } else {                                         // a device, a pipe, after the files
//       input.read_to_end(old); input.close()          //   waiting are committed
//       if (!out) out = FileReplacement::begin(input)
//       out->write_whole(new content, folders)
//     }
//   folders.flush()                                    // before the program ends, always
//
// `commit` prepares and flushes a replacement that `prepare_commit` and `flush_together` did
// not. A file whose replacement waits is committed before it is opened again (named twice, or
// reached again by a link), so that the second rewrite reads what the first wrote.
//
// A replacement that is neither committed nor written is discarded when it is destroyed: its
// temporary file goes, and the file keeps its old content. A termination signal (Ctrl-C,
// SIGTERM, a hang-up and the rest) removes the temporary file too.
//
// What the files are promised, on Linux and on Windows (the old content or the new, never a
// mix; only the file that was read is written; nobody else's write is lost; durable once said
// done; links, owners and attributes kept; nothing left behind), is written once, in README.md:
// "Safety", and "Windows" for the Windows terms. The calls below state their contracts;
// write_back.hpp says how the steps are ordered to keep those promises (written once, over each
// OS's primitives: file_primitives.hpp), and write_back_plan.hpp when a file is renamed over,
// overwritten in place or written through.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/byte_buffer.hpp"
#include "platform/system_error.hpp"
#include "platform/write_back_plan.hpp"

namespace prefixed_replace {

/// The folders that received a rename and are not yet flushed to disk, for the whole run.
/// A commit flushes them first where its own change could otherwise reach the disk before
/// theirs (a rename in another folder, any overwrite in place), so that after a power cut the
/// rewritten files are those of a prefix of the run.
class PendingFolderFlush {
 public:
  struct State;

  PendingFolderFlush();
  PendingFolderFlush(PendingFolderFlush&&) noexcept;
  PendingFolderFlush& operator=(PendingFolderFlush&&) noexcept;
  ~PendingFolderFlush();

  /// Flushes what is pending. Call before the program ends, after success and after failure.
  Result<void> flush();

  /// The folder whose flush failed (its path as the report shows it: the file's folder as
  /// named, or as a link led to it), once one has failed, here or at a commit: the renames
  /// made in it hold the new contents but may not survive a power cut. None before that.
  const std::optional<std::string>& failed_folder() const;

 private:
  friend class FileReplacement;
  std::unique_ptr<State> state_;
};

/// Which file an open file is, whatever name it was reached by: its device (volume) and its
/// number there. A path named twice, a symbolic link to it and a hard link share one.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The most replacements that wait for their commit at once, flushed together: the largest
/// `files_flushed_together`. The flush workers (one for each but the caller's) and the slots
/// in which a termination signal finds the temporary files to remove are counted from it.
inline constexpr std::size_t most_files_flushed_together = 64;

/// How many replacements `flush_together` takes at once here: enough to overlap the flushes of
/// many small files, within the limit on open files (each one holds a few until its commit),
/// and at most `most_files_flushed_together`. 1 where flushes are not overlapped.
std::size_t files_flushed_together();

/// An existing file open for reading, shared with other processes.
class InputFile {
 public:
  struct State;

  static Result<InputFile> open(const std::string& path);

  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;
  ~InputFile();

  /// Reads up to `space.size()` bytes; 0 at the end. Interrupted reads are repeated.
  Result<std::size_t> read(std::span<std::uint8_t> space);

  /// Reads from the current position to the end, appending to `buffer`. A size that no
  /// buffer can hold is a failure, not an exception.
  Result<void> read_to_end(ByteBuffer& buffer);

  /// Goes back to the first byte, so that the next read starts the file over. Regular files
  /// only.
  Result<void> seek_to_start();

  /// A regular file, whose new content can be written while the old is still read.
  bool is_regular() const;

  /// The file's size when it was opened (0 for what is not a regular file).
  std::uint64_t size_at_open() const;

  /// The file that was opened.
  FileIdentity identity() const;

  /// Closes the file; what was learnt at open (its kind, owner, mode, its folder) remains.
  void close();

 private:
  explicit InputFile(std::unique_ptr<State> state);
  friend class FileReplacement;
  std::unique_ptr<State> state_;
};

/// The new content of one file, on its way to replacing the old.
class FileReplacement {
 public:
  struct State;

  /// Prepares to replace the content of the file opened earlier as `input` (whose folder it
  /// takes over). Fails, with the file as it was, when the user may not write the file or
  /// another file has taken its name.
  static Result<FileReplacement> begin(InputFile& input);

  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;
  ~FileReplacement();

  /// How the new content will reach the file, and why.
  WriteBackPlan plan() const;

  /// True when the new content must be given whole, to `write_whole`: a device or a pipe
  /// (written through, and read whole first, as it cannot be read twice). False for every
  /// regular file: the new content streams through `write` and `copy` as it is made, into a
  /// temporary file, and becomes the file's at `commit` (renamed over it, or copied over it in
  /// place window by window).
  bool takes_whole_content() const;

  /// True while `copy` of old bytes at their own offset writes nothing (the new content lies
  /// over a clone of the old), so that long unchanged runs are best given to `copy` alone.
  /// False wherever every byte is written.
  bool copies_are_free() const;

  /// Appends new bytes to the new content. Streaming replacements only.
  Result<void> write(ByteView bytes);

  /// Appends `pieces` of new bytes one after another, as `write` would each, in one gathered
  /// write where the system has one: long runs need not be copied into one buffer first.
  /// Streaming replacements only.
  Result<void> write_gathered(std::span<const ByteView> pieces);

  /// Appends `bytes`, which are the original's own, unchanged, from `original_offset` on.
  /// Streaming replacements only.
  Result<void> copy(ByteView bytes, std::uint64_t original_offset);

  /// Does what comes before the flush of a commit: gives the new content its length, and the
  /// original's owner and mode where it is to be renamed over it. `commit` does it when it was
  /// not done. Streaming replacements only. A failure leaves the file as it was.
  Result<void> prepare_commit();

  /// Makes the new content the file's; a rename leaves its folder in `folders` to be flushed.
  /// Streaming replacements only. On failure the file is wholly old (or, changed by another
  /// program meanwhile, as that program left it) and no temporary file is left.
  Result<void> commit(PendingFolderFlush& folders);

  /// After a failed `commit` of an overwrite in place: putting the old bytes back failed too
  /// (the disk full, failing), so the file may hold part of each content; its undo journal
  /// stays in the state folder and the next run restores the file before anything else.
  bool left_for_next_run() const;

  /// Gives the device or pipe `content`, its whole new content, written through as it comes,
  /// and closes it (`takes_whole_content` replacements only).
  Result<void> write_whole(ByteView content, PendingFolderFlush& folders);

 private:
  explicit FileReplacement(std::unique_ptr<State> state);
  friend void flush_together(std::span<FileReplacement* const> replacements);
  friend void release_together(std::span<FileReplacement* const> replacements);
  std::unique_ptr<State> state_;
};

/// Flushes to disk the new content of every one of `replacements` (each prepared with
/// `prepare_commit`), at once where the platform can overlap the flushes. A failed flush is the
/// failure of that replacement's `commit`, which then renames nothing; the others are not
/// affected. Replacements that go in place are left for their commit to do.
void flush_together(std::span<FileReplacement* const> replacements);

/// Lets go of the files that `replacements` replaced, at once where the platform can overlap
/// it: the old content of a file renamed over is freed when its last descriptor closes, which
/// can take a file system a while (a discard on each of its blocks).
void release_together(std::span<FileReplacement* const> replacements);

}  // namespace prefixed_replace
