#include "text/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace prefixed_replace {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the well-formed sequence at the start of `bytes`, or returns none.
std::optional<Decoded> decode_one(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte, C0/C1 (always overlong) or F5-FF
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{value, length};
}

// Ranges of code points that are shown escaped: they control the terminal, change the order
// of what follows, or show as nothing or as a plain space, so a name holding one could pass for
// another. C0 and C1 controls and DEL; the format characters (general category Cf, which holds
// the bidi controls, zero-width spaces and joiners, the byte order mark, the soft hyphen); the
// line and paragraph separators; the other default-ignorable code points (fillers, variation
// selectors, tag characters); every White_Space character but the plain space; and the blank
// braille pattern, which shows as a space.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range escaped_ranges[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x034F, 0x034F}, {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},
    {0x1680, 0x1680}, {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x206F},   {0x2800, 0x2800},   {0x3000, 0x3000},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool needs_escape(char32_t c) {
  for (const Range& range : escaped_ranges) {
    if (c < range.first) return false;  // the ranges are in order
    if (c <= range.last) return true;
  }
  return false;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case; take them a byte at a time without decoding.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::optional<Decoded> decoded = decode_one(bytes.substr(i));
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::optional<Decoded> last = decode_one(text.substr(start, end - start));
    if (!last || last->length != end - start || !is_white_space(last->code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string escape_for_display(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  char hex[16];
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::optional<Decoded> decoded = decode_one(bytes.substr(i));
    if (!decoded) {
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
      shown += hex;
      ++i;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c == '\\' || c == '"') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (needs_escape(c)) {
      std::snprintf(hex, sizeof hex, "\\u{%X}", static_cast<unsigned>(c));
      shown += hex;
    } else {
      shown.append(bytes.substr(i, decoded->length));
    }
    i += decoded->length;
  }
  return shown;
}

}  // namespace prefixed_replace
