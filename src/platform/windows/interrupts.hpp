#pragma once

// What a console interrupt may still do for the files on Windows: say how far the run got,
// remove the temporary files published by name, and wait while an overwrite in place could
// still be undone. (The write-back's own temporary files publish no name: each is marked to be
// deleted when its handle closes, which the system does however the process ends; see
// temporary_file.hpp.)
//
// Ctrl-C, Ctrl-Break, closing the console window, logging off and shutting down run the
// console control handlers on a thread of their own, while the main thread goes on. The
// handler here removes the published temporary file and returns FALSE, so that the default
// handler ends the process; while the main thread holds interrupts back (an overwrite in place,
// a commit), it first waits for the hold to end. Once an interrupt has come, no hold begins
// again: the main thread waits for the end instead of starting another overwrite that the exit
// would cut.
//
// What this cannot hold back: TerminateProcess (Task Manager, taskkill /F) and a power cut; and
// after closing the console window the system ends the process about five seconds later,
// whatever the handler is waiting for.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/file_system.hpp"

namespace prefixed_replace {

/// The state the control handler shares with the thread that writes the files, guarded by a
/// lock: the handler never reads a name while it is being replaced.
class ConsoleInterrupts {
 public:
  ConsoleInterrupts() = default;
  ConsoleInterrupts(const ConsoleInterrupts&) = delete;
  ConsoleInterrupts& operator=(const ConsoleInterrupts&) = delete;

  /// Makes `name` a file an interrupt removes, beside those published before. Returns the slot
  /// to withdraw it with, or -1 when none is free (`most_files_flushed_together` names and a
  /// few more can be published at once, as many as wait for their commit).
  int publish_temporary(const std::wstring& name);

  /// The name in `slot` (from `publish_temporary`; -1 is ignored) is no longer removed.
  void withdraw_temporary(int slot);

  /// Makes `line` what an interrupt writes to standard error (empty: nothing).
  void publish_report(std::string_view line);

  /// Begins holding interrupts back. False when an interrupt has come already: the process is
  /// ending, and the caller must not begin what it meant to protect.
  bool hold();

  /// Ends the hold (the innermost, when holds nest). True when it was the last and an interrupt
  /// came meanwhile: it goes on now and ends the process, and the caller must not go on.
  bool release();

  /// The handler's work for one control event: waits while a hold lasts, removes the published
  /// temporary file, and returns FALSE so that the next handler (the default one, which ends
  /// the process) runs.
  BOOL on_control_event(DWORD event);

  /// Waits until an interrupt has come (for a thread that must know the handler is running).
  void wait_for_interrupt();

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  int held_ = 0;  // holds begun and not yet ended (they nest)
  bool interrupted_ = false;
  std::wstring temporaries_[most_files_flushed_together + 8];  // empty: a free slot
  std::string report_;      // empty: none published
};

/// The process's one instance, whose handler is installed by `install_console_interrupt_handler`.
ConsoleInterrupts& console_interrupts();

/// Installs the handler, once per process; later calls do nothing.
void install_console_interrupt_handler();

}  // namespace prefixed_replace
