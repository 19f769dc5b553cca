#include "platform/background_thread.hpp"

#include <windows.h>

namespace prefixed_replace {
namespace {

struct Start {
  void (*run)(void*);
  void* context;
};

DWORD WINAPI trampoline(LPVOID start) {
  const Start s = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  s.run(s.context);
  return 0;
}

}  // namespace

// Windows has no signals to block: Ctrl-C and the rest reach the console's handlers on a
// thread the system starts for them.
bool start_background_thread(void (*run)(void*), void* context, std::size_t stack) {
  auto* const start = new Start{run, context};
  const HANDLE thread =
      ::CreateThread(nullptr, stack, &trampoline, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

// The C++ library's own wait on an atomic was seen to sleep through its wake-up here (a read
// handed back, and the program's thread asleep for good): the system's wait on an address.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  ::WaitOnAddress(&word, &value, sizeof value, INFINITE);
}

void wake_one(std::atomic<std::uint32_t>& word) { ::WakeByAddressSingle(&word); }

}  // namespace prefixed_replace
