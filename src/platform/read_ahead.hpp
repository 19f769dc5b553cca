#pragma once

// Reading a file ahead of the program, on a thread of its own: the read of the next window runs
// while the program's own thread searches, rewrites and writes this one.
//
//   ReadAhead* reader = ReadAhead::get()     // none where no thread can be started
//   reader->start(file, space, after)        // the read begins on the reader's thread, and
//                                            // `after` runs there on the bytes read
//   ... work on other bytes; leave `file` and `space` alone ...
//   Result<std::size_t> got = reader->finish()   // waits; what file.read(space) returned
//
// One read at a time, each finished before the next is started: the reader only ever reads the
// file it is handed, into the space it is handed, between `start` and `finish`, so that it
// never reads on into another file. Its thread is started at the first call and kept for the
// run, with every signal blocked (background_thread.hpp). Each side of a hand-off spins a
// little before it sleeps, and wakes the other only where it sleeps: in a virtual machine a
// wake-up of another processor costs more than the read it hands over.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file_system.hpp"

namespace prefixed_replace {

class ReadAhead {
 public:
  struct State;

  /// The reader of the process; none when its thread cannot be started (and then never: the
  /// program's own thread reads).
  static ReadAhead* get();

  /// Work the reader's thread does on the bytes of a read once it succeeded, before the read is
  /// finished; it must not throw, allocate or wait.
  struct AfterRead {
    void (*run)(void* context, std::span<const std::uint8_t> bytes) noexcept;
    void* context;
  };

  /// Starts `file.read(space)` on the reader's thread, then `after` on the bytes read. No read
  /// of this reader is unfinished.
  void start(InputFile& file, std::span<std::uint8_t> space, AfterRead after = {});

  /// Waits for the read `start` began and returns what it returned, its error included.
  Result<std::size_t> finish();

 private:
  explicit ReadAhead(State* state) : state_(state) {}
  State* state_;
};

}  // namespace prefixed_replace
