#include "platform/background_thread.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace prefixed_replace {
namespace {

struct Start {
  void (*run)(void*);
  void* context;
};

void* trampoline(void* start) {
  const Start s = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  s.run(s.context);
  return nullptr;
}

}  // namespace

bool start_background_thread(void (*run)(void*), void* context, std::size_t stack) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // Inherited by the new thread, and put back at once on this one.
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) == 0) {
    ::pthread_attr_setstacksize(&attributes, std::max(stack, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* const start = new Start{run, context};
    pthread_t thread;
    started = ::pthread_create(&thread, &attributes, &trampoline, start) == 0;
    if (!started) delete start;
    ::pthread_attr_destroy(&attributes);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// A 32-bit atomic is the plain word a futex takes (a lock-free atomic of it has its size and
// layout).
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake_one(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace prefixed_replace
