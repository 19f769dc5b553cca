// Reading and replacing files on Windows. The guarantees are README.md's "Safety", in the terms
// of its "Windows"; the notes here are about how Windows (and wine, where the tests run) differ
// from POSIX.
//
// - Files are opened with full sharing (read, write and delete), so that other programs may use
//   them meanwhile, and so that a console interrupt can delete our temporary file.
// - Identity is the volume serial number and the file index (GetFileInformationByHandle), the
//   counterpart of device and inode. Every step after the read opens the name again and checks
//   that it still leads to the file that was read; the change check compares the size and the
//   last-write time too.
// - The commit is MoveFileExW with MOVEFILE_REPLACE_EXISTING: one rename in the file's own
//   folder. ReplaceFileW is not used: it is several steps, and a kill between them (seen under
//   wine 8) leaves no file under the name at all. MOVEFILE_WRITE_THROUGH only matters for a
//   move that has to copy (to another volume), which this one never is; it is passed all the
//   same, so that such a move would not return before the copy is on disk.
// - Durability on NTFS: FlushFileBuffers writes the temporary file's data before the rename,
//   so the rename can never reach the disk ahead of the content it names. The rename itself is
//   a journaled metadata change, done wholly or not at all after a power cut, but the journal
//   is written lazily. Windows offers no counterpart of POSIX's fsync on a folder; what takes
//   its place is a second FlushFileBuffers of the renamed file, through the handle kept open
//   across the rename: the file's name is among its changed metadata, and NTFS writes the
//   journal ahead of the metadata it records, the rename's entry with it. PendingFolderFlush
//   keeps the last renamed file for that, and flushes it before a commit on another volume or
//   in place, and before the program ends (one journal per volume, written in order, so the
//   last rename's flush covers those before it).
// - Security: a new file gets the security its folder hands down, not the original's, so the
//   original's owner, primary group and DACL (with its protection from inheritance) are given
//   to the temporary file before any byte is written to it. Where that cannot be done (an
//   owner other than the user, which needs a privilege to give; a DACL that cannot be read or
//   set), and for an encrypted file (a new one would not be), the file is overwritten in place
//   instead. The SACL (auditing, integrity label) cannot even be read without a privilege and
//   is not kept by the rename path.
// - Alternate data streams (a download's Zone.Identifier, say) belong to the file, not its
//   name, and a new file has none: a file that has any is overwritten in place, so that they
//   stay, as POSIX does for extended attributes. (Copying them would mean finding, copying and
//   flushing each stream of every such file, for what is mostly a download's mark.)
// - A rename replaces a read-only file under wine, which Windows refuses; the read-only
//   attribute is checked here so that such a file fails the same way on both.
// - A sharing violation (another program, often a virus scanner, holding the file for a moment)
//   is retried a few times with a short, growing wait before it counts as a failure.
// - Console interrupts (interrupts.hpp) remove the temporary file, and wait
//   while an overwrite in place or a commit is under way.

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
#include "platform/file_system.hpp"
#include "platform/temporary_name.hpp"
#include "platform/windows/interrupts.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {

const char* const path_separators = "\\/";

namespace {

constexpr const char* name_taken = "another file has taken the name since the file was read";
constexpr const char* changed_meanwhile = "another program changed the file since it was read";

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD largest_transfer = 1u << 30;  // one ReadFile/WriteFile call takes 32-bit sizes

std::wstring wide(const std::string& utf8) {
  const std::u16string converted = utf8_to_utf16(utf8);
  return {converted.begin(), converted.end()};
}

std::string narrow(const std::wstring& utf16) {
  return utf16_to_utf8({reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()});
}

void close_quietly(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

bool is_sharing_violation(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (which returns true on success) again while it fails with a sharing
// violation, waiting 10, 20, 40 ... ms, about 1.3 s in all.
template <typename Attempt>
bool retrying_sharing_violations(Attempt attempt) {
  DWORD wait = 10;
  for (int tries = 0;; ++tries) {
    if (attempt()) return true;
    if (tries == 7 || !is_sharing_violation(GetLastError())) return false;
    Sleep(wait);
    wait *= 2;
  }
}

Result<void> write_all(HANDLE handle, ByteView bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), largest_transfer));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return last_system_error("write");
    if (written == 0) return SystemError{"write", 0, "failed to write whole buffer"};
    bytes = bytes.subspan(written);
  }
  return {};
}

