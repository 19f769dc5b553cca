#pragma once

// A thread of the program's besides its own, for work handed to it across the run (the read of
// the next window), and the sleep and wake-up of a hand-off with it. The thread runs with every
// signal blocked where the system has signals: a signal reaches the program's own thread, where
// the handlers and the holds are.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace prefixed_replace {

/// Starts a thread that runs `run(context)`, which must never return while the process lives;
/// the thread is never joined. `stack` is the most stack it needs. False, with nothing
/// started, where no thread can be started (a limit on threads or memory).
bool start_background_thread(void (*run)(void*), void* context, std::size_t stack);

/// Sleeps while `word` holds `value`, until `wake_one` on it; may return early, so the caller
/// looks at `word` again.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t value);

/// Wakes one thread that sleeps in `sleep_while` on `word`; a system call, even where none
/// sleeps.
void wake_one(std::atomic<std::uint32_t>& word);

}  // namespace prefixed_replace
