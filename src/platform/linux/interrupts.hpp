#pragma once

// What a signal that ends the process may still do: erase the progress line, say how far the run
// got (`publish_interrupt_report`, console.hpp), remove a temporary file that has a name, and wait
// while an overwrite in place could still be undone.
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

/// Makes `name`, relative to the folder open as `folder_fd`, a file that a termination signal
/// removes before the process ends. Returns the slot to withdraw it with, or -1 when none is
/// free (`most_files_flushed_together` names and a few more can be published at once, as many
/// as wait for their commit) or the name is longer than a file system allows (255 bytes).
int publish_temporary_name(int folder_fd, const char* name);

/// The name in `slot` (from `publish_temporary_name`; -1 is ignored) is no longer removed.
void withdraw_temporary_name(int slot);

/// Makes `text` (NUL-terminated: the sequence that erases the progress line) what a
/// termination signal writes to standard error first, before it removes a temporary file, so
/// that no half line is left before the shell's prompt; null: nothing. The text must stay
/// unchanged while it is published.
void publish_erase_sequence(const char* text);

}  // namespace prefixed_replace
