#pragma once

// The terminal on standard error, for the progress line: whether there is one, how wide it is,
// and what an interrupt writes to it before the process ends.

#include <memory>

#include "progress_line.hpp"

namespace prefixed_replace {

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
