/*
 * Opens a file by path for reading and writing in place, and describes files by path, volume and
 * file number so that a later run can find them again. Opening yields an object even when nothing
 * usable is at the path; identity() then gives no value, which tells a caller that there is
 * nothing to read or write. The other operations go straight to the one handle kept in the shared
 * state. Both ways of getting an identity end in the same handle query.
 */
#include <windows.h>

#include <algorithm>

#include "platform/journaled_file.hpp"
#include "platform/system_error.hpp"
#include "platform/windows/descriptor_io.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {

struct JournaledFile::State {
  HANDLE file = INVALID_HANDLE_VALUE;  // none: nothing at the path, or not a plain file
  std::string path;
  ~State() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

JournaledFile::JournaledFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
JournaledFile::JournaledFile(JournaledFile&&) noexcept = default;
JournaledFile& JournaledFile::operator=(JournaledFile&&) noexcept = default;
JournaledFile::~JournaledFile() = default;

// A missing file or folder is a success without a handle, while other failures, such as a sharing
// violation, are errors. The reparse flag opens a link itself, so it is seen as a link below and
// its target is never written.
Result<JournaledFile> JournaledFile::open(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  const std::u16string wide = utf8_to_utf16(path);
  // Others may read while the old bytes go back, not write.
  state->file = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (state->file == INVALID_HANDLE_VALUE) {
    const DWORD failed = GetLastError();
    if (failed != ERROR_FILE_NOT_FOUND && failed != ERROR_PATH_NOT_FOUND) return system_error("open", static_cast<int>(failed));
    return JournaledFile(std::move(state));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(state->file, &info)) return last_system_error("stat");
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(state->file) != FILE_TYPE_DISK) {
    CloseHandle(state->file);
    // Reset after closing, or the destructor of State would close the same handle value again.
    state->file = INVALID_HANDLE_VALUE;
  }
  return JournaledFile(std::move(state));
}

namespace {

Result<DurableIdentity> identity_of_handle(HANDLE file, const std::string& path) {
  DurableIdentity id;
  id.path = path;
  id.volume_kind = VolumeIdKind::volume_serial_number;
  FILE_ID_INFO full{};
  std::uint64_t serial = 0;
  if (GetFileInformationByHandleEx(file, FileIdInfo, &full, sizeof full)) {
    // ReFS numbers files in 128 bits; NTFS's fit the low 64.
    std::copy(std::begin(full.FileId.Identifier), std::end(full.FileId.Identifier), id.file_id.begin());
    serial = full.VolumeSerialNumber;
  } else {
    // Older systems (and wine) have only the 64-bit index and the 32-bit serial number.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return last_system_error("stat");
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002.
    id.file_id = file_id_from_number((std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
    serial = info.dwVolumeSerialNumber;
  }
  id.volume_id = file_id_from_number(serial);
  return id;
}

}  // namespace

Result<std::optional<DurableIdentity>> JournaledFile::identity() {
  if (state_->file == INVALID_HANDLE_VALUE) return std::optional<DurableIdentity>{};
  Result<DurableIdentity> id = identity_of_handle(state_->file, state_->path);
  if (!id.ok()) return id.error();
  return std::optional<DurableIdentity>{std::move(*id)};
}

// The numbers come from the open handle and the path from the names alone; nothing here checks
// that the path leads to that handle's file.
Result<DurableIdentity> durable_identity(std::intptr_t file, std::intptr_t, const std::string& folder_path,
                                         const std::string& name) {
  // Absolute, so that a later run in another working folder finds the file.
  std::string joined = folder_path;
  // An empty folder gets no separator: "\b" would mean the drive's root, not the current folder.
  if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += '\\';
  joined += name;
  const std::u16string wide = utf8_to_utf16(joined);
  const auto* given = reinterpret_cast<const wchar_t*>(wide.c_str());
  const DWORD needed = GetFullPathNameW(given, 0, nullptr, nullptr);
  if (needed == 0) return last_system_error("find the file's path");
  std::u16string full(needed, u'\0');
  const DWORD length = GetFullPathNameW(given, needed, reinterpret_cast<wchar_t*>(full.data()), nullptr);
  // The first call counts the terminating null, the second does not: "C:\a\b" needs 7 and returns
  // 6. A length of 7 or more means the path grew in between, and the buffer was not filled.
  if (length == 0 || length >= needed) return last_system_error("find the file's path");
  full.resize(length);
  return identity_of_handle(reinterpret_cast<HANDLE>(file), utf16_to_utf8(full));
}

Result<std::uint64_t> JournaledFile::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(state_->file, &size)) return last_system_error("stat");
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> JournaledFile::read_at(std::uint64_t offset, std::span<std::uint8_t> space) {
  return prefixed_replace::read_at(state_->file, space, offset);
}

Result<void> JournaledFile::write_at(std::uint64_t offset, ByteView bytes) {
  return write_all_at(state_->file, bytes, offset);
}

// Sets the end directly, without moving the handle's file position. A size beyond the present end
// lengthens the file.
Result<void> JournaledFile::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(state_->file, FileEndOfFileInfo, &end, sizeof end)) {
    return last_system_error("truncate");
  }
  return {};
}

Result<void> JournaledFile::flush() {
  if (!FlushFileBuffers(state_->file)) return last_system_error("flush");
  return {};
}

}  // namespace prefixed_replace
