#pragma once

// The few calls of an operating system that the write-back (write_back.hpp) is made of. Each OS
// implements them once (platform/linux/file_primitives.cpp, platform/windows/file_primitives.cpp);
// the tests implement them over a file system in memory, so that the one sequence can be seen
// to keep its promises whatever another program does between any two of these calls.
//
// The primitives only do what they are asked, and say what the system answered: every decision
// (what to plan, when a file counts as changed, what a failure means for the file) is the
// write-back's. A primitive never follows a symbolic link in a held folder, never creates a
// file under a name it was not asked to, and reports a failure as an error with the
// operation, the system's code and its text (`classify` tells the write-back what kind of
// refusal a code is).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/byte_buffer.hpp"
#include "platform/file_system.hpp"
#include "platform/system_error.hpp"
#include "platform/write_back_plan.hpp"

namespace prefixed_replace {

/// An open file or folder: a descriptor on Linux, a HANDLE on Windows, a number in the tests.
using OsHandle = std::intptr_t;
inline constexpr OsHandle no_handle = -1;

/// What a file is at one moment, as one OS says it. Two stamps of the same file differ in
/// `modified` or `changed` when anyone wrote it, truncated it, extended it or (where the OS keeps
/// a change time) changed its attributes meanwhile.
struct FileStamp {
  FileIdentity identity;
  bool regular = true;
  /// For what is not a regular file: its kind and device number, so that a device node swapped
  /// for another on the same index is told apart.
  std::uint64_t node = 0;
  std::uint64_t size = 0;
  /// Bytes the file takes on disk; `size` where the OS does not tell.
  std::uint64_t allocated = 0;
  std::uint64_t link_count = 1;
  /// The last write (Linux: mtime; Windows: LastWriteTime), in the OS's own units.
  std::uint64_t modified = 0;
  /// The last change of content or attributes (Linux: ctime; Windows: ChangeTime). A name
  /// removed changes it too.
  std::uint64_t changed = 0;
};

/// A name in a folder held open from the read to the commit: every later call about the file's
/// name goes through `folder`, so that a folder renamed or replaced meanwhile cannot redirect a
/// write. (Windows keeps the folder's path for now: the primitives there name the entry by it.)
struct HeldEntry {
  OsHandle folder = no_handle;
  /// False where the folder can be held but not flushed (Linux: searchable, not readable).
  bool folder_flushable = true;
  std::string folder_path;  // for reports, and the Windows primitives' way to the folder
  std::string name;
};

/// A file open for reading, and where it was found.
struct OpenedInput {
  HeldEntry entry;
  OsHandle handle = no_handle;
  FileStamp stamp;
  /// Where a write-back that goes in place wants the bytes read summed, window by window
  /// (write_back.hpp); none otherwise.
  std::shared_ptr<class WindowChecksums> read_checksums;
};

/// What a system's error code means to the write-back.
enum class Refusal {
  other,
  /// Not allowed here: a folder that refuses new files (access, a read-only mount).
  not_allowed,
  /// The name exists already (a link or rename that must not replace).
  name_exists,
  /// A rename over this name cannot be done at all (a mount point).
  cannot_rename_over,
};

/// The original's owner, permissions and whatever else of it a new file must be given; what it
/// holds is the OS's own.
class OriginalProtection {
 public:
  virtual ~OriginalProtection() = default;
};

/// What became of giving a new file the original's protection at its creation.
/// `attributes_refused`: an extended attribute (an ACL among them) could not be given to it
/// exactly (Linux: a name the process may not set, a file system that refuses it, a value that
/// reads back different).
enum class ProtectionGiven { done, owner_refused, security_refused, attributes_refused };

/// A file of the program's own: the new content on its way to a name, or a scratch file (the
/// new content staged for an overwrite in place, or the old bytes kept for its undo). Removed
/// when destroyed unless it was given the name, and by a termination signal.
class TemporaryFile {
 public:
  virtual ~TemporaryFile() = default;

