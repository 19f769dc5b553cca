#pragma once

// Windows only: a folder held open by a handle, and its entries reached through that handle,
// never by path. The counterpart of Linux's folder descriptor with openat, fstatat and
// renameat: once a folder is held, renaming it, or putting another folder at its path,
// does not change which folder the calls below reach (under wine some are refused instead,
// and a deletion mark goes by the old path: the notes in held_folder.cpp say which).
//
// The calling sequence, as a replacement uses it:
//
//   PathInFolder where = split_full_path(path)           // lexical: no file is touched
//   OwnedHandle folder = hold_folder(where.folder)       // the one open by path
//   OwnedHandle input = open_entry(folder, where.name, read, Follow::links)
//   LocatedFile found = locate_open_file(input)          // the folder that holds what was read:
//   found.holds == NameHolds::the_file, or stop          //   a link's target folder, or the same
//   OwnedHandle temporary = create_entry(found.folder, ".x.tmp", ... | DELETE)
//   delete_when_closed(temporary, true)                  // a kill leaves nothing behind
//   ... write, flush; close every handle of ours on the file read ...
//   name_holds(found.folder, found.name, read) == NameHolds::the_file   // nobody took the name
//   delete_when_closed(temporary, false)
//   rename_entry(temporary, found.folder, found.name, Replace::existing)
//   (or, for a name gone after the proof, Replace::never: created as new, or refused if
//    another file has come)
//
// Sharing: every handle here shares reading, writing and deletion with other programs, the
// folder's too. So the folder may be renamed or deleted while it is held, as on Linux, and the
// handle keeps reaching the folder it opened (on Windows the handle is the open folder, not
// its path). Holding it without FILE_SHARE_DELETE would forbid the rename instead, but then
// any other program that has the folder open with delete access (a file manager renaming it,
// a synchronisation tool) would make the hold fail with a sharing violation, and the safety
// would rest on a lock rather than on the calls. A folder removed while it is held takes no
// new entry on Windows (the system refuses it); wine keeps such a folder until the last handle
// closes and lets entries in, and the folder then stays with them. Nothing is written anywhere
// else on either.
//
// Handles are `void*` here (HANDLE in <windows.h>), so that this header needs no system
// header. Errors are Win32 codes (NT statuses are translated), so that the text the system
// gives for them is the usual one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace prefixed_replace {

/// A system handle, closed when destroyed. Both "no handle" values of the system (null and
/// INVALID_HANDLE_VALUE) are held as null.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(void* handle);
  OwnedHandle(OwnedHandle&& other) noexcept;
  OwnedHandle& operator=(OwnedHandle&& other) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle();

  void* get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  /// Gives the handle up without closing it.
  void* release();
  /// Closes the handle now; true when there was none or it closed.
  bool close();

 private:
  void* handle_ = nullptr;
};

/// A handle owned elsewhere (a held folder kept as an OsHandle, say), lent to the calls below
/// for as long as this lives, and never closed by it.
class BorrowedHandle {
 public:
  explicit BorrowedHandle(void* handle) : handle_(handle) {}
  ~BorrowedHandle() { (void)handle_.release(); }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;
  const OwnedHandle& get() const { return handle_; }

 private:
  OwnedHandle handle_;
};

/// What one query of an open entry tells. Identity is the volume serial number and the 64-bit
/// file index, as GetFileInformationByHandle gives them (the counterpart of device and inode;
/// on ReFS the index is the low half of a 128-bit identifier). Times are FILETIME ticks
/// (100 ns since 1601); `change_time` changes with any change of data or metadata, as POSIX's
/// ctime does.
struct EntryInfo {
  std::uint64_t volume_serial = 0;
  std::uint64_t file_index = 0;
  std::uint64_t size = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
  std::uint32_t links = 0;
  std::uint32_t reparse_tag = 0;  // 0 unless FILE_ATTRIBUTE_REPARSE_POINT is set

  bool same_file(const EntryInfo& other) const {
    return volume_serial == other.volume_serial && file_index == other.file_index;
  }
  bool is_directory() const;
  /// A symbolic link or a junction (mount point): an entry that stands for another.
  bool is_link() const;
};

/// A path cut into the folder that holds its last component and that component, after the
/// system's own normalisation (GetFullPathNameW: relative to the current folder, "." and ".."
/// resolved, '/' read as '\', trailing dots and spaces cut from the name). No file is touched.
///   "C:\a\b.bin" -> "C:\a", "b.bin";  "C:\b.bin" -> "C:\", "b.bin";
///   "\\srv\share\b.bin" -> "\\srv\share\", "b.bin";  "\\?\C:\a\b.bin" -> "\\?\C:\a", "b.bin"
///   (the "\\?\" form is not normalised, as the system leaves it);
///   "C:\a\" -> "C:\a", "" (no entry: open_entry refuses an empty name).
/// `device` is set for what the system maps to a device, not a file in a folder ("NUL",
/// "CON", "\\.\pipe\p", "\\.\COM1"): such a path is opened by path, and `folder` and `name`
/// are empty.
struct PathInFolder {
  std::wstring folder;
  std::wstring name;
  bool device = false;
};
Result<PathInFolder> split_full_path(const std::wstring& path);

/// Opens the folder at `path` (links and junctions on the way followed: this is the first
/// open, as on Linux) and holds it, for listing, traversal and reading its attributes.
/// Sharing as said above.
Result<OwnedHandle> hold_folder(const std::wstring& path);

