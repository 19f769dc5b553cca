// The write-back's primitives on Windows (file_primitives.hpp). The guarantees are README.md's
// "Safety", in the terms of its "Windows"; the notes here are about how Windows (and wine, where
// the tests run) differ from Linux.
//
// - Files are opened with full sharing (read, write and delete), so that other programs may use
//   them meanwhile, and so that a console interrupt can delete a temporary file.
// - Identity is the volume serial number and the file index (GetFileInformationByHandle), the
//   counterpart of device and inode; the change check's times are LastWriteTime and ChangeTime
//   (FILE_BASIC_INFO), the counterparts of mtime and ctime.
// - A held folder is a folder handle (held_folder.hpp): after the first open, every name is
//   reached through it (NtCreateFile with a root directory, a rename with one), never by path,
//   so a folder moved or put at the path meanwhile is never written into. The folder that holds
//   the file read is always found from the open file and proved to hold it, a link named on the
//   command line or not: wine shows a symbolic link to a file as the file itself, so the name
//   alone never tells (the link then stays a link, and its target is rewritten in its folder).
//   A device ("NUL", "\\.\pipe\p") has no folder and goes by its path.
// - Durability on NTFS: FlushFileBuffers writes the temporary file's data before the rename,
//   so the rename can never reach the disk ahead of the content it names. The rename itself is
//   a journaled metadata change, done wholly or not at all after a power cut, but the journal
//   is written lazily. Windows offers no counterpart of Linux's fsync on a folder; what takes
//   its place is a second FlushFileBuffers of the renamed file, through the handle kept open
//   across the rename (`flush_target`): the file's name is among its changed metadata, and NTFS
//   writes the journal ahead of the metadata it records, the rename's entry with it. One
//   journal per volume, written in order, so the last rename's flush covers those before it; a
//   handle open on a file makes Windows refuse a rename over it, so a rename over that very
//   file (a path named twice) flushes it first.
// - Security: a new file gets the security its folder hands down, not the original's, so the
//   original's owner, primary group and DACL (with its protection from inheritance) are given
//   to the temporary file before any byte is written to it. Where that cannot be done (an
//   owner other than the user, which needs a privilege to give; a DACL that cannot be read or
//   set), and for an encrypted file (a new one would not be), the file is overwritten in place
//   instead. The SACL (auditing, integrity label) cannot even be read without a privilege and
//   is not kept by the rename path.
// - Alternate data streams (a download's Zone.Identifier, say) belong to the file, not its
//   name, and a new file has none: a file that has any is overwritten in place, so that they
//   stay, as Linux does for extended attributes.
// - A rename replaces a read-only file under wine, which Windows refuses; the read-only
//   attribute is checked here so that such a file fails the same way on both.
// - No call starts a write-back without waiting for it, and no file system here clones: the
//   flush writes it all, and every byte of the new content is written.

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uninitialized_bytes.hpp"
#include "platform/console.hpp"
#include "platform/file_primitives.hpp"
#include "platform/temporary_name.hpp"
#include "platform/windows/descriptor_io.hpp"
#include "platform/windows/held_folder.hpp"
#include "platform/windows/interrupts.hpp"
#include "platform/windows/temporary_file.hpp"
#include "platform/write_back_failure.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {

const char* const path_separators = "\\/";

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD largest_transfer = 1u << 30;  // one ReadFile/WriteFile call takes 32-bit sizes

HANDLE handle_of(OsHandle handle) { return reinterpret_cast<HANDLE>(handle); }
OsHandle os_handle(HANDLE handle) { return reinterpret_cast<OsHandle>(handle); }

std::wstring wide(const std::string& utf8) {
  const std::u16string converted = utf8_to_utf16(utf8);
  return {converted.begin(), converted.end()};
}

std::string narrow(const std::wstring& utf16) {
  return utf16_to_utf8({reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()});
}

FileStamp stamp_of(const EntryInfo& info) {
  FileStamp stamp;
  stamp.identity = {info.volume_serial, info.file_index};
  stamp.regular = !info.is_directory();
  stamp.size = info.size;
  stamp.allocated = stamp.size;  // holes are not left on Windows: dense writing
  stamp.link_count = info.links;
  stamp.modified = static_cast<std::uint64_t>(info.last_write_time);
  stamp.changed = static_cast<std::uint64_t>(info.change_time);
  return stamp;
}

