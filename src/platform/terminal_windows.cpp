// The console on standard error. Ctrl-C, Ctrl-Break and closing the window run console control
// handlers on a thread of their own, the last installed first; this one writes the published
// erase sequence and passes on (to the handler that removes a temporary file, then to the
// default one, which ends the process).

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/console.hpp"
#include "platform/terminal.hpp"

namespace prefixed_replace {
namespace {

// Two buffers, the published one never rewritten: the handler's thread may be reading it.
// Each holds a carriage return and spaces, so even a read that overlaps a rewrite (of the
// other buffer, once it is published again) writes nothing but those.
char erase_buffers[2][max_progress_columns + 8];
std::atomic<const char*> published_erase{nullptr};

BOOL WINAPI erase_on_interrupt(DWORD) {
  const char* erase = published_erase.load();
  if (erase != nullptr) {
    DWORD written = 0;
    WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), erase, static_cast<DWORD>(std::strlen(erase)),
                  &written, nullptr);
  }
  return FALSE;
}

class ErrorConsole final : public ProgressTerminal {
 public:
  explicit ErrorConsole(HANDLE console) : console_(console) {}
  ~ErrorConsole() override { published_erase.store(nullptr); }

  std::uint64_t now_ns() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  // The visible window's width: a line as wide as the screen buffer would scroll out of it.
  std::size_t columns() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console_, &info)) return 0;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    return width > 0 ? static_cast<std::size_t>(width) : 0;
  }

  void write(std::string_view bytes) override { write_standard_error(bytes_of(bytes)); }

  void publish_erase(std::string_view bytes) override {
    if (bytes.empty() || bytes.size() >= sizeof erase_buffers[0]) {
      published_erase.store(nullptr);
      return;
    }
    static bool installed = false;
    if (!installed) installed = SetConsoleCtrlHandler(erase_on_interrupt, TRUE) != 0;
    published_ = 1 - published_;
    char* buffer = erase_buffers[published_];
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    published_erase.store(buffer);
  }

 private:
  HANDLE console_;
  int published_ = 0;
};

}  // namespace

std::unique_ptr<ProgressTerminal> standard_error_terminal() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) {
    return nullptr;
  }
  return std::make_unique<ErrorConsole>(error);
}

}  // namespace prefixed_replace
