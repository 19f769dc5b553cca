#pragma once

// Typed console input, as a console hands it over in wide-character reads, turned into the
// UTF-8 byte stream the rest of the program reads. Portable, so that what a console can send
// is tested on every build; only the read itself (platform/windows/console.cpp) knows the
// console.
//
// What a console read can bring, and what each means here:
//
//   "abc\r\n"                  a typed line; the next read brings the next one
//   "abc" then "def\r\n"       a line longer than the read's room, in pieces; a surrogate
//                              pair may be split between two pieces
//   "\x1a\r\n" (Ctrl-Z Enter)  the end of the input: nothing more is read
//   "ab\x1a...\r\n"            the end of the input too, after "ab": that line is the last
//   0 characters, or a read    Ctrl-C or Ctrl-Break: the read was cut short, and is a failure,
//   that fails as aborted      never the end of the input (which would make a replacement
//                              empty and rewrite every file while the interrupt ends the
//                              process)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {

/// What one read of the console brought.
struct ConsoleRead {
  /// Characters (UTF-16 units) placed in the read's room.
  std::size_t units = 0;
  /// The console reported the read as aborted (ERROR_OPERATION_ABORTED): Ctrl-C or Ctrl-Break.
  bool aborted = false;
};

/// Where typed characters come from: the console itself, or a test's sequence.
class ConsoleSource {
 public:
  virtual ~ConsoleSource() = default;
  /// One read of typed input into `room` (never empty). A failure other than an abort is
  /// returned as the system's error.
  virtual Result<ConsoleRead> read(std::span<char16_t> room) = 0;
};

/// The message of a read cut short by Ctrl-C or Ctrl-Break.
inline constexpr const char* console_read_interrupted = "the input was interrupted (Ctrl-C or Ctrl-Break)";

/// Reads typed characters from a source and hands them out as UTF-8 bytes.
class ConsoleReader {
 public:
  explicit ConsoleReader(ConsoleSource& source) : source_(source) {}

  /// Up to `space.size()` bytes of the input as UTF-8; 0 once Ctrl-Z has ended it. A read cut
  /// short by Ctrl-C or Ctrl-Break fails with `console_read_interrupted` (code 0), as does
  /// every later call: the answers are never completed from what follows an interrupt.
  Result<std::size_t> read(std::span<std::uint8_t> space);

 private:
  ConsoleSource& source_;
  Utf16StreamDecoder decoder_;
  std::string pending_;  // decoded, not yet handed out
  bool ended_ = false;
  bool interrupted_ = false;
};

}  // namespace prefixed_replace
