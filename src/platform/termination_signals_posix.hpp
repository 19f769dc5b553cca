#pragma once

// What a signal that ends the process may still do for the files: remove a temporary file that
// has a name, and wait while an overwrite in place could still be undone.
//
// "Termination signals" are all those whose default action ends the process and that can be
// caught: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM,
// SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, the real-time signals, and the faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP). A signal that was ignored at start (nohup) stays
// ignored, and one that already had a handler (a sanitizer's) keeps it.

#include <signal.h>

namespace prefixed_replace {

/// Installs the handlers, once per process; later calls do nothing.
void install_termination_handlers();

/// Makes `name`, relative to the folder open as `folder_fd`, the file that a termination
/// signal removes before the process ends. At most one name is published at a time; a name
/// longer than a file system allows (255 bytes) is not published.
void publish_temporary_name(int folder_fd, const char* name);

/// No file is removed by a signal any more.
void withdraw_temporary_name();

/// Holds the asynchronous termination signals back for as long as it lives; they arrive, with
/// their usual effect, when it ends. Only for work that must not be cut and cannot block.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace prefixed_replace
