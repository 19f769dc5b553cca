// Fuzz target: the answer reader. Lines are read from the input in reads of varying sizes;
// after a byte-order mark at the very start, which is dropped, each must be the next piece of
// the input up to a line feed, refused exactly when it is not
// well-formed UTF-8 (by a reference validator written from the table of well-formed byte
// sequences), and trimmed of exactly its trailing White_Space.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "text/line_reader.hpp"
#include "text/utf8.hpp"

namespace {

// A trap ends the process, which the fuzzer records as a crash; unlike `assert`, it stays in force
// under NDEBUG.
void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Well-formed UTF-8 byte sequences, as the Unicode Standard tabulates them (Table 3-7).
bool reference_valid(const std::string& text, std::size_t& i, char32_t& code_point) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[k])); };
  // The bound is tested before the byte is read, so a sequence cut short by the end of the text
  // yields length 0.
  const auto in = [&](std::size_t k, unsigned low, unsigned high) {
    return k < text.size() && b(k) >= low && b(k) <= high;
  };
  const unsigned first = b(i);
  std::size_t length = 0;
  if (first <= 0x7F) length = 1;
  else if (first >= 0xC2 && first <= 0xDF) length = in(i + 1, 0x80, 0xBF) ? 2 : 0;
  else if (first == 0xE0) length = in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  else if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF)
    length = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  else if (first == 0xED) length = in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  else if (first == 0xF0) length = in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  else if (first >= 0xF1 && first <= 0xF3)
    length = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  else if (first == 0xF4) length = in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  // On failure `i` does not move, so a caller's loop has to stop on the result.
  if (length == 0) return false;
  // One byte is a case of its own: 0xFF >> 2 is 0x3F and would turn 0x41 into 0x01. For two bytes
  // the mask is 0x1F.
  code_point = length == 1 ? first : first & (0xFFu >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (b(i + k) & 0x3F);
  i += length;
  return true;
}

// Listing single code points keeps this check independent of the ranges in `is_white_space`.
bool listed_white_space(char32_t c) {
  static constexpr char32_t listed[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                        0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                                        0x205F, 0x3000};
  return std::find(std::begin(listed), std::end(listed), c) != std::end(listed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size, 1 to 17 (0 gives 1, 16 gives 17, 17 gives 1 again). Small
  // reads split the byte-order mark and multi-byte sequences between calls.
  const std::size_t step = data[0] % 17 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  // The callback is stored in a `std::function`, which may copy it; the shared pointer keeps one
  // read position for all copies.
  auto at = std::make_shared<std::size_t>(0);
  prefixed_replace::LineReader reader([&input, at, step](std::span<std::uint8_t> space)
                                          -> prefixed_replace::Result<std::size_t> {
    // Once the input is used up this is 0, which the reader takes as the end.
    const std::size_t n = std::min({step, space.size(), input.size() - *at});
    if (n > 0) std::memcpy(space.data(), input.data() + *at, n);
    *at += n;
    return n;
  });
  // An input shorter than three bytes compares unequal, so a partial mark counts as content and
  // must be refused as invalid.
  const bool marked = input.compare(0, 3, "\xEF\xBB\xBF") == 0;
  std::size_t consumed = marked ? 3 : 0;
  // True for a lone byte-order mark as well, since its three bytes are already consumed.
  const bool empty_input = consumed == input.size();
  while (consumed < input.size()) {
    const std::size_t newline = input.find('\n', consumed);
    const std::size_t end = newline == std::string::npos ? input.size() : newline + 1;
    const std::string expected = input.substr(consumed, end - consumed);
    std::vector<char32_t> code_points;
    bool valid = true;
    for (std::size_t i = 0; i < expected.size() && valid;) {
      char32_t c = 0;
      valid = reference_valid(expected, i, c);
      code_points.push_back(c);
    }
    require(prefixed_replace::is_valid_utf8(expected) == valid);
    auto line = reader.read_line();
    // The run ends at the first refused line; nothing is checked after it.
    if (!valid) {
      require(!line.ok());
      return 0;
    }
    require(line.ok() && *line == expected);
    const std::string_view trimmed = prefixed_replace::trim_trailing_white_space(*line);
    // `keep` counts characters, not bytes, so the loop below decodes again from the start to find
    // the byte length. For C3 A9 20 0A, three code points shrink to one, and `kept_bytes` becomes
    // 2.
    std::size_t keep = code_points.size();
    while (keep > 0 && listed_white_space(code_points[keep - 1])) --keep;
    std::size_t kept_bytes = 0;
    for (std::size_t i = 0, n = 0; n < keep;) {
      char32_t c = 0;
      reference_valid(expected, i, c);
      kept_bytes = i;
      ++n;
    }
    require(trimmed == std::string_view(expected).substr(0, kept_bytes));
    consumed = end;
  }
  // With all lines taken, a further read must succeed and return nothing. It also has to come
  // before the next check: for an empty input it is the first read, and only a read can discover
  // the end.
  auto last = reader.read_line();
  require(last.ok() && last->empty());
  require(reader.ended_before_first_line() == empty_input);
  return 0;
}