  /// Open for reading and writing.
  virtual OsHandle handle() const = 0;

  /// Flushes its content and attributes to disk.
  virtual Result<void> flush() = 0;

  /// Renames it over `entry`'s name, replacing what is there. On failure it is still this
  /// object's, its content readable through `handle`.
  virtual Result<void> rename_over(const HeldEntry& entry) = 0;

  /// Gives it `entry`'s name, which must not exist: a file created there meanwhile makes it fail
  /// with a code `classify` calls `name_exists`, and stays as it is.
  virtual Result<void> link_as_new(const HeldEntry& entry) = 0;

  /// Hands the handle over to the caller, who closes it (for a flush after the rename).
  virtual OsHandle release_handle() = 0;
};

/// Where a temporary file is made.
enum class TemporaryUse {
  /// Beside the file, to be renamed over it: its name (where it has one) is published to the
  /// termination handler.
  to_rename,
  /// For the program's own use and never named: in the system's folder for temporary files
  /// where it takes one, else beside the file.
  scratch,
};

/// After a rename, what must be flushed for it to survive a power cut: Linux, the folder;
/// Windows, the renamed file once more (its name is among its metadata, and NTFS writes its
/// journal in order). One flush of it covers every earlier rename of the same `scope` (the
/// folder; the volume), unless it holds the very file about to be renamed over (`holds`:
/// Windows refuses a rename over a file that is open).
struct FlushTarget {
  OsHandle handle = no_handle;
  FileIdentity scope;
  std::optional<FileIdentity> holds;
  /// Where the handle comes from, so that its owner gives it up after the rename: the held
  /// folder, or the renamed temporary file.
  bool is_folder = true;
  std::string folder_path;  // for a report
};

class FilePrimitives {
 public:
  virtual ~FilePrimitives() = default;

  // ---- Reading -------------------------------------------------------------------------------

  /// Opens the file at `path` for reading, shared with other programs, and holds its folder. A
  /// symbolic link named here is followed once: the file it leads to is opened, and the entry
  /// held is that file's, in its own folder, proved to hold it.
  virtual Result<OpenedInput> open_for_reading(const std::string& path) = 0;
  /// Reads at the current position; 0 at the end.
  virtual Result<std::size_t> read(OsHandle file, std::span<std::uint8_t> space) = 0;
  virtual Result<void> seek_to_start(OsHandle file) = 0;

  // ---- Names and stamps ------------------------------------------------------------------------

  /// What `entry`'s name holds now, not following a link (a link is a file of its own); none
  /// when there is no such name. A failure is reported as `operation`'s.
  virtual Result<std::optional<FileStamp>> stat_entry(const HeldEntry& entry, const char* operation) = 0;
  virtual Result<FileStamp> stat(OsHandle file) = 0;

  /// Opens `entry`'s name for writing, never following a link and never creating anything:
  /// reading and writing for a regular file (the permission check, and the handle for an
  /// overwrite in place), writing alone for a device or a pipe. None when a regular file's name
  /// is gone (for a device or a pipe, that is the system's error). The caller checks that it is
  /// the file it read.
  virtual Result<std::optional<OsHandle>> open_for_writing(const HeldEntry& entry, const FileStamp& original) = 0;

  /// Learns into `facts` what a new file would lose of the original (open as `input`, and as
  /// `target` for writing when its name still holds it, else `no_handle`), and what the OS
  /// needs to give a new file the rest.
  virtual Result<std::unique_ptr<OriginalProtection>> learn_protection(OsHandle input, OsHandle target,
                                                                       const HeldEntry& entry,
                                                                       WriteBackFacts& facts) = 0;

  // ---- Temporary files ------------------------------------------------------------------------

