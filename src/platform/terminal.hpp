#pragma once

// The terminal on standard error, for the progress line: whether there is one, how wide it is,
// and what an interrupt writes to it before the process ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace prefixed_replace {

/// The progress line is cut to at most this many columns, however wide the terminal; what an
/// interrupt writes to erase it (`publish_erase`) is at most a few bytes more.
inline constexpr std::size_t max_progress_columns = 510;

/// The terminal the progress line (progress_line.hpp) is drawn on: the platform's, or a test's.
class ProgressTerminal {
 public:
  virtual ~ProgressTerminal() = default;
  /// Nanoseconds on a clock that never goes back.
  virtual std::uint64_t now_ns() = 0;
  /// Whether the terminal takes the VT sequence that erases from the cursor to the end of the
  /// screen (ESC [ J); false: only carriage returns, backspaces and spaces. Asked once.
  virtual bool takes_vt_sequences() = 0;
  /// The terminal's width in columns, which the line is cut to; 0 when it cannot be told.
  virtual std::size_t columns() = 0;
  /// The columns after which what is written wraps to the next row: `columns()` on most
  /// terminals; on Windows the screen buffer's width, which can be wider than its window.
  /// 0 when it cannot be told.
  virtual std::size_t wrap_columns() = 0;
  /// Writes `bytes` to the terminal.
  virtual void write(std::string_view bytes) = 0;
  /// Makes `bytes` what an interrupt (Ctrl-C, SIGTERM, ...) writes to the terminal before the
  /// process ends; empty: nothing.
  virtual void publish_erase(std::string_view bytes) = 0;
};

/// The terminal (on Windows, the console) that standard error writes to; none when standard
/// error is a file, a pipe, the null device or missing. Asks the system once whether there is
/// one (isatty, or GetConsoleMode) and whether it takes VT sequences (a TERM other than "dumb";
/// on Windows, VT processing on, or turned on for the run and back off at its end or its
/// interrupt); its widths are asked again at each draw and erase (TIOCGWINSZ, or
/// GetConsoleScreenBufferInfo: the window's width to cut the line to, the buffer's where it
/// wraps), so a resized window is followed. Its erase sequence is written by the termination
/// signal handlers (POSIX) or a console control handler (Windows).
std::unique_ptr<ProgressTerminal> standard_error_terminal();

}  // namespace prefixed_replace
