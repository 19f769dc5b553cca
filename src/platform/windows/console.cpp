// The console on Windows. Typed console input is read as UTF-16 (the console's wide-character
// read) and handed on as UTF-8 by ConsoleReader (text/console_reader.hpp, where Ctrl-Z and
// Ctrl-C at a prompt are decided); redirected input is passed through as bytes. Prompts written to
// a console go out as UTF-16 so that they show correctly whatever the code page; redirected
// output gets the exact bytes.

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>

#include "platform/console.hpp"
#include "text/console_reader.hpp"
#include "text/utf16.hpp"
#include "text/utf8.hpp"

namespace prefixed_replace {
namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool is_missing(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

// The console's own wide-character read. With processed input (the console's default),
// Ctrl-C and Ctrl-Break end a read early: it returns no characters, or fails as aborted, while
// the console runs the control handlers on a thread of their own.
class WindowsConsole final : public ConsoleSource {
 public:
  explicit WindowsConsole(HANDLE input) : input_(input) {}
  Result<ConsoleRead> read(std::span<char16_t> room) override {
    DWORD got = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(room.size(), 16384));
    if (!ReadConsoleW(input_, room.data(), size, &got, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) return ConsoleRead{0, true};
      return last_system_error("read console");
    }
    return ConsoleRead{got, false};
  }

 private:
  HANDLE input_;
};

Result<std::size_t> read_console(HANDLE input, std::span<std::uint8_t> space) {
  static WindowsConsole console(input);
  static ConsoleReader reader(console);
  return reader.read(space);
}

Result<void> write_handle(HANDLE handle, ByteView bytes) {
  if (is_missing(handle)) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (is_console(handle) && is_valid_utf8(text)) {
    const std::u16string wide = utf8_to_utf16(text);
    for (std::size_t done = 0; done < wide.size();) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
      DWORD written = 0;
      if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr)) {
        return last_system_error("write console");
      }
      if (written == 0) return SystemError{"write console", 0, "failed to write whole buffer"};
      done += written;
    }
    return {};
  }
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      // A handle that stands for no stream (standard output closed at start) swallows output.
      if (GetLastError() == ERROR_INVALID_HANDLE) return {};
      return last_system_error("write");
    }
    if (written == 0) return SystemError{"write", 0, "failed to write whole buffer"};
    bytes = bytes.subspan(written);
  }
  return {};
}

}  // namespace

void prepare_process() {
  // Report errors to the program instead of in dialog boxes (a missing floppy, say).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> command_line_arguments(int, char**) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> converted;
  if (arguments == nullptr) return converted;
  for (int i = 0; i < count; ++i) {
    converted.push_back(utf16_to_utf8(reinterpret_cast<const char16_t*>(arguments[i])));
  }
  LocalFree(arguments);
  return converted;
}

Result<std::size_t> read_standard_input(std::span<std::uint8_t> space) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (is_missing(input)) return std::size_t{0};
  if (is_console(input)) return read_console(input, space);
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(space.size(), 1u << 30));
  if (!ReadFile(input, space.data(), chunk, &got, nullptr)) {
    const DWORD error = GetLastError();
    // The writer of a pipe has closed it, or there is no input at all: the end of the input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_INVALID_HANDLE) {
      return std::size_t{0};
    }
    return system_error("read", static_cast<int>(error));
  }
  return static_cast<std::size_t>(got);
}

Result<void> write_standard_output(ByteView bytes) {
  return write_handle(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

void write_standard_error(ByteView bytes) { (void)write_handle(GetStdHandle(STD_ERROR_HANDLE), bytes); }

}  // namespace prefixed_replace
