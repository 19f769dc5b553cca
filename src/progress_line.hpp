#pragma once

// The progress line of a long run: one line on a terminal, redrawn in place, that says which
// file of how many is at hand, how many bytes are done of those known, how fast, and the file:
//
//   file 3/10  120.0 MiB/300.0 MiB  85.3 MiB/s  "data/levels.dat"
//
// The bytes known are the sizes the files had when each was opened: files are looked at one
// at a time, so the total grows as the run reaches them. The line appears once the run has
// lasted a second, is redrawn at most ten times a second, never wraps (it is cut to three
// columns less than the terminal is wide, asked again at each draw), and is erased, leaving an
// empty line with the cursor at its start, before anything else is written to the terminal,
// when the run ends, and at an interrupt.
//
// The window can be narrowed while the line is shown. A terminal that rewraps its lines (most
// of them, tmux, the Windows console) then spreads the line over as many rows as the new width
// needs; one that does not (xterm, the Linux console) cuts it. Which one it is cannot be asked,
// and the rows the line takes, and where the cursor is in them, differ between the two. Where
// the cursor stays the same in both is the line's start: a rewrapping terminal moves the cursor
// with the character it is on. So on a terminal that takes VT sequences the cursor is left at
// the line's start, and the line is erased from there to the end of the screen (ESC [ J):
// every row it spreads over goes, whatever the widths it was drawn at and is erased at, and
// the interrupt's erase is the same bytes at every width. The text itself never wraps, even
// when the width it was cut to is out of date (see `vt_redraw_sequence`). Only a row that a
// narrowing pushed off the top of the screen is out of reach (of any program).
//
// A terminal without VT sequences (TERM=dumb, an old Windows console) gets carriage returns,
// backspaces and spaces, the cursor at the line's end and never one space into the column
// where the terminal wraps; there a line narrowed by a resize can leave the rows it wrapped
// onto, or its last column.
//
// The formatting is pure; `ProgressLine` decides when to draw, and talks to the terminal
// through `ProgressTerminal` (platform/terminal.hpp: the platform's, or a test's). Nothing here
// runs at all when standard error is not a terminal: a `ProgressLine` without one returns from
// every call at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/terminal.hpp"

