#include "platform/windows/interrupts.hpp"

#include <iterator>

#include "platform/console.hpp"

namespace prefixed_replace {
namespace {

// SRW locks hold no owner, so the guard releases whatever thread took it.
class Locked {
 public:
  explicit Locked(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~Locked() { ReleaseSRWLockExclusive(&lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SRWLOCK& lock_;
};

BOOL WINAPI handle_console_control(DWORD event) { return console_interrupts().on_control_event(event); }

// The handler's thread is ending the process; this one only waits for it.
[[noreturn]] void wait_for_the_end() {
  for (;;) Sleep(INFINITE);
}

}  // namespace

int ConsoleInterrupts::publish_temporary(const std::wstring& name) {
  Locked locked(lock_);
  for (int slot = 0; slot < static_cast<int>(std::size(temporaries_)); ++slot) {
    if (!temporaries_[slot].empty()) continue;
    temporaries_[slot] = name;
    return slot;
  }
  return -1;
}

void ConsoleInterrupts::withdraw_temporary(int slot) {
  if (slot < 0) return;
  Locked locked(lock_);
  temporaries_[slot].clear();
}

void ConsoleInterrupts::publish_report(std::string_view line) {
  Locked locked(lock_);
  report_.assign(line);
}

bool ConsoleInterrupts::hold() {
  Locked locked(lock_);
  if (interrupted_) return false;
  ++held_;
  return true;
}

bool ConsoleInterrupts::release() {
  Locked locked(lock_);
  if (--held_ > 0) return false;
  WakeAllConditionVariable(&changed_);
  return interrupted_;
}

BOOL ConsoleInterrupts::on_control_event(DWORD) {
  Locked locked(lock_);
  interrupted_ = true;
  WakeAllConditionVariable(&changed_);
  while (held_ > 0) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
  if (!report_.empty()) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), report_.data(), static_cast<DWORD>(report_.size()), &written, nullptr);
  }
  // Opened with delete sharing, the file can be deleted while the main thread still has it
  // open; it goes when the process ends.
  for (std::wstring& temporary : temporaries_) {
    if (!temporary.empty()) DeleteFileW(temporary.c_str());
    temporary.clear();
  }
  return FALSE;
}

void ConsoleInterrupts::wait_for_interrupt() {
  Locked locked(lock_);
  while (!interrupted_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
}

ConsoleInterrupts& console_interrupts() {
  static ConsoleInterrupts instance;
  return instance;
}

void install_console_interrupt_handler() {
  static const bool installed = [] {
    (void)console_interrupts();  // made before the handler can run
    return SetConsoleCtrlHandler(handle_console_control, TRUE) != 0;
  }();
  (void)installed;
}

void publish_interrupt_report(std::string_view line) {
  install_console_interrupt_handler();
  console_interrupts().publish_report(line);
}

InterruptsHeld::InterruptsHeld() {
  install_console_interrupt_handler();
  if (!console_interrupts().hold()) wait_for_the_end();
}

InterruptsHeld::~InterruptsHeld() {
  if (console_interrupts().release()) wait_for_the_end();
}

}  // namespace prefixed_replace
