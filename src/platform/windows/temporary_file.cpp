#include "platform/windows/temporary_file.hpp"

#include <utility>

#include "platform/temporary_name.hpp"
#include "platform/windows/held_folder.hpp"
#include "platform/console.hpp"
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

bool retrying_sharing_violations(const std::function<bool()>& attempt, bool access_denied_too) {
  DWORD wait = 10;
  for (int tries = 0;; ++tries) {
    if (attempt()) return true;
    const DWORD error = GetLastError();
    if (tries == 7 || !(is_sharing_violation(error) || (access_denied_too && error == ERROR_ACCESS_DENIED))) {
      SetLastError(error);
      return false;
    }
    Sleep(wait);
    wait *= 2;
    SetLastError(error);
  }
}

Result<std::unique_ptr<OsTemporaryFile>> OsTemporaryFile::create_beside(OsHandle folder,
                                                                        const std::string& target_name,
                                                                        TemporaryUse use) {
  const BorrowedHandle held(reinterpret_cast<void*>(folder));
  // DELETE: the rename and the deletion mark go by the handle.
  const DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE |
                       (use == TemporaryUse::to_rename ? READ_CONTROL | WRITE_DAC | WRITE_OWNER : 0);
  // Created while interrupts are held, and marked before they are released: an interrupt finds
  // either no file or one that goes with the process.
  InterruptsHeld interrupts;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name is cut between characters (temporary_name.hpp), so it converts back to valid
    // UTF-16 of at most 214 units, within any Windows file system's 255.
    const std::wstring name = wide(temporary_name_beside(target_name));
    Result<OwnedHandle> created = create_entry(held.get(), name, access, FILE_ATTRIBUTE_HIDDEN);
    if (!created.ok()) {
      const int failed = created.error().code;
      if (failed == ERROR_FILE_EXISTS || failed == ERROR_ALREADY_EXISTS) continue;
      return system_error("create temporary file", failed);
    }
    // With DELETE granted at the creation, the mark is refused only where the file system has
    // none: the file is then left, hidden, and the error says why.
    Result<void> marked = delete_when_closed(created->get(), true);
    if (!marked.ok()) return system_error("create temporary file", marked.error().code);
    return std::unique_ptr<OsTemporaryFile>(new OsTemporaryFile(created->release()));
  }
  return system_error("create temporary file", ERROR_FILE_EXISTS);
}

Result<std::unique_ptr<OsTemporaryFile>> OsTemporaryFile::create_scratch(const std::string& folder,
                                                                         const std::string& target_name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring path = wide(temporary_name_beside(folder + target_name));
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::unique_ptr<OsTemporaryFile>(new OsTemporaryFile(handle));
    const DWORD failed = GetLastError();
    if (failed != ERROR_FILE_EXISTS && failed != ERROR_ALREADY_EXISTS) {
      return system_error("create temporary file", static_cast<int>(failed));
    }
  }
  return system_error("create temporary file", ERROR_FILE_EXISTS);
}

// Every file not given its name is marked (or opened to be deleted on close): closing it
// removes it.
OsTemporaryFile::~OsTemporaryFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

Result<void> OsTemporaryFile::flush() {
  if (!FlushFileBuffers(handle_)) return last_system_error("flush");
  return {};
}

// One rename by handle, into the held folder (held_folder.hpp): never by path, so a folder
// moved or put at the path meanwhile is never written into. ReplaceFileW is not used: it is
// several steps, and a kill between them (seen under wine 8) leaves no file under the name at
// all. The deletion mark is taken back for the rename alone: a marked file cannot be renamed.
Result<void> OsTemporaryFile::move_to(const HeldEntry& entry, bool replacing) {
  Result<void> kept = delete_when_closed(handle_, false);
  if (!kept.ok()) return kept;
  const BorrowedHandle folder(reinterpret_cast<void*>(entry.folder));
  const std::wstring name = wide(entry.name);
  Result<void> moved = SystemError{};
  // A file open elsewhere (a scanner's look at the original) refuses to be replaced for a moment.
  (void)retrying_sharing_violations(
      [&] {
        moved = rename_entry(handle_, folder.get(), name, replacing ? Replace::existing : Replace::never);
        if (!moved.ok()) SetLastError(static_cast<DWORD>(moved.error().code));
        return moved.ok();
      },
      replacing);
  if (!moved.ok()) {
    (void)delete_when_closed(handle_, true);
    return moved;
  }
  committed_ = true;
  return {};
}

Result<void> OsTemporaryFile::rename_over(const HeldEntry& entry) { return move_to(entry, true); }

Result<void> OsTemporaryFile::link_as_new(const HeldEntry& entry) { return move_to(entry, false); }

OsHandle OsTemporaryFile::release_handle() {
  return reinterpret_cast<OsHandle>(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

}  // namespace prefixed_replace