enum class Follow {
  links,  ///< a symbolic link or junction at the name is followed to what it leads to
  never,  ///< the name itself is opened, a link as the link (FILE_OPEN_REPARSE_POINT)
};

/// Opens the existing entry `name` of `folder` for `access` (FILE_* or GENERIC_* rights;
/// SYNCHRONIZE is added, and the handle does synchronous I/O at its file position, as one
/// from CreateFileW does). A folder at the name is refused (ERROR_ACCESS_DENIED, as
/// CreateFileW refuses it), a name that is not there gives ERROR_FILE_NOT_FOUND. `name` is one
/// component: empty, "." and "..", and names holding '\' or '/', are refused with
/// ERROR_INVALID_NAME. `sequential` is CreateFileW's FILE_FLAG_SEQUENTIAL_SCAN: the system
/// reads further ahead, for a file read once from start to end.
Result<OwnedHandle> open_entry(const OwnedHandle& folder, std::wstring_view name,
                               std::uint32_t access, Follow follow, bool sequential = false);

/// Creates the file `name` in `folder`, which must not be there (ERROR_ALREADY_EXISTS
/// otherwise, whatever is there, a link to nothing too: nothing is followed), with the
/// attributes `attributes` (FILE_ATTRIBUTE_*), open for `access` as open_entry. A file that is
/// to be renamed by handle must be created with DELETE in `access`.
Result<OwnedHandle> create_entry(const OwnedHandle& folder, std::wstring_view name,
                                 std::uint32_t access, std::uint32_t attributes);

/// What `file`, an open handle, is.
Result<EntryInfo> entry_info(void* file);

/// What the name `name` of `folder` is now, itself (a link as the link), or none when nothing
/// is there. The entry is opened for its attributes only, which no other program's sharing
/// mode refuses and which reads no data.
Result<std::optional<EntryInfo>> entry_info(const OwnedHandle& folder, std::wstring_view name);

/// Whether the name of a held folder still holds the file that was read (`file`, by identity).
enum class NameHolds {
  the_file,
  nothing,       ///< no entry by that name
  another_file,  ///< something else: another file, or a link, put there since
};
Result<NameHolds> name_holds(const OwnedHandle& folder, std::wstring_view name,
                             const EntryInfo& file);

enum class Replace {
  existing,  ///< whatever file the name holds is replaced, in one step
  never,     ///< fails with ERROR_ALREADY_EXISTS if the name holds anything: create as new
};

/// Renames the open `file` (opened with DELETE access) to `name` in `folder`, which must be on
/// the same volume (under wine, a folder moved since it was held refuses the rename with
/// ERROR_INVALID_HANDLE). The rename of a temporary file over the file it replaces, and the
/// creation of a name that is gone. A file that the name holds and that someone has open is not
/// replaced (ERROR_ACCESS_DENIED): Windows replaces only files nobody has open.
Result<void> rename_entry(void* file, const OwnedHandle& folder, std::wstring_view name,
                          Replace replace);

/// Marks the open `file` (opened with DELETE access) to be deleted when its last handle
/// closes, or takes the mark back (`delete_it` false). The system closes a process's handles
/// however it ends, so a temporary file marked from its creation to right before its rename
/// is gone after a kill too (seen under wine for TerminateProcess and SIGKILL). While marked,
/// the file is written, flushed and given attributes as usual, but cannot be renamed or opened
/// again; a power cut keeps it (the mark is not on disk). Wine deletes by the path the file
/// was created by: after its folder has moved, the file stays (and a file of that name at the
/// old path would go).
Result<void> delete_when_closed(void* file, bool delete_it);

/// The file `file` is open on, opened again for `access` (ReOpenFile): on Windows no name is
/// looked up, so it is the same file whatever has become of its names since. Wine looks the
/// handle's first path up again: where that reaches another file now, the handle is closed
/// and ERROR_FILE_INVALID returned.
Result<OwnedHandle> reopen(void* file, std::uint32_t access);

/// The file whose index is `file_index` on the volume that `on_volume` (any handle there, a
/// held folder say) is on, opened for `access` (OpenFileById). ERROR_INVALID_PARAMETER (or
/// ERROR_FILE_NOT_FOUND) when there is no such file any more.
Result<OwnedHandle> open_by_index(void* on_volume, std::uint64_t file_index, std::uint32_t access);

/// The path of the file that `file` is open on, as the file system names it now: links and
/// junctions resolved, in the "\\?\C:\..." form, or "\\?\Volume{...}\..." on a volume without
/// a drive letter (GetFinalPathNameByHandleW). A lead only: a folder opened by this path must
/// be proved to hold the file (wine names the path the file was opened by, even after its
/// folder has moved).
Result<std::wstring> final_path(void* file);

/// The folder that holds the open file `file` (the one read, found through a link if the name
/// was one), held, and the file's name in it. `holds` says what that name holds once the folder
/// is held: `the_file` is the proof that a temporary file created in `folder` and renamed to
/// `name` replaces the file that was read. Anything else means the folder was swapped or the
/// name taken or removed between the open and now: nothing may then be written there, and
/// nothing created.
struct LocatedFile {
  OwnedHandle folder;
  std::wstring folder_path;  // for reports: every call goes through `folder`
  std::wstring name;
  NameHolds holds = NameHolds::nothing;
};
Result<LocatedFile> locate_open_file(void* file);

}  // namespace prefixed_replace
