/*
 * Plays terminal output byte by byte onto a list of lines and gives back the rows a terminal would
 * show. write() hands what it recognises to put(), carriage_return(), line_feed() and
 * erase_below(), which share the cursor, held as line_ and offset_, and the pending wrap. On a
 * rewrapping screen a line may be longer than a row, and offset_ runs through the whole of it; on
 * a clipping one offset_ is the column. Lines are cut into rows in rows(), at the width of that
 * moment, so resizing a rewrapping screen leaves the text alone.
 */
#include "screen_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace prefixed_replace {

ScreenModel::ScreenModel(Resize resize, std::size_t columns, const std::vector<std::string>& lines)
    : resize_(resize), columns_(columns), lines_(1) {
  for (const std::string& line : lines) write(line + "\n");
}

std::size_t ScreenModel::column() const {
  return resize_ == Resize::rewraps ? offset_ % columns_ : offset_;
}

void ScreenModel::write(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (c == '\r') {
      carriage_return();
    } else if (c == '\n') {
      carriage_return();
      line_feed();
    } else if (c == '\b') {
      // From a pending wrap the cursor stays in the last column, as tmux does; elsewhere it
      // goes one column back, never onto the row above.
      if (wrap_pending_) {
        wrap_pending_ = false;
      } else if (column() > 0) {
        --offset_;
      }
    } else if (c == '\x1b' && bytes.substr(at, 3) == "\x1b[J") {
      erase_below();
      at += 2;
    } else if (c == '\x1b' &&
               (bytes.substr(at, 5) == "\x1b[?7l" || bytes.substr(at, 5) == "\x1b[?7h")) {
      autowrap_ = bytes[at + 4] == 'h';
      // Four more, with the loop's own step, pass the five bytes of the sequence.
      at += 4;
    } else if (c >= ' ' && c <= '~') {
      put(c);
    } else {
      ADD_FAILURE() << "the screen model does not know the byte " << static_cast<int>(c) << " at "
                    << at << " of " << testing::PrintToString(std::string(bytes));
      return;
    }
  }
}

void ScreenModel::put(char c) {
  if (wrap_pending_) {
    wrap_pending_ = false;
    if (resize_ == Resize::rewraps) {
      ++offset_;  // the same line, on its next row
    } else {
      offset_ = 0;
      line_feed();
    }
  }
  std::string& line = lines_[line_];
  if (line.size() <= offset_) line.resize(offset_ + 1, ' ');
  line[offset_] = c;
  if (column() + 1 == columns_) {
    wrap_pending_ = autowrap_;
  } else {
    ++offset_;
  }
}

void ScreenModel::carriage_return() {
  // To the start of the row, not of the line: with 10 columns, offset 23 becomes 20 on a
  // rewrapping screen.
  offset_ -= column();
  wrap_pending_ = false;
}

void ScreenModel::line_feed() {
  wrap_pending_ = false;
  const std::size_t column_now = column();
  // With 10 columns and a line of 25 characters, feeds take offset 0 to 10 and 20; the row after
  // that would start at 30, past the end, so the next feed goes to another line.
  if (resize_ == Resize::rewraps && line_ < lines_.size() &&
      offset_ - column_now + columns_ < lines_[line_].size()) {
    offset_ += columns_;  // the next row of the same line
    return;
  }
  ++line_;
  if (lines_.size() <= line_) lines_.resize(line_ + 1);
  offset_ = column_now;
}

void ScreenModel::erase_below() {
  if (line_ >= lines_.size()) return;
  lines_.resize(line_ + 1);
  std::string& line = lines_[line_];
  if (line.size() > offset_) line.resize(offset_);
}

void ScreenModel::resize(std::size_t columns) {
  // A pending wrap is dropped, as tmux drops it; the cursor keeps its character.
  wrap_pending_ = false;
  if (resize_ == Resize::clips) {
    for (std::string& line : lines_) {
      if (line.size() > columns) line.resize(columns);
    }
    offset_ = std::min(offset_, columns - 1);
  }
  columns_ = columns;
}

std::vector<std::string> ScreenModel::rows() const {
  std::vector<std::string> rows;
  for (std::size_t line = 0; line < std::max(lines_.size(), line_ + 1); ++line) {
    const std::string text = line < lines_.size() ? lines_[line] : std::string();
    std::size_t from = 0;
    do {
      rows.push_back(text.substr(from, columns_));
      from += columns_;
    } while (from < text.size());
  }
  // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the row is emptied.
  for (std::string& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

}  // namespace prefixed_replace
