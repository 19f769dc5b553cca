// Reading and replacing files on Windows. See file_system.hpp for the guarantees; the notes
// here are about how Windows (and wine, where the tests run) differ from POSIX.
//
// - Files are opened with full sharing (read, write and delete), so that other programs may use
//   them meanwhile, and so that a console interrupt can delete our temporary file.
// - The commit is MoveFileExW with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH: one
//   rename. ReplaceFileW is not used: it is several steps, and a kill between them (seen under
//   wine 8) leaves no file under the name at all.
// - A rename replaces a read-only file under wine, which Windows refuses; the read-only
//   attribute is checked here so that such a file fails the same way on both.
// - A sharing violation (another program, often a virus scanner, holding the file for a moment)
//   is retried a few times with a short, growing wait before it counts as a failure.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/file_system.hpp"
#include "platform/temporary_name.hpp"
#include "platform/utf16.hpp"

namespace prefixed_replace {

const char* const path_separators = "\\/";

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD largest_transfer = 1u << 30;  // one ReadFile/WriteFile call takes 32-bit sizes

std::wstring wide(const std::string& utf8) {
  const std::u16string converted = utf8_to_utf16(utf8);
  return {converted.begin(), converted.end()};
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

// ---- Console interrupts ------------------------------------------------------------------
//
// Ctrl-C, Ctrl-Break and closing the console window run this handler on a thread of its own;
// it deletes the temporary file (opened with delete sharing, so deletion succeeds while it is
// open; the file goes when the process ends), then lets the default handler end the process.

// The handler runs on another thread, so the name lives in a buffer of its own that is
// rewritten only while no name is published: the handler never reads freed memory.
wchar_t temporary_name_buffer[32768];
std::atomic<bool> temporary_published{false};

void publish_temporary(const std::wstring& name) {
  if (name.size() >= std::size(temporary_name_buffer)) return;
  std::copy(name.begin(), name.end(), temporary_name_buffer);
  temporary_name_buffer[name.size()] = L'\0';
  temporary_published.store(true);
}

void withdraw_temporary() { temporary_published.store(false); }

BOOL WINAPI remove_temporary_on_interrupt(DWORD) {
  if (temporary_published.load()) DeleteFileW(temporary_name_buffer);
  return FALSE;
}

void install_interrupt_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(remove_temporary_on_interrupt, TRUE);
}

}  // namespace

// ---- PendingFolderFlush ------------------------------------------------------------------
//
// Nothing is pending on Windows: each commit is one MoveFileExW with MOVEFILE_WRITE_THROUGH,
// which returns once the rename is written.

struct PendingFolderFlush::State {};

PendingFolderFlush::PendingFolderFlush() : state_(std::make_unique<State>()) {}
PendingFolderFlush::PendingFolderFlush(PendingFolderFlush&&) noexcept = default;
PendingFolderFlush& PendingFolderFlush::operator=(PendingFolderFlush&&) noexcept = default;
PendingFolderFlush::~PendingFolderFlush() = default;

Result<void> PendingFolderFlush::flush() { return {}; }

// ---- InputFile -----------------------------------------------------------------------------

struct InputFile::State {
  HANDLE handle = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info{};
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

std::uint64_t InputFile::size_at_open() const {
  return (static_cast<std::uint64_t>(state_->info.nFileSizeHigh) << 32) | state_->info.nFileSizeLow;
}

bool InputFile::is_regular() const { return state_->regular; }

void InputFile::close() { close_quietly(state_->handle); }

// ---- FileReplacement -----------------------------------------------------------------------

struct FileReplacement::State {
  BY_HANDLE_FILE_INFORMATION original{};
  bool regular = true;
  WriteBackFacts facts;
  WriteBackPlan plan{WriteBackMethod::rename_over, WriteBackReason::plain_file};
  std::wstring target;
  HANDLE target_handle = INVALID_HANDLE_VALUE;  // in place only
  std::wstring temporary;                        // atomic only
  HANDLE temporary_handle = INVALID_HANDLE_VALUE;

  ~State() {
    close_quietly(target_handle);
    if (!temporary.empty()) {
      close_quietly(temporary_handle);
      DeleteFileW(temporary.c_str());
      withdraw_temporary();
    }
  }

  Result<void> create_temporary() {
    install_interrupt_handler();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::u16string name = utf8_to_utf16(temporary_name_beside(
          utf16_to_utf8({reinterpret_cast<const char16_t*>(target.data()), target.size()})));
      temporary.assign(name.begin(), name.end());
      publish_temporary(temporary);
      temporary_handle = CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
      if (temporary_handle != INVALID_HANDLE_VALUE) return {};
      const DWORD failed = GetLastError();
      withdraw_temporary();
      temporary.clear();
      if (failed != ERROR_FILE_EXISTS && failed != ERROR_ALREADY_EXISTS) {
        return system_error("create temporary file", static_cast<int>(failed));
      }
    }
    return system_error("create temporary file", ERROR_FILE_EXISTS);
  }