Result<FileStamp> stamp_of(HANDLE handle, const char* operation) {
  Result<EntryInfo> info = entry_info(handle);
  if (!info.ok()) return system_error(operation, info.error().code);
  return stamp_of(*info);
}

// The folder of `path` as the user named it, for reports: "C:\a\b.bin" -> "C:\a",
// "\b.bin" -> "\", a bare name -> "" (the current folder).
std::string folder_named_in(const std::string& path) {
  const std::size_t separator = path.find_last_of(path_separators);
  if (separator == std::string::npos) return {};
  return path.substr(0, separator == 0 ? 1 : separator);
}

// A path from GetFinalPathNameByHandleW as a user writes it: "\\?\C:\a" -> "C:\a",
// "\\?\UNC\srv\share" -> "\\srv\share"; any other form as it is.
std::wstring as_user_path(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

// Opens `name` of `folder`, again while another program holds it for a moment.
Result<OwnedHandle> open_in_folder(const OwnedHandle& folder, const std::wstring& name, DWORD access,
                                   bool sequential) {
  Result<OwnedHandle> opened = SystemError{};
  (void)retrying_sharing_violations([&] {
    opened = open_entry(folder, name, access, Follow::links, sequential);
    if (!opened.ok()) SetLastError(static_cast<DWORD>(opened.error().code));
    return opened.ok();
  });
  return opened;
}

// A device has no folder: opened by its path, which `entry.name` holds whole.
Result<OwnedHandle> open_device(const HeldEntry& entry, DWORD access, DWORD flags) {
  const std::wstring path = wide(entry.name);
  HANDLE handle = INVALID_HANDLE_VALUE;
  const bool opened = retrying_sharing_violations([&] {
    handle = CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
    return handle != INVALID_HANDLE_VALUE;
  });
  if (!opened) return last_system_error("open");
  return OwnedHandle(handle);
}

// ---- What a new file would lose ------------------------------------------------------------

// Whether the open file has named streams besides its data. A file system without named
// streams (FAT, exFAT, wine's) refuses the query; it has none to lose.
Result<bool> has_alternate_data_streams(HANDLE file) {
  std::vector<LONGLONG> buffer(8192);  // 64 KiB, aligned for FILE_STREAM_INFO
  const auto size = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
  if (!GetFileInformationByHandleEx(file, FileStreamInfo, buffer.data(), size)) {
    const DWORD error = GetLastError();
    // More streams than 64 KiB of names: one at least is not the data.
    if (error == ERROR_MORE_DATA) return true;
    if (error == ERROR_HANDLE_EOF || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_PARAMETER) {
      return false;
    }
    return system_error("list streams", static_cast<int>(error));
  }
  const auto* entry = reinterpret_cast<const unsigned char*>(buffer.data());
  for (;;) {
    const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(entry);
    const std::wstring_view name(stream->StreamName, stream->StreamNameLength / sizeof(WCHAR));
    if (name != L"::$DATA") return true;
    if (stream->NextEntryOffset == 0) return false;
    entry += stream->NextEntryOffset;
  }
}

// The original's owner, primary group and DACL, as GetSecurityInfo hands them out (pointers
// into one descriptor, freed with it), and the attributes and creation time a new file is given.
struct Security final : OriginalProtection {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;  // null: a NULL DACL, which grants everyone everything
  bool dacl_protected = false;
  DWORD attributes = 0;
  FILETIME created{};

  Security() = default;
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  ~Security() override {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
};

// Reads the security of the open file. None (nullopt with no error) where the file system keeps
// none; false where the file's DACL does not let it be read.
Result<std::optional<bool>> read_security(HANDLE file, Security& security) {
  const DWORD read = GetSecurityInfo(file, SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                         DACL_SECURITY_INFORMATION,
                                     &security.owner, &security.group, &security.dacl, nullptr,
                                     &security.descriptor);
  if (read == ERROR_NOT_SUPPORTED || read == ERROR_INVALID_FUNCTION) return std::optional<bool>();
  if (read == ERROR_ACCESS_DENIED) return std::optional<bool>(false);
  if (read != ERROR_SUCCESS) return system_error("read security", static_cast<int>(read));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(security.descriptor, &control, &revision)) {
    return last_system_error("read security");
  }
  security.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
  return std::optional<bool>(true);
}

bool is_refusal(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD || error == ERROR_INVALID_OWNER ||
         error == ERROR_INVALID_PRIMARY_GROUP;
}

// What became of giving a new file the original's security, and the system's code of a refusal.
struct SecurityCopy {
  ProtectionGiven outcome = ProtectionGiven::done;
  DWORD refusal = ERROR_SUCCESS;
};

// Gives the new file open as `file` the original's owner and group (only where they differ from
// those it got: giving another owner needs a privilege) and then its DACL, protected from
// inheritance where the original's was. The handle's access was granted at its creation, so
// the new DACL cannot take away what the next call needs.
Result<SecurityCopy> give_security(HANDLE file, const Security& original) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PSECURITY_DESCRIPTOR own = nullptr;
  const DWORD read = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                     &owner, &group, nullptr, nullptr, &own);
  if (read != ERROR_SUCCESS) return system_error("read security", static_cast<int>(read));
  SECURITY_INFORMATION what = 0;
  if (original.owner != nullptr && (owner == nullptr || !EqualSid(owner, original.owner))) {
    what |= OWNER_SECURITY_INFORMATION;
  }
  if (original.group != nullptr && (group == nullptr || !EqualSid(group, original.group))) {
    what |= GROUP_SECURITY_INFORMATION;
  }
  LocalFree(own);
  if (what != 0) {
    const DWORD given = SetSecurityInfo(file, SE_FILE_OBJECT, what, original.owner, original.group, nullptr, nullptr);
    if (is_refusal(given)) return SecurityCopy{ProtectionGiven::owner_refused, given};
    if (given != ERROR_SUCCESS) return system_error("set owner", static_cast<int>(given));
  }
  const SECURITY_INFORMATION dacl = DACL_SECURITY_INFORMATION | (original.dacl_protected
                                                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD given = SetSecurityInfo(file, SE_FILE_OBJECT, dacl, nullptr, nullptr, original.dacl, nullptr);
  if (given == ERROR_ACCESS_DENIED || given == ERROR_PRIVILEGE_NOT_HELD) {
    return SecurityCopy{ProtectionGiven::security_refused, given};
  }
  if (given != ERROR_SUCCESS) return system_error("set security", static_cast<int>(given));
  return SecurityCopy{};
}

