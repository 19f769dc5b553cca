#include "text/line_reader.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace prefixed_replace {

namespace {

constexpr std::uint8_t byte_order_mark[] = {0xEF, 0xBB, 0xBF};

}  // namespace

bool LineReader::settle_start() {
  const std::size_t seen = std::min(buffer_.size(), std::size(byte_order_mark));
  const bool could_be_mark = std::equal(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(seen),
                                        std::begin(byte_order_mark));
  // A console hands over a typed line as it ends: waiting for three bytes when the first one
  // or two already differ from the mark (an empty line, "\r\n") would hold up the dialogue.
  if (could_be_mark && seen < std::size(byte_order_mark) && !at_end_) return false;
  if (could_be_mark && seen == std::size(byte_order_mark)) start_ = seen;
  start_settled_ = true;
  return true;
}

Result<std::string> LineReader::read_line() {
  constexpr std::size_t chunk = 64 * 1024;
  std::size_t scanned = start_;
  for (;;) {
    if (!start_settled_ && settle_start()) scanned = std::max(scanned, start_);
    const auto newline = std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(scanned), buffer_.end(), '\n');
    if (start_settled_ && (newline != buffer_.end() || at_end_)) {
      const std::size_t end =
          newline == buffer_.end() ? buffer_.size() : static_cast<std::size_t>(newline - buffer_.begin()) + 1;
      std::string line(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                       buffer_.begin() + static_cast<std::ptrdiff_t>(end));
      start_ = end;
      if (!line.empty()) handed_out_bytes_ = true;
      if (!is_valid_utf8(line)) return SystemError{"read", 0, "stream did not contain valid UTF-8"};
      return line;
    }
    scanned = buffer_.size();
    // Drop what earlier lines took before growing the buffer.
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      scanned -= start_;
      start_ = 0;
    }
    const std::size_t filled = buffer_.size();
    buffer_.resize(filled + chunk);
    Result<std::size_t> got = read_some_({buffer_.data() + filled, chunk});
    buffer_.resize(filled + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) at_end_ = true;
  }
}

}  // namespace prefixed_replace
