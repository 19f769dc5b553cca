/*
 * Checks how byte strings are judged as UTF-8, stripped of white space at their end and made
 * printable, each through a table of named rows run in a loop. The functions under test share the
 * view that text is a run of code points, not bytes, so many rows sit right beside a limit: the
 * last valid code point and the first invalid one, or a character whose last byte looks like part
 * of a space. Failures carry the row's name through SCOPED_TRACE.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace prefixed_replace {
namespace {

using namespace std::string_literals;

TEST(Utf8, Validity) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Overlong forms spell a code point in more bytes than it needs: C0 AF carries 0x00 << 6 | 0x2F,
  // a slash, which must not be accepted as one. F4 90 80 80 would be 0x110000, one past the
  // largest code point. The s suffix on the nul row keeps all three bytes, where a plain literal
  // would end the string at the nul.
  const Row rows[] = {
      {"empty", "", true},
      {"ascii with controls", "a\tb\r\n\x7f", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"nul byte", "a\0b"s, true},
      {"lone continuation", "\x80", false},
      {"overlong slash (C0)", "\xc0\xaf", false},
      {"overlong two bytes (C1)", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"last surrogate", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"FF", "\xff", false},
      {"cut two-byte sequence", "a\xc3", false},
      {"cut four-byte sequence", "\xf0\x9f\x98", false},
      {"cut before ascii", "\xe2\x82" "a", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
  }
}

TEST(Utf8, TrimsTrailingWhiteSpaceOnly) {
  struct Row {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // Trimming has to decode whole characters: E2 82 A0 is U+20A0, and although it ends in the same
  // byte as the no-break space C2 A0, it must stay.
  const Row rows[] = {
      {"line feed", "abc\n", "abc"},
      {"carriage return and line feed", "abc\r\n", "abc"},
      {"leading and inner kept", "  abc \t", "  abc"},
      {"inner white space kept", "a b\tc\n", "a b\tc"},
      {"all white space", " \t\n", ""},
      {"vertical tab and form feed", "x\v\f", "x"},
      {"next line U+0085", "x\xc2\x85", "x"},
      {"no-break space U+00A0", "x\xc2\xa0", "x"},
      {"ogham space U+1680", "x\xe1\x9a\x80", "x"},
      {"en quad to hair space", "x\xe2\x80\x80\xe2\x80\x8a", "x"},
      {"line and paragraph separators", "x\xe2\x80\xa8\xe2\x80\xa9", "x"},
      {"narrow no-break and math space", "x\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {"ideographic space U+3000", "x\xe3\x80\x80", "x"},
      {"zero width space U+200B stays", "x\xe2\x80\x8b", "x\xe2\x80\x8b"},
      {"U+001C to U+001F stay", "x\x1c\x1d\x1e\x1f", "x\x1c\x1d\x1e\x1f"},
      {"byte A0 of another character stays", "x\xe2\x82\xa0", "x\xe2\x82\xa0"},
      {"only the white space at the end", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim_trailing_white_space(row.text), row.trimmed);
  }
}

TEST(Utf8, WhiteSpaceIsExactlyTheTwentyFiveCodePoints) {
  int count = 0;
  // The bound is inclusive, so U+10FFFF is tested too. The total shows a code point too many or
  // too few; rows of the trimming table check particular members.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

TEST(Utf8, EscapesForDisplay) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  const Row rows[] = {
      {"plain", "data/file.bin", "data/file.bin"},
      {"non-ascii kept", "caf\xc3\xa9.bin", "caf\xc3\xa9.bin"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"newline and tab", "a\nb\tc\r", "a\\nb\\tc\\r"},
      {"terminal escape", "\x1b[31mred", "\\u{1B}[31mred"},
      {"delete and C1 CSI", "\x7f\xc2\x9b", "\\u{7F}\\u{9B}"},
      {"bidi override", "a\xe2\x80\xae" "b", "a\\u{202E}b"},
      {"invalid bytes", "\xff\xc3(", "\\xFF\\xC3("},
      {"nul", "a\0b"s, "a\\u{0}b"},
      // Invisible characters: a name holding one must not pass for the name without it.
      {"zero width space", "real\xe2\x80\x8b.dat", "real\\u{200B}.dat"},
      {"word joiner", "a\xe2\x81\xa0" "b", "a\\u{2060}b"},
      {"byte order mark", "\xef\xbb\xbf" "a", "\\u{FEFF}a"},
      {"soft hyphen", "a\xc2\xad" "b", "a\\u{AD}b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},
      {"no-break and ideographic spaces", "a\xc2\xa0" "b\xe3\x80\x80", "a\\u{A0}b\\u{3000}"},
      {"variation selector and hangul filler", "a\xef\xb8\x8f" "b\xe3\x85\xa4", "a\\u{FE0F}b\\u{3164}"},
      {"tag character", "a\xf3\xa0\x80\x81", "a\\u{E0001}"},
      {"blank braille pattern", "a\xe2\xa0\x80" "b", "a\\u{2800}b"},
      {"visible neighbours of escaped ranges stay", "\xe2\x80\x90\xe2\x81\xb0\xef\xbc\x81",
       "\xe2\x80\x90\xe2\x81\xb0\xef\xbc\x81"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_for_display(row.bytes), row.shown);
  }
}

}  // namespace
}  // namespace prefixed_replace
