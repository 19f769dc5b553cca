#pragma once

// The console and the command line, as the program needs them: bytes in, bytes out.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_error.hpp"
#include "base/byte_buffer.hpp"

namespace prefixed_replace {

/// Call first in `main`. Makes the standard streams safe to use: one that is closed at start
/// is opened on the null device, so that a file opened later can never take its place (a
/// missing input then reads as end of input, a missing output swallows the prompts). Writes
/// to a closed pipe and past a file-size limit fail with an error instead of a signal.
void prepare_process();

/// The arguments as the platform splits the command line, the program's name first, as
/// UTF-8 (on POSIX the bytes exactly as given, which need not be UTF-8).
std::vector<std::string> command_line_arguments(int argc, char** argv);

/// Reads up to `space.size()` bytes of standard input; 0 at the end of the input. Typed
/// console input arrives as UTF-8 whatever the console's code page. Interrupted reads are
/// repeated.
Result<std::size_t> read_standard_input(std::span<std::uint8_t> space);

/// Writes all of `bytes` to standard output. A standard output that is missing altogether
/// swallows the bytes without failure; any other failure (a full device, a pipe whose reader
/// has gone) is returned.
Result<void> write_standard_output(ByteView bytes);

/// Writes `bytes` to standard error, unbuffered; failures are ignored, as there is nowhere
/// left to report them.
void write_standard_error(ByteView bytes);

/// Makes `line` (a whole line, with its line feed) what an interrupt writes to standard error
/// before the process ends, after erasing the progress line: Ctrl-C, SIGTERM and the other
/// termination signals on POSIX, a console control event on Windows. The line is copied, so
/// that it may be changed as often as the run moves on; empty: nothing is written. The
/// interrupt itself still ends the process as it would have (by the signal, or the console's
/// default handler).
void publish_interrupt_report(std::string_view line);

/// Holds interrupts back while it lives, so that one arriving meanwhile takes effect after the
/// work it guards: a commit, an overwrite in place, the creation of a temporary file whose name
/// is published, and the interrupt report's update that says a commit was made. Only for work
/// that cannot block for long. Nests.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

}  // namespace prefixed_replace
