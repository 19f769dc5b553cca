#include "platform/read_ahead.hpp"

#include <atomic>
#include <chrono>
#include <optional>

#include "platform/background_thread.hpp"

namespace prefixed_replace {
namespace {

// The stages of a read: posted by the program's thread, done by the reader, taken back by the
// program's thread.
constexpr std::uint32_t idle = 0;
constexpr std::uint32_t posted = 1;
constexpr std::uint32_t done = 2;

// The reader calls read and waits; a checked build needs more than a plain one.
constexpr std::size_t reader_stack = std::size_t{256} * 1024;

// How long each side spins before it sleeps. Where the reads are the slower side (a file read
// through from the disk or a loop device while the search keeps up), every hand-off that sleeps
// costs a wake-up on the critical path: the program's thread waits for a read that takes some
// 150 us a window, and the reader waits for the next window, which comes as soon as this one
// is searched. Sleeping at once on either side made such a run take 1.2-1.7 times a plain read
// of the file; spinning 200 us here and 100 us there took that to 1.04-1.07 (1 GiB on XFS,
// its pages dropped, interleaved runs on 2 processors and 4). Where the rewrite is the slower
// side, the reader spins its 100 us once a window and sleeps; the program's thread finds the
// read done.
constexpr std::chrono::microseconds main_spin{200};
constexpr std::chrono::microseconds reader_spin{100};

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct ReadAhead::State {
  std::atomic<std::uint32_t> stage{idle};
  // Set by a side before it sleeps, so that the other wakes it after moving `stage` on, and
  // wakes nobody otherwise. The store of one and the load of the other, on each side, must not
  // pass each other: both sequentially consistent.
  std::atomic<bool> main_sleeps{false};
  std::atomic<bool> reader_sleeps{false};
  // Written by the side that hands over before it moves `stage` on, read by the other after.
  InputFile* file = nullptr;
  std::span<std::uint8_t> space;
  AfterRead after;
  std::optional<Result<std::size_t>> outcome;

  // Waits until `stage` is `wanted`, spinning for `spin` first, then sleeping with `sleeps` set.
  void wait_for(std::uint32_t wanted, std::chrono::microseconds spin, std::atomic<bool>& sleeps) {
    if (stage.load(std::memory_order_acquire) == wanted) return;
    if (spin.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + spin;
      do {
        for (int i = 0; i < 64; ++i) {
          pause_briefly();
          if (stage.load(std::memory_order_acquire) == wanted) return;
        }
      } while (std::chrono::steady_clock::now() < until);
    }
    for (;;) {
      sleeps.store(true);
      const std::uint32_t seen = stage.load();
      if (seen == wanted) break;
      sleep_while(stage, seen);
    }
    sleeps.store(false, std::memory_order_relaxed);
  }

  // Moves `stage` on, and wakes the other side where it sleeps.
  void hand_over(std::uint32_t to, std::atomic<bool>& other_sleeps) {
    stage.store(to);
    if (other_sleeps.load()) wake_one(stage);
  }

  [[noreturn]] void serve() {
    for (;;) {
      wait_for(posted, reader_spin, reader_sleeps);
      outcome.emplace(file->read(space));
      if (after.run != nullptr && outcome->ok()) after.run(after.context, space.first(**outcome));
      hand_over(done, main_sleeps);
    }
  }

  static void run(void* state) { static_cast<State*>(state)->serve(); }
};

ReadAhead* ReadAhead::get() {
  // Never destroyed: the reader waits for reads until the process ends.
  static ReadAhead* const reader = []() -> ReadAhead* {
    auto* const state = new State();
    if (!start_background_thread(&State::run, state, reader_stack)) {
      delete state;
      return nullptr;
    }
    return new ReadAhead(state);
  }();
  return reader;
}

void ReadAhead::start(InputFile& file, std::span<std::uint8_t> space, AfterRead after) {
  State& s = *state_;
  s.file = &file;
  s.space = space;
  s.after = after;
  s.hand_over(posted, s.reader_sleeps);
}

Result<std::size_t> ReadAhead::finish() {
  State& s = *state_;
  s.wait_for(done, main_spin, s.main_sleeps);
  Result<std::size_t> got = std::move(*s.outcome);
  s.outcome.reset();
  s.stage.store(idle, std::memory_order_relaxed);
  return got;
}

}  // namespace prefixed_replace