namespace prefixed_replace {

/// Columns at the right of the terminal that the line leaves free: the last one, since some
/// terminals (and the Windows console) wrap as soon as it is written, and two for the "^C" that
/// a terminal without VT sequences echoes after the line at Ctrl-C (the cursor is there), which
/// the interrupt's erase covers too.
inline constexpr std::size_t kept_free_columns = 3;

/// `bytes` in binary units with one decimal, rounded to the nearest tenth: "0 B", "1023 B",
/// "1.0 KiB", "1.5 KiB", "1023.9 KiB", then "1.0 MiB" (a value that rounds to 1024.0 takes the
/// next unit), up to "16.0 EiB" for the largest count.
std::string format_byte_count(std::uint64_t bytes);

/// The rate of `bytes` over `nanoseconds`, as a byte count per second ("85.3 MiB/s"); "0 B/s"
/// when no time has passed.
std::string format_rate(std::uint64_t bytes, std::uint64_t nanoseconds);

/// The columns a terminal gives `text` (valid UTF-8, such as `escape_for_display` makes):
/// East Asian wide and fullwidth characters and emoji take two, combining marks none, every
/// other character one. Where a terminal might differ, a character is counted wide rather than
/// narrow, so that a line cut to fit never wraps.
std::size_t display_width(std::string_view text);

/// The longest start of `text` (as for `display_width`) that fits in `columns`. Cuts only
/// between characters; a combining mark stays with the character before it, and an escape
/// (`\u{200B}`, `\xFF`, `\"`) stays whole.
std::string_view first_columns(std::string_view text, std::size_t columns);

/// The longest end of `text` that fits in `columns`, cut the same way.
std::string_view last_columns(std::string_view text, std::size_t columns);

/// What the line shows at one moment.
struct ProgressFigures {
  std::size_t file_number = 0;    ///< the file at hand, from 1
  std::size_t file_count = 0;     ///< files named on the command line
  std::uint64_t bytes_done = 0;   ///< read so far, all files together
  std::uint64_t bytes_known = 0;  ///< the sizes at open of the files begun so far
  std::uint64_t elapsed_ns = 0;   ///< since the first file was begun
  std::string_view path;          ///< the file at hand, raw, as given on the command line
};

/// The text of the line for a terminal `columns` wide (0: unknown, taken as 80), in at most
/// `columns` less `kept_free_columns` columns (and `max_progress_columns`): the path escaped
/// with `escape_for_display` and quoted; when the whole line does not fit, the path keeps its
/// end, after "..."; where not even that fits, the path, then the rate, then the byte counts
/// are left out. Empty when not even the file number fits.
std::string progress_line_text(const ProgressFigures& figures, std::size_t columns);

/// For a terminal without VT sequences: draws `text` over a line `shown_width` columns wide
/// (on one row): a carriage return, the text, and spaces over what is left of the old line,
/// then backspaces to the end of the text, where the cursor stays.
std::string redraw_sequence(std::string_view text, std::size_t shown_width);

/// For a terminal without VT sequences: erases a line `shown_width` columns wide (on one row),
/// leaving the cursor at its start; empty for 0. Only a carriage return and spaces, which every
/// terminal and console understands.
std::string erase_sequence(std::size_t shown_width);

/// For a VT terminal, the cursor at the start of the line shown (if any): draws `text` there
/// on one row (the terminal's automatic wrap off meanwhile, so that a text cut for a width out
/// of date runs into the last column rather than onto the next row) and erases from its end to
/// the end of the screen, which takes whatever rows the old line spreads over now, then leaves
/// the cursor at the line's start again.
std::string vt_redraw_sequence(std::string_view text);

/// For a VT terminal: erases the line whose start the cursor is at, whatever rows it spreads
/// over, and a "^C" echoed over its start; the cursor stays there, and the automatic wrap is on.
std::string_view vt_erase_sequence();

/// Draws the progress line of one run. Fed with file starts and bytes read, it reads the clock
/// only at a file's start and after every `clock_check_bytes` bytes, so that reading costs no
/// extra call per window; it draws only at those moments, once the run has lasted
/// `appear_after_ns`, and then at most once per `redraw_interval_ns`.
class ProgressLine {
 public:
  static constexpr std::uint64_t appear_after_ns = 1'000'000'000;
  static constexpr std::uint64_t redraw_interval_ns = 100'000'000;
  static constexpr std::uint64_t clock_check_bytes = 4 << 20;

  /// A line for a run over `file_count` files, drawn on `terminal`; none (null) draws nothing.
  /// The run's time starts now.
  ProgressLine(std::unique_ptr<ProgressTerminal> terminal, std::size_t file_count);
  /// Erases the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  /// The next file, `path`, of `size` bytes at open (0 when not known), is begun.
  void begin_file(std::string_view path, std::uint64_t size);

  /// `count` more bytes of the file at hand were read.
  void add_bytes(std::uint64_t count) {
    if (terminal_ == nullptr) return;
    bytes_done_ += count;
    if (bytes_done_ >= next_clock_check_) check_clock();
  }

  /// Erases the line, so that what is written next stands alone on it; the line is drawn again
  /// below at its next turn.
  void hide();

 private:
  void check_clock();
  void draw(std::string_view text, std::size_t width);
  std::size_t plain_room();

  std::unique_ptr<ProgressTerminal> terminal_;
  bool vt_ = false;
  std::size_t file_count_;
  std::size_t file_number_ = 0;
  std::uint64_t bytes_done_ = 0;
  std::uint64_t bytes_known_ = 0;
  std::uint64_t next_clock_check_ = 0;
  std::uint64_t start_ns_ = 0;
  std::uint64_t last_draw_ns_ = 0;
  bool drawn_once_ = false;
  std::size_t shown_width_ = 0;  ///< columns of the line on the screen; 0: none shown
  std::string path_;
};

}  // namespace prefixed_replace
