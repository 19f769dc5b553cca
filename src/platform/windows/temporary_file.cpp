#include "platform/windows/temporary_file.hpp"

#include <utility>

#include "platform/console.hpp"
#include "platform/temporary_name.hpp"
#include "platform/windows/interrupts.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(const std::string& utf8) {
  const std::u16string converted = utf8_to_utf16(utf8);
  return {converted.begin(), converted.end()};
}


bool is_sharing_violation(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool retrying_sharing_violations(const std::function<bool()>& attempt) {
  DWORD wait = 10;
  for (int tries = 0;; ++tries) {
    if (attempt()) return true;
    if (tries == 7 || !is_sharing_violation(GetLastError())) return false;
    Sleep(wait);
    wait *= 2;
  }
}

std::wstring path_of_entry(const HeldEntry& entry) {
  std::string path = entry.folder_path;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  return wide(path + entry.name);
}

Result<std::unique_ptr<OsTemporaryFile>> OsTemporaryFile::create(const std::string& folder,
                                                                 const std::string& target_name, TemporaryUse use) {
  const bool scratch = use == TemporaryUse::scratch;
  // Published before it exists, and created while interrupts are held (see the header).
  InterruptsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name is cut between characters (temporary_name.hpp), so it converts back to valid
    // UTF-16 of at most 214 units, within any Windows file system's 255.
    std::wstring path = wide(temporary_name_beside(folder + target_name));
    const int slot = scratch ? -1 : console_interrupts().publish_temporary(path);
    const DWORD access = GENERIC_READ | GENERIC_WRITE | (scratch ? 0 : READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    const DWORD flags = scratch ? FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE
                                : FILE_ATTRIBUTE_HIDDEN;
    const HANDLE handle = CreateFileW(path.c_str(), access, share_all, nullptr, CREATE_NEW, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<OsTemporaryFile>(new OsTemporaryFile(std::move(path), handle, slot));
    }
    const DWORD failed = GetLastError();
    console_interrupts().withdraw_temporary(slot);
    if (failed != ERROR_FILE_EXISTS && failed != ERROR_ALREADY_EXISTS) {
      return system_error("create temporary file", static_cast<int>(failed));
    }
  }
  return system_error("create temporary file", ERROR_FILE_EXISTS);
}

OsTemporaryFile::~OsTemporaryFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  if (committed_) return;
  // A scratch file went with its handle.
  if (published_slot_ >= 0) {
    DeleteFileW(path_.c_str());
    console_interrupts().withdraw_temporary(published_slot_);
  }
}

Result<void> OsTemporaryFile::flush() {
  if (!FlushFileBuffers(handle_)) return last_system_error("flush");
  return {};
}

// MoveFileExW: one rename in the file's own folder. ReplaceFileW is not used: it is several
// steps, and a kill between them (seen under wine 8) leaves no file under the name at all.
// MOVEFILE_WRITE_THROUGH only matters for a move that has to copy (to another volume), which
// this one never is; it is passed all the same, so that such a move would not return before the
// copy is on disk.
Result<void> OsTemporaryFile::move_to(const HeldEntry& entry, bool replacing) {
  const std::wstring target = path_of_entry(entry);
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacing ? MOVEFILE_REPLACE_EXISTING : 0);
  const bool moved = replacing ? retrying_sharing_violations([&] {
    return MoveFileExW(path_.c_str(), target.c_str(), flags) != 0;
  })
                               : MoveFileExW(path_.c_str(), target.c_str(), flags) != 0;
  if (!moved) return last_system_error("rename");
  console_interrupts().withdraw_temporary(std::exchange(published_slot_, -1));
  committed_ = true;
  return {};
}

Result<void> OsTemporaryFile::rename_over(const HeldEntry& entry) { return move_to(entry, true); }

Result<void> OsTemporaryFile::link_as_new(const HeldEntry& entry) { return move_to(entry, false); }

OsHandle OsTemporaryFile::release_handle() {
  return reinterpret_cast<OsHandle>(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

}  // namespace prefixed_replace
