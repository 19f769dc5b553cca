#pragma once

// A thread of the program's besides its own, for work handed to it across the run (the read of
// the next window). It runs with every signal blocked where the system has signals: a signal
// reaches the program's own thread, where the handlers and the holds are.

#include <cstddef>

namespace prefixed_replace {

/// Starts a thread that runs `run(context)`, which must never return while the process lives;
/// the thread is never joined. `stack` is the most stack it needs. False, with nothing
/// started, where no thread can be started (a limit on threads or memory).
bool start_background_thread(void (*run)(void*), void* context, std::size_t stack);

}  // namespace prefixed_replace
