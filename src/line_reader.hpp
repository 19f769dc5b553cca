#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/system_error.hpp"

namespace prefixed_replace {

/// Reads lines of UTF-8 text from one byte stream through one buffer, so that what a read
/// brings in beyond a line is kept for the next line.
class LineReader {
 public:
  /// Reads up to span.size() bytes; 0 at the end of the input.
  using ReadSome = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

  explicit LineReader(ReadSome read_some) : read_some_(std::move(read_some)) {}

  /// Everything up to and including the next line feed, or up to the end of the input (then
  /// possibly nothing; the end of the input is no failure). Fails on a read error, or with
  /// "stream did not contain valid UTF-8" when the line is not well-formed UTF-8.
  Result<std::string> read_line();

 private:
  ReadSome read_some_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // buffer_[start_..] is read but not yet handed out
  bool at_end_ = false;
};

}  // namespace prefixed_replace
