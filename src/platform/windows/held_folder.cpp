// Entries of a held folder, through its handle. Win32 opens only by path, so the opens and the
// rename go through ntdll's NtCreateFile and NtSetInformationFile, whose OBJECT_ATTRIBUTES and
// rename information take a root directory handle and a name relative to it. The few
// structures those calls take are declared here, from their documented layout.
//
// Notes on the calls:
// - SetFileInformationByHandle(FileRenameInfo) takes a root directory too, but wine 8's
//   refuses one (ERROR_INVALID_PARAMETER), so the rename is NtSetInformationFile's, which
//   Windows' own function calls.
// - Wine keeps, for each handle, the Linux path it was opened by, and some calls go through
//   that path again: after the held folder is moved, a rename into it fails there
//   (ERROR_INVALID_HANDLE), ReOpenFile reaches whatever holds the old path now (hence the
//   identity check in `reopen`), and GetFinalPathNameByHandleW names the old path (which the
//   proof in `locate_open_file` then finds holding another file). Opens, creates and lookups
//   of files relative to the handle do reach the moved folder there, as on Windows; a folder
//   at a name is not opened there (ERROR_INVALID_HANDLE).
// - Wine 8 shows a symbolic link to a file as the file: no FILE_ATTRIBUTE_REPARSE_POINT, the
//   target's index, and FILE_OPEN_REPARSE_POINT ignored. So a link is never told from its
//   target by the name alone there; `locate_open_file` finds the target's folder from the
//   handle all the same.
// - Names are looked up case-insensitively (OBJ_CASE_INSENSITIVE), as CreateFileW does.
// - FILE_OPEN_REPARSE_POINT opens any reparse point itself, not only links: a compressed
//   (WOF), deduplicated or cloud file opened so shows its reparse data, not its content. So
//   data is always read and written through a handle that follows (Follow::links), and a
//   name is opened as itself only to ask what it is.

#include "platform/windows/held_folder.hpp"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/system_error.hpp"

namespace prefixed_replace {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---- The ntdll calls -----------------------------------------------------------------------

using NtStatus = LONG;

struct NtUnicodeString {
  USHORT length;  // in bytes, without a terminator
  USHORT maximum_length;
  wchar_t* buffer;
};

struct NtObjectAttributes {
  ULONG length;
  HANDLE root_directory;
  NtUnicodeString* object_name;
  ULONG attributes;
  void* security_descriptor;
  void* security_quality_of_service;
};

struct NtIoStatusBlock {
  union {
    NtStatus status;
    void* pointer;
  };
  ULONG_PTR information;
};

// FILE_RENAME_INFORMATION: the new name, relative to `root_directory` when that is set.
struct NtRenameInformation {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG file_name_length;  // in bytes
  wchar_t file_name[1];
};

constexpr ULONG object_case_insensitive = 0x40;  // OBJ_CASE_INSENSITIVE
constexpr int file_rename_information = 10;      // FILE_INFORMATION_CLASS

using NtCreateFileCall = NtStatus(NTAPI*)(HANDLE*, ACCESS_MASK, NtObjectAttributes*,
                                          NtIoStatusBlock*, LARGE_INTEGER*, ULONG, ULONG, ULONG,
                                          ULONG, void*, ULONG);
using NtSetInformationFileCall = NtStatus(NTAPI*)(HANDLE, NtIoStatusBlock*, void*, ULONG, int);
using RtlNtStatusToDosErrorCall = ULONG(NTAPI*)(NtStatus);

struct Ntdll {
  NtCreateFileCall create_file = nullptr;
  NtSetInformationFileCall set_information_file = nullptr;
  RtlNtStatusToDosErrorCall status_to_error = nullptr;