// ---- Identity and change ------------------------------------------------------------------

using FileInfo = BY_HANDLE_FILE_INFORMATION;

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Another program wrote, truncated or extended the file.
bool changed_since(const FileInfo& then, const FileInfo& now) {
  return then.nFileSizeHigh != now.nFileSizeHigh || then.nFileSizeLow != now.nFileSizeLow ||
         CompareFileTime(&then.ftLastWriteTime, &now.ftLastWriteTime) != 0;
}

// What the name holds now, if anything, when it is the file `original`. The name is opened for
// its attributes only (which no sharing mode refuses), and not through a link or junction
// planted there: that has an index of its own, so it counts as another file.
Result<std::optional<FileInfo>> name_holds(const std::wstring& name, const FileInfo& original,
                                           const char* operation) {
  HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::optional<FileInfo>();
    return last_system_error(operation);
  }
  FileInfo now{};
  const bool known = GetFileInformationByHandle(handle, &now) != 0;
  const SystemError failed = last_system_error(operation);
  CloseHandle(handle);
  if (!known) return failed;
  if (!same_file(now, original)) return SystemError{operation, 0, name_taken};
  return std::optional<FileInfo>(now);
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
// into one descriptor, freed with it).
struct Security {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;  // null: a NULL DACL, which grants everyone everything
  bool dacl_protected = false;

  Security() = default;
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  ~Security() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
};

// Reads the security of the open file. None (nullopt with no error) where the file system keeps
// none; false in `readable` where the file's DACL does not let it be read.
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
  enum Outcome { done, owner_refused, dacl_refused } outcome = done;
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
    if (is_refusal(given)) return SecurityCopy{SecurityCopy::owner_refused, given};
    if (given != ERROR_SUCCESS) return system_error("set owner", static_cast<int>(given));
  }
  const SECURITY_INFORMATION dacl = DACL_SECURITY_INFORMATION | (original.dacl_protected
                                                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD given = SetSecurityInfo(file, SE_FILE_OBJECT, dacl, nullptr, nullptr, original.dacl, nullptr);
  if (given == ERROR_ACCESS_DENIED || given == ERROR_PRIVILEGE_NOT_HELD) {
    return SecurityCopy{SecurityCopy::dacl_refused, given};
  }
  if (given != ERROR_SUCCESS) return system_error("set security", static_cast<int>(given));
  return SecurityCopy{};
}

}  // namespace

// ---- PendingFolderFlush ------------------------------------------------------------------
//
// The file renamed last, kept open to be flushed once more (see the notes at the top): flushing
// it covers every rename before it on its volume, so one flush per run of renames on a volume.
// A later rename on the same volume takes its place once it is done; a commit on another volume
// or in place flushes it first. A rename over that very file (a path named twice) flushes it
// too, and closes it: a handle open on a file makes Windows refuse a rename over it.

struct PendingFolderFlush::State {
  HANDLE renamed = INVALID_HANDLE_VALUE;
  FileInfo file{};  // its volume and index
  std::string folder_path;  // the renamed file's folder, for a report
  std::optional<std::string> failed_folder;

  // Reached with a file still pending only when the run is cut short by an exception.
  ~State() { (void)flush(); }

  // Before a commit: a rename over `renaming_over` (null for an overwrite in place).
  Result<void> before_commit(const FileInfo* renaming_over) {
    if (renamed == INVALID_HANDLE_VALUE) return {};
    if (renaming_over != nullptr && renaming_over->dwVolumeSerialNumber == file.dwVolumeSerialNumber &&
        !same_file(*renaming_over, file)) {
      return {};
    }
    return flush();
  }

  // After a rename of the file open as `handle`, whose identity is `info`: the one to flush now.
  void renamed_file(HANDLE& handle, const FileInfo& info, const std::string& path) {
    close_quietly(renamed);  // covered by the flush of this later one
    renamed = std::exchange(handle, INVALID_HANDLE_VALUE);
    file = info;
    const std::size_t separator = path.find_last_of(path_separators);
    folder_path = separator == std::string::npos ? "." : path.substr(0, separator == 0 ? 1 : separator);
  }

