#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace prefixed_replace {

/// Reads lines of UTF-8 text from one byte stream through one buffer, so that what a read
/// brings in beyond a line is kept for the next line.
///
/// A UTF-8 byte-order mark (EF BB BF) at the very start of the stream is dropped: editors and
/// PowerShell's `Set-Content -Encoding UTF8` write one at the start of a file, and kept it would
/// begin the first answer, which then matches nothing. Only there: one at the start of a later
/// line is part of that line.
class LineReader {
 public:
  /// Reads up to span.size() bytes; 0 at the end of the input.
  using ReadSome = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

  explicit LineReader(ReadSome read_some) : read_some_(std::move(read_some)) {}

  /// Everything up to and including the next line feed, or up to the end of the input (then
  /// possibly nothing; the end of the input is no failure). Fails on a read error, or with
  /// "stream did not contain valid UTF-8" when the line is not well-formed UTF-8.
  Result<std::string> read_line();

  /// True once the input has ended without a byte of its first line (a dropped byte-order mark
  /// aside): the stream was empty, not a first line that trims to nothing.
  bool ended_before_first_line() const { return at_end_ && !handed_out_bytes_; }

 private:
  /// Drops a byte-order mark at the start of the stream once enough of it is read to tell;
  /// false while the bytes read so far could still be the start of one.
  bool settle_start();

  ReadSome read_some_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // buffer_[start_..] is read but not yet handed out
  bool at_end_ = false;
  bool start_settled_ = false;   // the stream's first bytes were checked for a byte-order mark
  bool handed_out_bytes_ = false;  // a line with at least one byte was returned
};

}  // namespace prefixed_replace