  bool loaded() const {
    return create_file != nullptr && set_information_file != nullptr && status_to_error != nullptr;
  }
};

template <typename Call>
Call procedure(HMODULE module, const char* name) {
  // Through the one function pointer type that converts to any other without a warning.
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// ntdll is mapped into every process before any code of ours runs.
const Ntdll& ntdll() {
  static const Ntdll calls = [] {
    Ntdll found;
    const HMODULE module = GetModuleHandleW(L"ntdll.dll");
    if (module == nullptr) return found;
    found.create_file = procedure<NtCreateFileCall>(module, "NtCreateFile");
    found.set_information_file =
        procedure<NtSetInformationFileCall>(module, "NtSetInformationFile");
    found.status_to_error = procedure<RtlNtStatusToDosErrorCall>(module, "RtlNtStatusToDosError");
    return found;
  }();
  return calls;
}

SystemError status_error(const char* operation, NtStatus status) {
  return system_error(operation, static_cast<int>(ntdll().status_to_error(status)));
}

// One component of a folder: nothing the system would read as a path of its own.
bool is_entry_name(std::wstring_view name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/") == std::wstring_view::npos && name.size() <= 32767;
}

// NtCreateFile of `name` relative to `folder`, sharing all, for synchronous I/O at the file
// position.
Result<OwnedHandle> open_relative(const OwnedHandle& folder, std::wstring_view name,
                                  ACCESS_MASK access, ULONG attributes, ULONG disposition,
                                  ULONG options, const char* operation) {
  if (!is_entry_name(name)) return system_error(operation, ERROR_INVALID_NAME);
  if (!ntdll().loaded()) return system_error(operation, ERROR_PROC_NOT_FOUND);
  std::wstring buffer(name);
  NtUnicodeString object_name{static_cast<USHORT>(buffer.size() * sizeof(wchar_t)),
                              static_cast<USHORT>(buffer.size() * sizeof(wchar_t)), buffer.data()};
  NtObjectAttributes object{sizeof(NtObjectAttributes), folder.get(), &object_name,
                            object_case_insensitive,    nullptr,      nullptr};
  NtIoStatusBlock io{};
  HANDLE handle = nullptr;
  const NtStatus status = ntdll().create_file(&handle, access | SYNCHRONIZE, &object, &io, nullptr,
                                              attributes, share_all, disposition,
                                              options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return status_error(operation, status);
  return OwnedHandle(handle);
}

std::int64_t ticks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the root of a full path, its separator included: "C:\", "\\srv\share\",
// "\\?\C:\", "\\?\UNC\srv\share\", "\\?\Volume{...}\". 0 for a path without one.
std::size_t root_length(std::wstring_view path) {
  // `count` components from `from` on, each with the separator after it if there is one.
  const auto components = [&](std::size_t from, int count) {
    std::size_t at = from;
    for (int i = 0; i < count && at < path.size(); ++i) {
      while (at < path.size() && !is_separator(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  };
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
    const std::wstring_view rest = path.substr(4);
    if (rest.size() >= 4 && (rest[0] == L'U' || rest[0] == L'u') &&
        (rest[1] == L'N' || rest[1] == L'n') && (rest[2] == L'C' || rest[2] == L'c') &&
        is_separator(rest[3])) {
      return components(8, 2);
    }
    return components(4, 1);
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return components(2, 2);
  if (path.size() >= 2 && path[1] == L':') return path.size() > 2 && is_separator(path[2]) ? 3 : 2;
  if (!path.empty() && is_separator(path[0])) return 1;
  return 0;
}

// Cuts a full path at its last separator, keeping the root's separator with the folder.
PathInFolder split_at_last_separator(std::wstring_view path) {
  const std::size_t root = root_length(path);
  const std::size_t last = path.find_last_of(L"\\/");
  PathInFolder parts;
  if (last == std::wstring_view::npos || last + 1 <= root) {
    parts.folder = path.substr(0, root);
    parts.name = path.substr(root);
  } else {
    parts.folder = path.substr(0, last);
    parts.name = path.substr(last + 1);
  }
  if (parts.folder.empty()) parts.folder = L".";
  return parts;
}

}  // namespace

// ---- OwnedHandle ---------------------------------------------------------------------------

OwnedHandle::OwnedHandle(void* handle)
    : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}

OwnedHandle::OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

OwnedHandle::~OwnedHandle() { close(); }

void* OwnedHandle::release() { return std::exchange(handle_, nullptr); }

bool OwnedHandle::close() {
  void* const handle = release();
  return handle == nullptr || CloseHandle(handle) != 0;
}

// ---- Entries -------------------------------------------------------------------------------

bool EntryInfo::is_directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool EntryInfo::is_link() const {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

Result<PathInFolder> split_full_path(const std::wstring& path) {
  if (path.empty()) return system_error("open", ERROR_PATH_NOT_FOUND);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return last_system_error("open");
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);  // the size needed, the terminator counted
  }
  // "NUL", "CON", "C:\x\COM1" come back as "\\.\NUL" and so on; "\\.\pipe\p" stays.
  if (full.starts_with(L"\\\\.\\")) return PathInFolder{{}, {}, true};
  return split_at_last_separator(full);
}

Result<OwnedHandle> hold_folder(const std::wstring& path) {
  constexpr DWORD listing =
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  OwnedHandle folder(CreateFileW(path.c_str(), listing, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
    // A folder the user may reach and write in but not list: a handle without any access
    // still serves as the root of the calls below.
    folder = OwnedHandle(CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  }
  if (!folder.valid()) return last_system_error("open");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder.get(), &info)) return last_system_error("open");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return system_error("open", ERROR_DIRECTORY);
  return folder;
}

Result<OwnedHandle> open_entry(const OwnedHandle& folder, std::wstring_view name,
                               std::uint32_t access, Follow follow, bool sequential) {
  const ULONG options = FILE_NON_DIRECTORY_FILE |
                        (follow == Follow::never ? FILE_OPEN_REPARSE_POINT : 0) |
                        (sequential ? FILE_SEQUENTIAL_ONLY : 0);
  return open_relative(folder, name, access, FILE_ATTRIBUTE_NORMAL, FILE_OPEN, options, "open");
}

Result<OwnedHandle> create_entry(const OwnedHandle& folder, std::wstring_view name,
                                 std::uint32_t access, std::uint32_t attributes) {
  // FILE_CREATE fails on any entry at the name, a link too, and follows none.
  return open_relative(folder, name, access, attributes, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                       "create");
}

Result<EntryInfo> entry_info(void* file) {
  BY_HANDLE_FILE_INFORMATION by_handle{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(file, &by_handle) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return last_system_error("stat");
  }
  EntryInfo info;
  info.volume_serial = by_handle.dwVolumeSerialNumber;
  info.file_index =
      (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  info.size = (static_cast<std::uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
  info.creation_time = ticks(by_handle.ftCreationTime);
  info.last_write_time = ticks(by_handle.ftLastWriteTime);
  info.change_time = basic.ChangeTime.QuadPart;
  info.attributes = by_handle.dwFileAttributes;
  info.links = by_handle.nNumberOfLinks;
  if ((info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag))
      return last_system_error("stat");
    info.reparse_tag = tag.ReparseTag;
  }
  return info;
}

Result<std::optional<EntryInfo>> entry_info(const OwnedHandle& folder, std::wstring_view name) {
  Result<OwnedHandle> entry = open_relative(folder, name, FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                                            FILE_OPEN_REPARSE_POINT, "stat");
  if (!entry.ok()) {
    if (entry.error().code == ERROR_FILE_NOT_FOUND) return std::optional<EntryInfo>();
    return entry.error();
  }
  Result<EntryInfo> info = entry_info(entry->get());
  if (!info.ok()) return info.error();
  return std::optional<EntryInfo>(*info);
}

Result<NameHolds> name_holds(const OwnedHandle& folder, std::wstring_view name,
                             const EntryInfo& file) {
  Result<std::optional<EntryInfo>> now = entry_info(folder, name);
  if (!now.ok()) return now.error();
  if (!now->has_value()) return NameHolds::nothing;
  return (*now)->same_file(file) ? NameHolds::the_file : NameHolds::another_file;
}

Result<void> rename_entry(void* file, const OwnedHandle& folder, std::wstring_view name,
                          Replace replace) {
  if (!is_entry_name(name)) return system_error("rename", ERROR_INVALID_NAME);
  if (!ntdll().loaded()) return system_error("rename", ERROR_PROC_NOT_FOUND);
  const std::size_t bytes =
      offsetof(NtRenameInformation, file_name) + name.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> storage((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* rename = reinterpret_cast<NtRenameInformation*>(storage.data());
  rename->replace_if_exists = replace == Replace::existing;
  rename->root_directory = folder.get();
  rename->file_name_length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(rename->file_name, name.data(), name.size() * sizeof(wchar_t));
  NtIoStatusBlock io{};
  const NtStatus status = ntdll().set_information_file(file, &io, rename, static_cast<ULONG>(bytes),
                                                       file_rename_information);
  if (status < 0) return status_error("rename", status);
  return {};
}

Result<void> delete_when_closed(void* file, bool delete_it) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = delete_it ? TRUE : FALSE;
  if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
    return last_system_error(delete_it ? "remove temporary file" : "keep temporary file");
  }
  return {};
}

Result<OwnedHandle> reopen(void* file, std::uint32_t access) {
  OwnedHandle again(ReOpenFile(file, access, share_all, 0));
  if (!again.valid()) return last_system_error("open");
  // Windows opens the same file object again; wine looks up the path the handle was opened
  // by, which another file may hold now (its folder moved and another put in its place).
  Result<EntryInfo> was = entry_info(file);
  if (!was.ok()) return was.error();
  Result<EntryInfo> is = entry_info(again.get());
  if (!is.ok()) return is.error();
  if (!is->same_file(*was)) return system_error("open", ERROR_FILE_INVALID);
  return again;
}

Result<OwnedHandle> open_by_index(void* on_volume, std::uint64_t file_index, std::uint32_t access) {
  FILE_ID_DESCRIPTOR id{};
  id.dwSize = sizeof id;
  id.Type = FileIdType;
  id.FileId.QuadPart = static_cast<LONGLONG>(file_index);
  OwnedHandle file(OpenFileById(on_volume, &id, access, share_all, nullptr, 0));
  if (!file.valid()) return last_system_error("open");
  return file;
}

Result<std::wstring> final_path(void* file) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD volume = VOLUME_NAME_DOS;
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | volume);
    if (length == 0) {
      // A volume without a drive letter (mounted in a folder only): named by its GUID.
      if (GetLastError() == ERROR_PATH_NOT_FOUND && volume == VOLUME_NAME_DOS) {
        volume = VOLUME_NAME_GUID;
        continue;
      }
      return last_system_error("resolve symbolic link");
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);  // the size needed
  }
}

Result<LocatedFile> locate_open_file(void* file) {
  Result<EntryInfo> read = entry_info(file);
  if (!read.ok()) return read.error();
  Result<std::wstring> path = final_path(file);
  if (!path.ok()) return path.error();
  PathInFolder parts = split_at_last_separator(*path);
  LocatedFile located;
  Result<OwnedHandle> folder = hold_folder(parts.folder);
  if (!folder.ok()) return folder.error();
  located.folder = std::move(*folder);
  located.folder_path = std::move(parts.folder);
  located.name = std::move(parts.name);
  Result<NameHolds> holds = name_holds(located.folder, located.name, *read);
  if (!holds.ok()) return holds.error();
  located.holds = *holds;
  return located;
}

}  // namespace prefixed_replace
