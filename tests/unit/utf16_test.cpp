/*
 * Checks UTF-16 to UTF-8 conversion both ways, and in pieces through a decoder that appends to the
 * caller's string. A surrogate without its partner must still come out as bytes that is_valid_utf8
 * rejects, so damaged input stays detectable. The decoder carries state between pieces, so finish
 * has to follow the last one.
 */
#include "text/utf16.hpp"

#include <gtest/gtest.h>

#include "text/utf8.hpp"

namespace prefixed_replace {
namespace {

TEST(Utf16, RoundTrips) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } rows[] = {
      {"ascii", u"data.bin", "data.bin"},
      {"two and three bytes", u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"largest", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {"empty", u"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utf16_to_utf8(row.utf16), row.utf8);
    EXPECT_EQ(utf8_to_utf16(row.utf8), row.utf16);
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeInvalidUtf8) {
  for (const std::u16string& bad : {std::u16string(u"a\xD800"), std::u16string(u"\xDC00z"),
                                    std::u16string(u"\xD800\xD800\xDC00")}) {
    const std::string converted = utf16_to_utf8(bad);
    EXPECT_FALSE(is_valid_utf8(converted)) << escape_for_display(converted);
  }
  EXPECT_EQ(escape_for_display(utf16_to_utf8(u"x\xD800.bin")), "x\\xED\\xA0\\x80.bin");
}

TEST(Utf16, StreamDecoderJoinsPairsSplitBetweenPieces) {
  Utf16StreamDecoder decoder;
  std::string out;
  // D83D waits for its partner; with DE00 it gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  decoder.decode(u"a\xD83D", out);
  EXPECT_EQ(out, "a");
  decoder.decode(u"\xDE00" u"b", out);
  decoder.finish(out);
  EXPECT_EQ(out, "a\xf0\x9f\x98\x80" "b");

  std::string cut;
  Utf16StreamDecoder ends_high;
  ends_high.decode(u"z\xD83D", cut);
  // Were the pending half dropped here, cut would be a plain "z" and pass as valid.
  ends_high.finish(cut);
  EXPECT_FALSE(is_valid_utf8(cut));
}

}  // namespace
}  // namespace prefixed_replace