  Result<void> flush() {
    if (renamed == INVALID_HANDLE_VALUE) return {};
    const bool flushed = FlushFileBuffers(renamed) != 0;
    const DWORD failed = GetLastError();
    close_quietly(renamed);
    if (!flushed) {
      failed_folder = folder_path;
      return system_error("flush renamed file", static_cast<int>(failed));
    }
    return {};
  }
};

PendingFolderFlush::PendingFolderFlush() : state_(std::make_unique<State>()) {}
PendingFolderFlush::PendingFolderFlush(PendingFolderFlush&&) noexcept = default;
PendingFolderFlush& PendingFolderFlush::operator=(PendingFolderFlush&&) noexcept = default;
PendingFolderFlush::~PendingFolderFlush() = default;

Result<void> PendingFolderFlush::flush() { return state_->flush(); }

const std::optional<std::string>& PendingFolderFlush::failed_folder() const { return state_->failed_folder; }

// ---- InputFile -----------------------------------------------------------------------------

struct InputFile::State {
  HANDLE handle = INVALID_HANDLE_VALUE;
  FileInfo info{};
  bool regular = false;
  ~State() { close_quietly(handle); }
};

InputFile::InputFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::open(const std::string& path) {
  auto state = std::make_unique<State>();
  const std::wstring name = wide(path);
  const bool opened = retrying_sharing_violations([&] {
    state->handle = CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return state->handle != INVALID_HANDLE_VALUE;
  });
  if (!opened) return last_system_error("open");
  if (GetFileType(state->handle) == FILE_TYPE_DISK) {
    if (!GetFileInformationByHandle(state->handle, &state->info)) return last_system_error("stat");
    state->regular = (state->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  return InputFile(std::move(state));
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> space) {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(space.size(), largest_transfer));
  DWORD got = 0;
  if (!ReadFile(state_->handle, space.data(), chunk, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
    return system_error("read", static_cast<int>(error));
  }
  return static_cast<std::size_t>(got);
}

Result<void> InputFile::seek_to_start() {
  if (!SetFilePointerEx(state_->handle, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return last_system_error("seek");
  return {};
}

std::uint64_t InputFile::size_at_open() const {
  return (static_cast<std::uint64_t>(state_->info.nFileSizeHigh) << 32) | state_->info.nFileSizeLow;
}

bool InputFile::is_regular() const { return state_->regular; }

FileIdentity InputFile::identity() const {
  return {state_->info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(state_->info.nFileIndexHigh) << 32) | state_->info.nFileIndexLow};
}

// One temporary file at a time is published to the console handler, and each commit flushes its
// own: files are flushed one after another here.
std::size_t files_flushed_together() { return 1; }

void InputFile::close() { close_quietly(state_->handle); }

// ---- FileReplacement -----------------------------------------------------------------------

struct FileReplacement::State {
  FileInfo original{};  // as it was at the open for reading
  WriteBackFacts facts;
  WriteBackPlan plan{WriteBackMethod::rename_over, WriteBackReason::plain_file};
  std::wstring target;
  std::string path;  // as given, for reports
  HANDLE target_handle = INVALID_HANDLE_VALUE;  // the file itself, for an overwrite in place
  std::wstring temporary;                        // atomic only
  HANDLE temporary_handle = INVALID_HANDLE_VALUE;
  std::unique_ptr<std::uint8_t[]> gathered;      // for `write_gathered`, once it is needed

  ~State() {
    close_quietly(target_handle);
    discard_temporary();
  }

  void replan() { plan = plan_write_back(facts); }

  void discard_temporary() {
    if (temporary.empty()) return;
    close_quietly(temporary_handle);
    DeleteFileW(temporary.c_str());
    console_interrupts().withdraw_temporary();
    temporary.clear();
  }

  // Published before it exists, and created while interrupts are held, so that an interrupt
  // either comes first (and nothing is created) or finds the name published.
  Result<void> create_temporary() {
    ConsoleInterruptsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The name is cut between characters (temporary_name.hpp), so it converts back to valid
      // UTF-16 of at most 214 units, within any Windows file system's 255.
      temporary = wide(temporary_name_beside(narrow(target)));
      console_interrupts().publish_temporary(temporary);
      temporary_handle = CreateFileW(temporary.c_str(),
                                     GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                     share_all, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
      if (temporary_handle != INVALID_HANDLE_VALUE) return {};
      const DWORD failed = GetLastError();
      console_interrupts().withdraw_temporary();
      temporary.clear();
      if (failed != ERROR_FILE_EXISTS && failed != ERROR_ALREADY_EXISTS) {
        return system_error("create temporary file", static_cast<int>(failed));
      }
    }
    return system_error("create temporary file", ERROR_FILE_EXISTS);
  }

  // Right before an overwrite in place: the name still holds the file (or nothing: then only
  // the open handle leads to it, and it is written there), and nobody changed it.
  Result<void> check_before_overwrite() {
    Result<std::optional<FileInfo>> holds = name_holds(target, original, "check for changes");
    if (!holds.ok()) return holds.error();
    FileInfo now{};
    if (!GetFileInformationByHandle(target_handle, &now)) return last_system_error("check for changes");
    if (changed_since(original, now)) return SystemError{"check for changes", 0, changed_meanwhile};
    return {};
  }

  // Overwrites the open target with `content` (room first, then the bytes, then the length);
  // a failure once the overwrite has begun puts `old_content` back as far as it can. Interrupts
  // wait until it is complete, undone or refused.
  Result<void> overwrite(ByteView content, ByteView old_content) {
    if (plan.method == WriteBackMethod::write_through) {
      // A device or a pipe: written as it comes, and an interrupt may cut it.
      Result<void> written = write_all(target_handle, content);
      if (!written.ok()) return written;
      const HANDLE handle = std::exchange(target_handle, INVALID_HANDLE_VALUE);
      if (!CloseHandle(handle)) return last_system_error("close");
      return {};
    }
    ConsoleInterruptsHeld held;
    Result<void> checked = check_before_overwrite();
    if (!checked.ok()) return checked;
    const std::uint64_t old_size = (static_cast<std::uint64_t>(original.nFileSizeHigh) << 32) | original.nFileSizeLow;
    if (old_size < content.size()) {
      Result<void> reserved = set_size(content.size(), "reserve space");
      if (!reserved.ok()) {
        (void)set_size(old_size, "truncate");
        return reserved;
      }
    }
    Result<void> done = write_from_start(content);
    if (done.ok()) done = set_size(content.size(), "truncate");
    if (done.ok() && !FlushFileBuffers(target_handle)) done = last_system_error("flush");
    if (!done.ok()) {
      (void)write_from_start(old_content);
      (void)set_size(old_content.size(), "truncate");
      FlushFileBuffers(target_handle);
      return done;
    }
    close_quietly(target_handle);  // flushed: a failing close changes nothing on disk
    return {};
  }

  Result<void> set_size(std::uint64_t size, const char* operation) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(target_handle, end, nullptr, FILE_BEGIN) || !SetEndOfFile(target_handle)) {
      return last_system_error(operation);
    }
    return {};
  }

  Result<void> write_from_start(ByteView bytes) {
    const LARGE_INTEGER start{};
    if (!SetFilePointerEx(target_handle, start, nullptr, FILE_BEGIN)) return last_system_error("seek");
    return write_all(target_handle, bytes);
  }

  // Opens the target for writing (reading too, for the change check of a regular file): the
  // permission check, and the handle for an overwrite in place. Returns false when the name is
  // gone.
  Result<bool> open_target(DWORD access) {
    const bool opened = retrying_sharing_violations([&] {
      target_handle = CreateFileW(target.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      return target_handle != INVALID_HANDLE_VALUE;
    });
    if (!opened) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND && facts.regular) return false;
      return last_system_error("open");
    }
    return true;
  }

  // Gathers what a new file would lose, from the file that was read (open as `input`).
  Result<void> learn_what_a_new_file_would_lose(HANDLE input, Security& security) {
    Result<bool> streams = has_alternate_data_streams(input);
    if (!streams.ok()) return streams.error();
    facts.alternate_data_streams = *streams;
    Result<std::optional<bool>> readable = read_security(input, security);
    if (!readable.ok()) return readable.error();
    // A DACL that cannot be read cannot be copied; an encrypted file's copy would not be.
    if ((readable->has_value() && !**readable) || (original.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
      facts.security_copyable = false;
    }
    return {};
  }
};

FileReplacement::FileReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

Result<FileReplacement> FileReplacement::begin(const std::string& path, InputFile& input) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.original = input.state_->info;
  s.target = wide(path);
  s.path = path;
  s.facts.regular = input.state_->regular;
  s.replan();
  if (!s.facts.regular) {
    // A device or a pipe: nothing to rename over, so write it as it comes. It has no file index
    // to check it by.
    Result<bool> opened = s.open_target(GENERIC_WRITE);
    if (!opened.ok()) return opened.error();
    return FileReplacement(std::move(state));
  }

  // A symbolic link stays a link: the file it leads to is the one replaced, found from the
  // open handle.
  const DWORD attributes = GetFileAttributesW(s.target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    std::vector<wchar_t> resolved(32768);
    const DWORD length = GetFinalPathNameByHandleW(input.state_->handle, resolved.data(),
                                                   static_cast<DWORD>(resolved.size()), 0);
    if (length == 0 || length >= resolved.size()) return last_system_error("resolve symbolic link");
    s.target.assign(resolved.data(), length);
  }

  if ((s.original.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return system_error("open", ERROR_ACCESS_DENIED);
  }
  // Opening the file itself for writing is the permission check; it must be the file read.
  Result<bool> present = s.open_target(GENERIC_READ | GENERIC_WRITE);
  if (!present.ok()) return present.error();
  if (*present) {
    FileInfo now{};
    if (!GetFileInformationByHandle(s.target_handle, &now)) return last_system_error("stat");
    if (!same_file(now, s.original)) return SystemError{"open", 0, name_taken};
    s.facts.link_count = now.nNumberOfLinks;
  }
  Security security;
  Result<void> learnt = s.learn_what_a_new_file_would_lose(input.state_->handle, security);
  if (!learnt.ok()) return learnt.error();
  // A name that is gone is created again by the rename path, whatever the file was like.
  if (!*present) s.facts = WriteBackFacts{};
  s.replan();
  if (s.plan.method != WriteBackMethod::rename_over) return FileReplacement(std::move(state));

  Result<void> created = s.create_temporary();
  if (!created.ok()) {
    if (created.error().code != ERROR_ACCESS_DENIED || !*present) return created.error();
    s.facts.folder_refuses_temporary = true;
    s.replan();
    return FileReplacement(std::move(state));  // the folder refuses new files: in place
  }
  if (security.descriptor != nullptr) {
    Result<SecurityCopy> given = give_security(s.temporary_handle, security);
    if (!given.ok()) return given.error();
    if (given->outcome != SecurityCopy::done) {
      // A name that is gone has no file left to overwrite: the refusal is the failure.
      if (!*present) return system_error("set security", static_cast<int>(given->refusal));
      s.discard_temporary();
      if (given->outcome == SecurityCopy::owner_refused) s.facts.owner_restorable = false;
      if (given->outcome == SecurityCopy::dacl_refused) s.facts.security_copyable = false;
      s.replan();
      return FileReplacement(std::move(state));  // in place, keeping owner and DACL
    }
  }
  close_quietly(s.target_handle);  // a handle of ours on the target would block its replacement
  return FileReplacement(std::move(state));
}

WriteBackPlan FileReplacement::plan() const { return state_->plan; }

// The rename path streams; an overwrite in place takes the whole content at once, read into
// memory with the old (which an undo needs).
bool FileReplacement::takes_whole_content() const { return state_->temporary.empty(); }

// No clones here: every byte of the new content is written.
bool FileReplacement::copies_are_free() const { return false; }

Result<void> FileReplacement::write(ByteView bytes) { return write_all(state_->temporary_handle, bytes); }

// WriteFileGather takes only whole pages of a file opened without buffering, which the
// temporary file is not: the short pieces are copied together and written in one call
// instead, the long ones as they are, so that a batch of many pieces is a few calls.
Result<void> FileReplacement::write_gathered(std::span<const ByteView> pieces) {
  constexpr std::size_t capacity = 256 * 1024;
  constexpr std::size_t written_as_is = 64 * 1024;
  State& s = *state_;
  if (!s.gathered) s.gathered = uninitialized_bytes(capacity);
  std::size_t used = 0;
  const auto write_held = [&]() -> Result<void> {
    const std::size_t held = std::exchange(used, 0);
    if (held == 0) return {};
    return write_all(s.temporary_handle, {s.gathered.get(), held});
  };
  for (const ByteView piece : pieces) {
    if (piece.size() >= written_as_is || used + piece.size() > capacity) {
      Result<void> written = write_held();
      if (!written.ok()) return written;
    }
    if (piece.size() >= written_as_is) {
      Result<void> written = write_all(s.temporary_handle, piece);
      if (!written.ok()) return written;
      continue;
    }
    if (!piece.empty()) std::memcpy(s.gathered.get() + used, piece.data(), piece.size());
    used += piece.size();
  }
  return write_held();
}

Result<void> FileReplacement::copy(ByteView bytes, std::uint64_t) { return write(bytes); }

// The commit does every step itself, its flush included.
Result<void> FileReplacement::prepare_commit() { return {}; }

void flush_together(std::span<FileReplacement* const>) {}

void release_together(std::span<FileReplacement* const>) {}

namespace {

// The commit's steps; on failure the caller discards the temporary file.
Result<void> commit_steps(FileReplacement::State& s, PendingFolderFlush::State& folders) {
  if (!FlushFileBuffers(s.temporary_handle)) return last_system_error("flush");
  // The original's attributes (hidden, archive, ...) and its creation time. Only the attributes
  // this call can set: compression, encryption and the rest are not attributes one sets.
  constexpr DWORD settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE;
  FILE_BASIC_INFO basic{};
  basic.CreationTime.LowPart = s.original.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(s.original.ftCreationTime.dwHighDateTime);
  const DWORD kept = s.original.dwFileAttributes & settable;
  basic.FileAttributes = kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
  if (!SetFileInformationByHandle(s.temporary_handle, FileBasicInfo, &basic, sizeof basic)) {
    return last_system_error("set attributes");
  }
  FileInfo identity{};  // the temporary file's, which the rename keeps
  if (!GetFileInformationByHandle(s.temporary_handle, &identity)) return last_system_error("stat");
  Result<void> earlier = folders.before_commit(&s.original);
  if (!earlier.ok()) return earlier;

  // As late as possible, and with interrupts held, so that an interrupt finds the rename
  // either not begun or done: the name must hold the file that was read, unchanged.
  ConsoleInterruptsHeld held;
  Result<std::optional<FileInfo>> holds = name_holds(s.target, s.original, "check for changes");
  if (!holds.ok()) return holds.error();
  if (!*holds) {
    // Deleted meanwhile: created again, unless another file has appeared under the name.
    if (!MoveFileExW(s.temporary.c_str(), s.target.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD failed = GetLastError();
      if (failed == ERROR_ALREADY_EXISTS || failed == ERROR_FILE_EXISTS) return SystemError{"rename", 0, name_taken};
      return system_error("rename", static_cast<int>(failed));
    }
  } else {
    if (changed_since(s.original, **holds)) return SystemError{"check for changes", 0, changed_meanwhile};
    const bool renamed = retrying_sharing_violations([&] {
      return MoveFileExW(s.temporary.c_str(), s.target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (!renamed) return last_system_error("rename");
  }
  console_interrupts().withdraw_temporary();
  s.temporary.clear();
  // Flushed and renamed: from here on nothing is a failure of this file.
  folders.renamed_file(s.temporary_handle, identity, s.path);
  return {};
}

}  // namespace

Result<void> FileReplacement::commit(PendingFolderFlush& folders) {
  Result<void> done = commit_steps(*state_, *folders.state_);
  if (!done.ok()) state_->discard_temporary();
  return done;
}

Result<void> FileReplacement::write_whole(ByteView content, ByteView original, PendingFolderFlush& folders) {
  Result<void> earlier = folders.state_->before_commit(nullptr);
  if (!earlier.ok()) return earlier;
  return state_->overwrite(content, original);
}

}  // namespace prefixed_replace
