#pragma once

// The terminal on standard error, for the progress line: whether there is one, how wide it is,
// and what an interrupt writes to it before the process ends.

#include <memory>

#include "progress_line.hpp"

namespace prefixed_replace {

/// The terminal (on Windows, the console) that standard error writes to; none when standard
/// error is a file, a pipe, the null device or missing. Asks the system once (isatty, or
/// GetConsoleMode); its width is asked again at each draw (TIOCGWINSZ, or
/// GetConsoleScreenBufferInfo), so a resized window is followed. Its erase sequence is written
/// by the termination signal handlers (POSIX) or a console control handler (Windows).
std::unique_ptr<ProgressTerminal> standard_error_terminal();

}  // namespace prefixed_replace
