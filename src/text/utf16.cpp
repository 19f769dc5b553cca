/*
 * Converts between UTF-16 and UTF-8 without reporting errors. Both the piecewise and the one-shot
 * way to UTF-8 run through the stream decoder, which holds back a high surrogate until the next
 * unit shows whether it is paired. A caller must therefore end the stream with `finish`, or a
 * trailing high surrogate never reaches the output.
 */
#include "text/utf16.hpp"

namespace prefixed_replace {
namespace {

bool is_high(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(char32_t c, std::string& out) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));  // surrogates too: the invalid form, on purpose
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

}  // namespace

void Utf16StreamDecoder::decode(std::u16string_view units, std::string& out) {
  for (const char16_t unit : units) {
    if (pending_ != 0) {
      if (is_low(unit)) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(0x10000 + ((static_cast<char32_t>(pending_) - 0xD800) << 10) + (unit - 0xDC00u), out);
        pending_ = 0;
        continue;
      }
      // The held unit is unpaired and goes out alone; the current one is still handled below, as
      // it may itself open a pair.
      append_utf8(pending_, out);
      pending_ = 0;
    }
    if (is_high(unit)) {
      pending_ = unit;
    } else {
      append_utf8(unit, out);
    }
  }
}

void Utf16StreamDecoder::finish(std::string& out) {
  if (pending_ != 0) append_utf8(pending_, out);
  pending_ = 0;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  Utf16StreamDecoder decoder;
  decoder.decode(text, out);
  decoder.finish(out);
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200
      // give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace prefixed_replace