Result<void> set_size(HANDLE file, std::uint64_t size, const char* operation) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return last_system_error(operation);
  return {};
}

// Flushes one handle, on a thread of its own.
struct FlushJob {
  HANDLE file;
  int error = 0;
};

DWORD WINAPI flush_on_thread(void* job) {
  auto* flush = static_cast<FlushJob*>(job);
  flush->error = FlushFileBuffers(flush->file) ? 0 : static_cast<int>(GetLastError());
  return 0;
}

class WindowsPrimitives final : public FilePrimitives {
 public:
  Result<OpenedInput> open_for_reading(const std::string& path) override {
    Result<PathInFolder> where = split_full_path(wide(path));
    if (!where.ok()) return where.error();
    OpenedInput input;
    input.stamp.regular = false;
    if (where->device) {
      input.entry.name = path;
      Result<OwnedHandle> device = open_device(input.entry, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
      if (!device.ok()) return device.error();
      input.handle = os_handle(device->release());
      return input;
    }
    Result<OwnedHandle> folder = hold_folder(where->folder);
    if (!folder.ok()) {
      // As an open by path says it: the folder on the way is not there (or is no folder).
      const int code = folder.error().code;
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_DIRECTORY) return system_error("open", ERROR_PATH_NOT_FOUND);
      return folder.error();
    }
    Result<OwnedHandle> file = open_in_folder(*folder, where->name, GENERIC_READ, true);
    if (!file.ok()) return file.error();
    input.entry.folder_path = folder_named_in(path);
    if (GetFileType(file->get()) != FILE_TYPE_DISK) {
      // A device in a folder (under wine, a Linux device node): no identity, written by name.
      input.entry.name = narrow(where->name);
      input.entry.folder = os_handle(folder->release());
      input.handle = os_handle(file->release());
      return input;
    }
    Result<FileStamp> stamp = stamp_of(file->get(), "stat");
    if (!stamp.ok()) return stamp.error();
    input.stamp = *stamp;
    // The folder that holds the file read, found from the open file and proved to hold it: the
    // one named, or a link's target's. A name not there, or holding another file, by then is
    // never a reason to create one.
    Result<LocatedFile> found = locate_open_file(file->get());
    if (!found.ok()) return system_error("find the file's folder", found.error().code);
    if (found->holds == NameHolds::nothing) return failure("find the file's folder", WriteBackFailure::name_gone);
    if (found->holds == NameHolds::another_file) {
      return failure("find the file's folder", WriteBackFailure::name_taken);
    }
    Result<EntryInfo> named = entry_info(folder->get());
    Result<EntryInfo> holding = entry_info(found->folder.get());
    if (!named.ok() || !holding.ok() || !named->same_file(*holding)) {
      input.entry.folder_path = narrow(as_user_path(found->folder_path));
    }
    input.entry.folder = os_handle(found->folder.release());
    input.entry.name = narrow(found->name);
    input.handle = os_handle(file->release());
    return input;
  }

