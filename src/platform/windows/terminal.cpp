// The console on standard error. Ctrl-C, Ctrl-Break and closing the window run console control
// handlers on a thread of their own, the last installed first, while the main thread goes on;
// this one writes the published erase sequence, puts the console's mode back, and passes on
// (to the handler that removes a temporary file, then to the default one, which ends the
// process). From then on the main thread draws nothing: a line drawn after the erase would be
// left on the screen, and VT sequences written after the mode is back would show as text.
//
// The console takes VT sequences once ENABLE_VIRTUAL_TERMINAL_PROCESSING is on (Windows 10 and
// later; an older console, or one set to its legacy mode, refuses it and gets the line drawn
// with spaces). The mode belongs to the console, which the shell shares: turned on for the run,
// it is turned off again at the run's end, or at an interrupt.

#include <windows.h>

#include <chrono>
#include <cstring>

#include "platform/console.hpp"
#include "platform/terminal.hpp"

namespace prefixed_replace {
namespace {

// What the main thread and the handler's share, under one lock: the handler's thread never
// sees an erase half copied, nor writes between the main thread's draws.
struct SharedConsole {
  SRWLOCK lock = SRWLOCK_INIT;
  char erase[max_progress_columns + 8] = {};  // empty: nothing to erase
  bool interrupted = false;
  bool mode_to_put_back = false;
  DWORD mode_before = 0;
};
SharedConsole shared;

class Locked {
 public:
  Locked() { AcquireSRWLockExclusive(&shared.lock); }
  ~Locked() { ReleaseSRWLockExclusive(&shared.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Under the lock.
void put_mode_back(HANDLE console) {
  if (shared.mode_to_put_back) SetConsoleMode(console, shared.mode_before);
  shared.mode_to_put_back = false;
}

BOOL WINAPI erase_on_interrupt(DWORD) {
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  Locked locked;
  shared.interrupted = true;
  if (shared.erase[0] != '\0') {
    DWORD written = 0;
    WriteConsoleA(console, shared.erase, static_cast<DWORD>(std::strlen(shared.erase)), &written,
                  nullptr);
  }
  put_mode_back(console);
  return FALSE;
}

void install_erase_handler() {
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(erase_on_interrupt, TRUE) != 0;
}

class ErrorConsole final : public ProgressTerminal {
 public:
  ErrorConsole(HANDLE console, DWORD mode) : console_(console) {
    vt_ = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    if (vt_) return;
    Locked locked;
    vt_ = SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    if (!vt_) return;
    shared.mode_before = mode;
    shared.mode_to_put_back = true;
    install_erase_handler();
  }

  ~ErrorConsole() override {
    Locked locked;
    shared.erase[0] = '\0';
    put_mode_back(console_);
  }

  std::uint64_t now_ns() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  bool takes_vt_sequences() override { return vt_; }

  // The visible window's width: a line as wide as the screen buffer would scroll out of it.
  std::size_t columns() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console_, &info)) return 0;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    return width > 0 ? static_cast<std::size_t>(width) : 0;
  }

  // Output wraps at the buffer's width, not the window's.
  std::size_t wrap_columns() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console_, &info)) return 0;
    return info.dwSize.X > 0 ? static_cast<std::size_t>(info.dwSize.X) : 0;
  }

  void write(std::string_view bytes) override {
    Locked locked;
    if (!shared.interrupted) write_standard_error(bytes_of(bytes));
  }

  void publish_erase(std::string_view bytes) override {
    install_erase_handler();
    Locked locked;
    const std::size_t length = bytes.size() < sizeof shared.erase ? bytes.size() : 0;
    bytes.copy(shared.erase, length);
    shared.erase[length] = '\0';
  }

 private:
  HANDLE console_;
  bool vt_ = false;
};

}  // namespace

std::unique_ptr<ProgressTerminal> standard_error_terminal() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) {
    return nullptr;
  }
  return std::make_unique<ErrorConsole>(error, mode);
}

}  // namespace prefixed_replace
