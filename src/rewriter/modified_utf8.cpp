#include "rewriter/modified_utf8.hpp"

#include <cstdint>
#include <cstring>

namespace prefixed_replace {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The well-formed UTF-8 sequence of four bytes at `at`, as its code point; none otherwise.
std::optional<std::uint32_t> four_byte_code_point(ByteView utf8, std::size_t at) {
  if (at + 4 > utf8.size()) return std::nullopt;
  const std::uint8_t lead = utf8[at];
  if (lead < 0xF0 || lead > 0xF4) return std::nullopt;
  for (std::size_t i = 1; i < 4; ++i) {
    if (!is_continuation(utf8[at + i])) return std::nullopt;
  }
  const std::uint32_t code_point =
      (std::uint32_t{lead} & 0x07) << 18 | (std::uint32_t{utf8[at + 1]} & 0x3F) << 12 |
      (std::uint32_t{utf8[at + 2]} & 0x3F) << 6 | (std::uint32_t{utf8[at + 3]} & 0x3F);
  if (code_point < 0x10000 || code_point > 0x10FFFF) return std::nullopt;
  return code_point;
}

void append_three_bytes(ByteBuffer& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(0xE0 | (unit >> 12)));
  out.push_back(static_cast<std::uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<std::uint8_t>(0x80 | (unit & 0x3F)));
}

}  // namespace

ByteBuffer to_modified_utf8(ByteView utf8) {
  ByteBuffer out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    if (utf8[i] == 0) {
      out.push_back(0xC0);
      out.push_back(0x80);
      ++i;
      continue;
    }
    if (const std::optional<std::uint32_t> code_point = four_byte_code_point(utf8, i)) {
      const std::uint32_t offset = *code_point - 0x10000;
      append_three_bytes(out, 0xD800 | (offset >> 10));
      append_three_bytes(out, 0xDC00 | (offset & 0x3FF));
      i += 4;
      continue;
    }
    out.push_back(utf8[i++]);
  }
  return out;
}

std::optional<std::size_t> first_bad_modified_utf8(ByteView bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    // Eight bytes of ASCII without a zero byte at a time: most of a class file's text (names,
    // descriptors) is that.
    if (size - i >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, bytes.data() + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101;
      constexpr std::uint64_t highs = 0x8080808080808080;
      if (((eight | ((eight - ones) & ~eight)) & highs) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t lead = bytes[i];
    if (lead >= 0x01 && lead <= 0x7F) {
      ++i;
      continue;
    }
    if (lead >= 0xC0 && lead <= 0xDF) {
      if (i + 1 >= size || !is_continuation(bytes[i + 1])) return i;
      // Two bytes for U+0080 to U+07FF, and for U+0000 alone (C0 80).
      if (lead < 0xC2 && !(lead == 0xC0 && bytes[i + 1] == 0x80)) return i;
      i += 2;
      continue;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
      if (i + 2 >= size || !is_continuation(bytes[i + 1]) || !is_continuation(bytes[i + 2]))
        return i;
      if (lead == 0xE0 && bytes[i + 1] < 0xA0) return i;  // U+0800 on takes three bytes
      i += 3;
      continue;
    }
    return i;  // a zero byte, a continuation without a lead, or a four-byte lead (F0 on)
  }
  return std::nullopt;
}

}  // namespace prefixed_replace
