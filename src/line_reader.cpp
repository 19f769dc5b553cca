/*
 * Cuts a byte stream into lines by searching a buffer and refilling it in chunks until a line feed
 * or the end of input turns up.
 */
#include "line_reader.hpp"

#include <algorithm>

#include "utf8_text.hpp"

namespace prefixed_replace {

Result<std::string> LineReader::read_line() {
  constexpr std::size_t chunk = 64 * 1024;
  // Bytes from start_ up to this index are known to hold no line feed, so a long line isn't
  // searched again after each refill.
  std::size_t scanned = start_;
  for (;;) {
    const auto newline = std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(scanned), buffer_.end(), '\n');
    if (newline != buffer_.end() || at_end_) {
      const std::size_t end =
          newline == buffer_.end() ? buffer_.size() : static_cast<std::size_t>(newline - buffer_.begin()) + 1;
      std::string line(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                       buffer_.begin() + static_cast<std::ptrdiff_t>(end));
      // Moved on before the UTF-8 check, so a call after an invalid line begins with the line that
      // follows.
      start_ = end;
      if (!is_valid_utf8(line)) return SystemError{"read", 0, "stream did not contain valid UTF-8"};
      return line;
    }
    scanned = buffer_.size();
    // Drop what earlier lines took before growing the buffer.
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      // The index shifts with the erased bytes: 15 buffered with start_ at 10 gives 5.
      scanned -= start_;
      start_ = 0;
    }
    const std::size_t filled = buffer_.size();
    buffer_.resize(filled + chunk);
    Result<std::size_t> got = read_some_({buffer_.data() + filled, chunk});
    // Cuts off the unfilled part of the chunk, or all of it on failure, so padding is never taken
    // for input.
    buffer_.resize(filled + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) at_end_ = true;
  }
}

}  // namespace prefixed_replace