  virtual Result<std::unique_ptr<TemporaryFile>> create_temporary(const HeldEntry& beside, TemporaryUse use) = 0;
  /// Before its first byte: what a new file must have from the start (Windows: owner, group,
  /// DACL; Linux: the extended attributes and the ACL, each read back and compared). A refusal
  /// is not an error (the file is then overwritten in place instead) unless
  /// `refusal_is_failure`.
  virtual Result<ProtectionGiven> protect_from_start(TemporaryFile& file, const OriginalProtection& original,
                                                     bool refusal_is_failure) = 0;
  /// After its last byte, before its flush: the rest (Linux: owner, then the ACL and the mode,
  /// then a file capability, as a change of owner clears the set-ID bits and the capability and
  /// a write clears them too; then every attribute is read back and compared, and one that
  /// differs fails with `WriteBackFailure::attributes_not_copied`; Windows: attributes and
  /// creation time).
  virtual Result<void> protect_before_flush(TemporaryFile& file, const OriginalProtection& original) = 0;

  // ---- Bytes ----------------------------------------------------------------------------------

  /// Reads into all of `space` from `offset`, fewer bytes only at the end; returns how many.
  virtual Result<std::size_t> read_at(OsHandle file, std::span<std::uint8_t> space, std::uint64_t offset) = 0;
  /// Writes all of `pieces`, one after another, from `offset` on, in as few calls as the system
  /// allows.
  virtual Result<void> write_at(OsHandle file, std::span<const ByteView> pieces, std::uint64_t offset) = 0;
  /// Writes all of `bytes` at the current position (a device or a pipe).
  virtual Result<void> write_through(OsHandle file, ByteView bytes) = 0;
  /// Makes room for `length` bytes from `offset`, so that writing them cannot run out of it.
  virtual Result<void> reserve(OsHandle file, std::uint64_t offset, std::uint64_t length) = 0;
  virtual Result<void> truncate(OsHandle file, std::uint64_t size) = 0;
  /// Frees the blocks of the range, which then reads as zeros, the size unchanged: a hole put
  /// back where one was. Only for a file the system keeps sparse (`allocated` below `size`);
  /// elsewhere the system's refusal.
  virtual Result<void> punch_hole(OsHandle file, std::uint64_t offset, std::uint64_t length) = 0;
  /// Starts writing the range to disk and does not wait; a failure is for the next flush to
  /// report.
  virtual void start_write_back(OsHandle file, std::uint64_t offset, std::uint64_t length) = 0;
  /// Makes `into` (empty) a copy-on-write clone of `from`; false where the file system refuses.
  virtual bool clone(OsHandle into, OsHandle from) = 0;
  virtual Result<void> flush(OsHandle file) = 0;
  /// Flushes every one of `files` at once where the OS can overlap them; `errors[i]` is 0 or
  /// the system's code of a failed flush.
  virtual void flush_many(std::span<const OsHandle> files, std::span<int> errors) = 0;
  /// Closes, reporting a failure (what was written through to a device may be lost).
  virtual Result<void> close_checked(OsHandle file) = 0;
  /// Closes every one of `files`, at once where that helps (the old content of a file renamed
  /// over is freed at its last close).
  virtual void close_many(std::span<const OsHandle> files) = 0;

  // ---- Durability of renames ------------------------------------------------------------------

  /// What a rename of `file` over `entry` will need flushed, asked right before it.
  virtual Result<FlushTarget> flush_target(const HeldEntry& entry, TemporaryFile& file) = 0;
  /// Flushes `target` (it stays open; the caller closes it).
  virtual Result<void> flush_renames(const FlushTarget& target) = 0;

  // ---- Termination --------------------------------------------------------------------------

  /// Holds the termination signals (console interrupts) back until the matching release: they
  /// then take their usual effect. Nests.
  virtual void hold_termination() = 0;
  virtual void release_termination() = 0;

  /// What the system's code in `error` means to the write-back.
  virtual Refusal classify(const SystemError& error) const = 0;
  /// True where a rename over a file fails while the program holds the file open.
  virtual bool rename_needs_file_closed() const = 0;
};

/// This OS's primitives.
FilePrimitives& system_file_primitives();

}  // namespace prefixed_replace