  // Overwrites the open target with `content` (room first, then the bytes, then the length);
  // a failure once the overwrite has begun puts `old_content` back as far as it can.
  Result<void> overwrite(ByteView content, ByteView old_content) {
    if (regular) {
      LARGE_INTEGER old_size{};
      if (!GetFileSizeEx(target_handle, &old_size)) return last_system_error("stat");
      if (static_cast<std::uint64_t>(old_size.QuadPart) < content.size()) {
        Result<void> reserved = set_size(content.size(), "reserve space");
        if (!reserved.ok()) {
          (void)set_size(static_cast<std::uint64_t>(old_size.QuadPart), "truncate");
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
    } else {
      Result<void> written = write_all(target_handle, content);
      if (!written.ok()) return written;
    }
    const HANDLE handle = target_handle;
    target_handle = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return last_system_error("close");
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

  Result<void> open_target_for_writing(DWORD disposition) {
    const bool opened = retrying_sharing_violations([&] {
      target_handle = CreateFileW(target.c_str(), GENERIC_WRITE, share_all, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      return target_handle != INVALID_HANDLE_VALUE;
    });
    if (!opened) return last_system_error("open");
    return {};
  }
};

FileReplacement::FileReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

Result<FileReplacement> FileReplacement::begin(const std::string& path, InputFile& input) {
  auto state = std::make_unique<State>();
  state->original = input.state_->info;
  state->regular = input.state_->regular;
  state->target = wide(path);
  state->facts.regular = state->regular;
  state->plan = plan_write_back(state->facts);
  if (!state->regular) {
    // A device: nothing to rename over, so write it as it comes.
    Result<void> opened = state->open_target_for_writing(OPEN_EXISTING);
    if (!opened.ok()) return opened.error();
    return FileReplacement(std::move(state));
  }

  // A symbolic link stays a link: the file it leads to is the one replaced.
  const DWORD attributes = GetFileAttributesW(state->target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    wchar_t resolved[32768];
    const DWORD length = GetFinalPathNameByHandleW(input.state_->handle, resolved,
                                                   static_cast<DWORD>(std::size(resolved)), 0);
    if (length == 0 || length >= std::size(resolved)) return last_system_error("resolve symbolic link");
    state->target.assign(resolved, length);
  }

  if ((state->original.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return system_error("open", ERROR_ACCESS_DENIED);
  }
  // Opening the file itself for writing is the permission check.
  Result<void> writable = state->open_target_for_writing(OPEN_EXISTING);
  if (!writable.ok()) return writable.error();
  state->facts.link_count = state->original.nNumberOfLinks;
  state->plan = plan_write_back(state->facts);
  if (state->plan.method == WriteBackMethod::in_place) return FileReplacement(std::move(state));

  Result<void> created = state->create_temporary();
  if (!created.ok()) {
    if (created.error().code != ERROR_ACCESS_DENIED) return created.error();
    state->facts.folder_refuses_temporary = true;
    state->plan = plan_write_back(state->facts);
    return FileReplacement(std::move(state));  // the folder refuses new files: in place
  }
  close_quietly(state->target_handle);
  return FileReplacement(std::move(state));
}

WriteBackPlan FileReplacement::plan() const { return state_->plan; }

bool FileReplacement::is_atomic() const { return !state_->temporary.empty(); }

Result<void> FileReplacement::write(ByteView bytes) { return write_all(state_->temporary_handle, bytes); }

Result<void> FileReplacement::commit(PendingFolderFlush&) {
  State& s = *state_;
  if (!FlushFileBuffers(s.temporary_handle)) return last_system_error("flush");
  // The original's attributes (hidden, archive, ...) and its creation time.
  FILE_BASIC_INFO basic{};
  basic.CreationTime.LowPart = s.original.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(s.original.ftCreationTime.dwHighDateTime);
  basic.FileAttributes = s.original.dwFileAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : s.original.dwFileAttributes;
  if (!SetFileInformationByHandle(s.temporary_handle, FileBasicInfo, &basic, sizeof basic)) {
    return last_system_error("set attributes");
  }
  const HANDLE handle = s.temporary_handle;
  s.temporary_handle = INVALID_HANDLE_VALUE;
  if (!CloseHandle(handle)) return last_system_error("close");
  const bool renamed = retrying_sharing_violations([&] {
    return MoveFileExW(s.temporary.c_str(), s.target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (!renamed) return last_system_error("rename");
  withdraw_temporary();
  s.temporary.clear();
  return {};
}

Result<void> FileReplacement::write_in_place(ByteView content, ByteView original, PendingFolderFlush&) {
  return state_->overwrite(content, original);
}

}  // namespace prefixed_replace
