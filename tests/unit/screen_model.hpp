#pragma once

// A terminal's screen for the progress line's tests: the rows a terminal shows after the bytes
// it was sent, with the window resized between writes in either of the two ways terminals take
// a resize:
//
// - `rewraps` (VTE, tmux, kitty, the Windows console): each line stays whole and is spread over
//   as many rows as the width needs; the cursor moves with the character it is on.
// - `clips` (xterm, the Linux console): the rows stay, cut to the new width; the cursor is
//   pulled in to the last column.
//
// It knows what the progress line writes, as a VT terminal takes it: printable ASCII, CR, LF
// (as CR LF, as a terminal's output processing makes it), BS, ESC [ J, and the automatic wrap
// turned off and on (ESC [ ? 7 l, ESC [ ? 7 h). A character written into the last column leaves
// the cursor there until the next one (the deferred wrap of VT terminals), which goes to the
// next row, or with the wrap off over the last column again. Anything else fails the test.
// The rows have no limit: a row pushed off the top of a real screen (into tmux's scrollback,
// say) is not modelled, and neither is a terminal that wraps at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace prefixed_replace {

class ScreenModel {
 public:
  enum class Resize { rewraps, clips };

  /// A screen `columns` wide that holds `lines`, each ended by a newline: the cursor is at the
  /// start of the row below them.
  ScreenModel(Resize resize, std::size_t columns, const std::vector<std::string>& lines);

  void write(std::string_view bytes);
  void resize(std::size_t columns);
  std::size_t columns() const { return columns_; }

  /// The rows shown, top to bottom, without the spaces at their ends or the empty rows at the
  /// bottom.
  std::vector<std::string> rows() const;

 private:
  void put(char c);
  void carriage_return();
  void line_feed();
  void erase_below();
  std::size_t column() const;

  Resize resize_;
  std::size_t columns_;
  // Lines as the terminal keeps them: on a rewrapping terminal a line spreads over rows and
  // `offset_` counts from its start; on a clipping one a line is a row.
  std::vector<std::string> lines_;
  std::size_t line_ = 0;
  std::size_t offset_ = 0;
  bool wrap_pending_ = false;
  bool autowrap_ = true;
};

}  // namespace prefixed_replace