  Result<std::size_t> read(OsHandle file, std::span<std::uint8_t> space) override {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(space.size(), largest_transfer));
    DWORD got = 0;
    if (!ReadFile(handle_of(file), space.data(), chunk, &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
      return system_error("read", static_cast<int>(error));
    }
    return static_cast<std::size_t>(got);
  }

  Result<void> seek_to_start(OsHandle file) override {
    if (!SetFilePointerEx(handle_of(file), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return last_system_error("seek");
    return {};
  }

  // The name is opened for its attributes only (which no sharing mode refuses), and not through
  // a link or junction planted there: that has an index of its own, so it counts as another file.
  Result<std::optional<FileStamp>> stat_entry(const HeldEntry& entry, const char* operation) override {
    if (entry.folder == no_handle) {
      Result<OwnedHandle> device = open_device(entry, FILE_READ_ATTRIBUTES, 0);
      if (!device.ok()) return system_error(operation, device.error().code);
      Result<FileStamp> stamp = stamp_of(device->get(), operation);
      if (!stamp.ok()) return stamp.error();
      return std::optional<FileStamp>(*stamp);
    }
    const BorrowedHandle folder(reinterpret_cast<void*>(entry.folder));
    Result<std::optional<EntryInfo>> now = entry_info(folder.get(), wide(entry.name));
    if (!now.ok()) return system_error(operation, now.error().code);
    if (!*now) return std::optional<FileStamp>();
    return std::optional<FileStamp>(stamp_of(**now));
  }

  Result<FileStamp> stat(OsHandle file) override { return stamp_of(handle_of(file), "stat"); }

  Result<std::optional<OsHandle>> open_for_writing(const HeldEntry& entry, const FileStamp& original) override {
    const DWORD access = original.regular ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    Result<OwnedHandle> opened = SystemError{};
    if (entry.folder == no_handle) {
      opened = open_device(entry, access, FILE_ATTRIBUTE_NORMAL);
    } else {
      const BorrowedHandle folder(reinterpret_cast<void*>(entry.folder));
      opened = open_in_folder(folder.get(), wide(entry.name), access, false);
    }
    if (!opened.ok()) {
      if (opened.error().code == ERROR_FILE_NOT_FOUND && original.regular) return std::optional<OsHandle>();
      return opened.error();
    }
    const HANDLE handle = opened->release();
    if (original.regular) {
      // Windows refuses to rename over a read-only file and wine does not: refused here on both.
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        CloseHandle(handle);
        return system_error("open", ERROR_ACCESS_DENIED);
      }
    }
    return std::optional<OsHandle>(os_handle(handle));
  }

  Result<std::unique_ptr<OriginalProtection>> learn_protection(OsHandle input, OsHandle, const HeldEntry&,
                                                               WriteBackFacts& facts) override {
    const HANDLE file = handle_of(input);
    auto security = std::make_unique<Security>();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return last_system_error("stat");
    security->attributes = info.dwFileAttributes;
    security->created = info.ftCreationTime;
    Result<bool> streams = has_alternate_data_streams(file);
    if (!streams.ok()) return streams.error();
    facts.alternate_data_streams = *streams;
    Result<std::optional<bool>> readable = read_security(file, *security);
    if (!readable.ok()) return readable.error();
    // A DACL that cannot be read cannot be copied; an encrypted file's copy would not be.
    if ((readable->has_value() && !**readable) || (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
      facts.security_copyable = false;
    }
    return std::unique_ptr<OriginalProtection>(std::move(security));
  }

  Result<std::unique_ptr<TemporaryFile>> create_temporary(const HeldEntry& beside, TemporaryUse use) override {
    if (use == TemporaryUse::scratch) {
      // The system's folder for temporary files, so that the file's own volume needs room only
      // for growth; the file's own folder where that cannot take one.
      wchar_t folder[MAX_PATH + 1];
      const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
      if (length > 0 && length <= MAX_PATH) {
        Result<std::unique_ptr<OsTemporaryFile>> created =
            OsTemporaryFile::create_scratch(narrow(std::wstring(folder, length)), beside.name);
        if (created.ok()) return std::unique_ptr<TemporaryFile>(std::move(*created));
      }
    }
    Result<std::unique_ptr<OsTemporaryFile>> created = OsTemporaryFile::create_beside(beside.folder, beside.name, use);
    if (!created.ok()) return created.error();
    return std::unique_ptr<TemporaryFile>(std::move(*created));
  }

  Result<ProtectionGiven> protect_from_start(TemporaryFile& file, const OriginalProtection& original,
                                             bool refusal_is_failure) override {
    const auto& security = static_cast<const Security&>(original);
    if (security.descriptor == nullptr) return ProtectionGiven::done;
    Result<SecurityCopy> given = give_security(handle_of(file.handle()), security);
    if (!given.ok()) return given.error();
    if (given->outcome != ProtectionGiven::done && refusal_is_failure) {
      return system_error("set security", static_cast<int>(given->refusal));
    }
    return given->outcome;
  }

  // The original's attributes (hidden, archive, ...) and its creation time. Only the attributes
  // this call can set: compression, encryption and the rest are not attributes one sets.
  Result<void> protect_before_flush(TemporaryFile& file, const OriginalProtection& original) override {
    const auto& security = static_cast<const Security&>(original);
    constexpr DWORD settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE;
    FILE_BASIC_INFO basic{};
    basic.CreationTime.LowPart = security.created.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(security.created.dwHighDateTime);
    const DWORD kept = security.attributes & settable;
    basic.FileAttributes = kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
    if (!SetFileInformationByHandle(handle_of(file.handle()), FileBasicInfo, &basic, sizeof basic)) {
      return last_system_error("set attributes");
    }
    return {};
  }

  Result<std::size_t> read_at(OsHandle file, std::span<std::uint8_t> space, std::uint64_t offset) override {
    return prefixed_replace::read_at(handle_of(file), space, offset);
  }

  // WriteFileGather takes only whole pages of a file opened without buffering, which these are
  // not: the short pieces are copied together and written in one call instead, the long ones
  // as they are, so that a batch of many pieces is a few calls.
  Result<void> write_at(OsHandle file, std::span<const ByteView> pieces, std::uint64_t offset) override {
    constexpr std::size_t capacity = 256 * 1024;
    constexpr std::size_t written_as_is = 64 * 1024;
    const HANDLE handle = handle_of(file);
    if (pieces.size() == 1) return write_all_at(handle, pieces[0], offset);
    if (!gathered_) gathered_ = uninitialized_bytes(capacity);
    std::size_t used = 0;
    const auto write_held = [&]() -> Result<void> {
      const std::size_t held = std::exchange(used, 0);
      if (held == 0) return {};
      Result<void> written = write_all_at(handle, {gathered_.get(), held}, offset);
      offset += held;
      return written;
    };
    for (const ByteView piece : pieces) {
      if (piece.size() >= written_as_is || used + piece.size() > capacity) {
        Result<void> written = write_held();
        if (!written.ok()) return written;
      }
      if (piece.size() >= written_as_is) {
        Result<void> written = write_all_at(handle, piece, offset);
        if (!written.ok()) return written;
        offset += piece.size();
        continue;
      }
      if (!piece.empty()) std::memcpy(gathered_.get() + used, piece.data(), piece.size());
      used += piece.size();
    }
    return write_held();
  }

  Result<void> write_through(OsHandle file, ByteView bytes) override {
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), largest_transfer));
      DWORD written = 0;
      if (!WriteFile(handle_of(file), bytes.data(), chunk, &written, nullptr)) return last_system_error("write");
      if (written == 0) return SystemError{"write", 0, "failed to write whole buffer"};
      bytes = bytes.subspan(written);
    }
    return {};
  }

  // The file's new end: NTFS allocates up to it, so that writing below it cannot run out of room.
  Result<void> reserve(OsHandle file, std::uint64_t offset, std::uint64_t length) override {
    return set_size(handle_of(file), offset + length, "reserve space");
  }

  Result<void> truncate(OsHandle file, std::uint64_t size) override {
    return set_size(handle_of(file), size, "truncate");
  }

  // The stamps here say every file is allocated whole (no holes), so nothing asks for one; a
  // hole would need the file marked sparse first, which would change it for every reader.
  Result<void> punch_hole(OsHandle, std::uint64_t, std::uint64_t) override {
    return system_error("punch hole", ERROR_NOT_SUPPORTED);
  }

  void start_write_back(OsHandle, std::uint64_t, std::uint64_t) override {}

  bool clone(OsHandle, OsHandle) override { return false; }

  Result<void> flush(OsHandle file) override {
    if (!FlushFileBuffers(handle_of(file))) return last_system_error("flush");
    return {};
  }

  // Each flush but the first on a thread of its own, the first on the calling thread: a flush
  // mostly waits for the disk, which takes many writes in flight about as fast as one. A thread
  // that cannot be started leaves its flush to the calling thread. 64 KiB of stack reserved is
  // plenty for a flush, and Windows commits only the pages it touches; wine gives every thread
  // about 1 MiB resident of its own whatever is asked (63 idle threads: 68 MiB against 7 MiB),
  // which fewer threads would save only by flushing fewer files at once.
  void flush_many(std::span<const OsHandle> files, std::span<int> errors) override {
    std::vector<FlushJob> jobs;
    jobs.reserve(files.size());
    for (const OsHandle file : files) jobs.push_back({handle_of(file)});
    std::vector<HANDLE> threads;
    std::vector<std::size_t> by_caller;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
      const HANDLE thread = CreateThread(nullptr, 64 * 1024, flush_on_thread, &jobs[i],
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
      if (thread == nullptr) {
        by_caller.push_back(i);
      } else {
        threads.push_back(thread);
      }
    }
    if (!jobs.empty()) flush_on_thread(&jobs[0]);
    for (const std::size_t i : by_caller) flush_on_thread(&jobs[i]);
    // At most 64 handles a wait: the largest group flushed together is 64 files, one flushed here.
    for (std::size_t from = 0; from < threads.size(); from += MAXIMUM_WAIT_OBJECTS) {
      const auto count = static_cast<DWORD>(std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, threads.size() - from));
      WaitForMultipleObjects(count, threads.data() + from, TRUE, INFINITE);
    }
    for (const HANDLE thread : threads) CloseHandle(thread);
    for (std::size_t i = 0; i < jobs.size(); ++i) errors[i] = jobs[i].error;
  }

  Result<void> close_checked(OsHandle file) override {
    if (!CloseHandle(handle_of(file))) return last_system_error("close");
    return {};
  }

  void close_many(std::span<const OsHandle> files) override {
    for (const OsHandle file : files) CloseHandle(handle_of(file));
  }

  Result<FlushTarget> flush_target(const HeldEntry& entry, TemporaryFile& file) override {
    Result<FileStamp> renamed = stamp_of(handle_of(file.handle()), "stat");
    if (!renamed.ok()) return renamed.error();
    FlushTarget target;
    target.handle = file.handle();
    target.scope = {renamed->identity.device, 0};
    target.holds = renamed->identity;
    target.is_folder = false;
    target.folder_path = entry.folder_path.empty() ? "." : entry.folder_path;
    return target;
  }

  Result<void> flush_renames(const FlushTarget& target) override {
    if (!FlushFileBuffers(handle_of(target.handle))) return last_system_error("flush renamed file");
    return {};
  }

  void hold_termination() override { holds_.push_back(std::make_unique<InterruptsHeld>()); }

  void release_termination() override { holds_.pop_back(); }

  Refusal classify(const SystemError& error) const override {
    switch (static_cast<DWORD>(error.code)) {
      case ERROR_ACCESS_DENIED: return Refusal::not_allowed;
      case ERROR_ALREADY_EXISTS:
      case ERROR_FILE_EXISTS: return Refusal::name_exists;
      default: return Refusal::other;
    }
  }

  bool rename_needs_file_closed() const override { return true; }

 private:
  std::unique_ptr<std::uint8_t[]> gathered_;  // for `write_at` of many pieces, once needed
  std::vector<std::unique_ptr<InterruptsHeld>> holds_;
};

}  // namespace

FilePrimitives& system_file_primitives() {
  static WindowsPrimitives primitives;
  return primitives;
}

// Each temporary file waiting for its commit holds two handles and a published name.
std::size_t files_flushed_together() { return most_files_flushed_together; }

}  // namespace prefixed_replace
