// Temporary names as the Windows layer makes them: the target's name through UTF-8 and back.
// Cut between UTF-8 characters, the name stays valid UTF-16 (no pair split) and short enough
// for any Windows file system (255 UTF-16 units).

#include <gtest/gtest.h>

#include <string>

#include "platform/temporary_name.hpp"
#include "text/utf16.hpp"
#include "text/utf8.hpp"

namespace prefixed_replace {
namespace {

bool is_valid_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

TEST(TemporaryName, LongNamesStayValidUtf16) {
  const std::u16string pair = u"\U0001F600";  // four bytes of UTF-8, two units of UTF-16
  const std::u16string cjk = u"\u4e2d";       // three bytes, one unit
  struct Row {
    const char* name;
    std::u16string target;
  };
  const Row rows[] = {
      {"pairs from the start", [&] { std::u16string s; for (int i = 0; i < 100; ++i) s += pair; return s; }()},
      // 200 bytes falls one, two and three bytes into a four-byte character.
      {"pairs after one byte", u"x" + [&] { std::u16string s; for (int i = 0; i < 100; ++i) s += pair; return s; }()},
      {"pairs after two bytes", u"xy" + [&] { std::u16string s; for (int i = 0; i < 100; ++i) s += pair; return s; }()},
      {"pairs after three bytes", u"xyz" + [&] { std::u16string s; for (int i = 0; i < 100; ++i) s += pair; return s; }()},
      {"three-byte characters", [&] { std::u16string s; for (int i = 0; i < 120; ++i) s += cjk; return s; }()},
      {"in a folder", u"some/folder/" + [&] { std::u16string s; for (int i = 0; i < 90; ++i) s += pair; return s; }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string target = utf16_to_utf8(row.target);
    ASSERT_TRUE(is_valid_utf8(target));
    const std::u16string temporary = utf8_to_utf16(temporary_name_beside(target));
    EXPECT_TRUE(is_valid_utf16(temporary));
    const std::size_t slash = row.target.find_last_of(u'/');
    const std::size_t start = slash == std::u16string::npos ? 0 : slash + 1;
    ASSERT_EQ(temporary.substr(0, start), row.target.substr(0, start)) << "the folder stays in front";
    const std::u16string name = temporary.substr(start);
    EXPECT_LE(name.size(), 255u);
    // ".", a prefix of the name, ".XXXXXXXX.tmp"
    ASSERT_GT(name.size(), 14u);
    const std::u16string kept = name.substr(1, name.size() - 14);
    EXPECT_EQ(row.target.substr(start, kept.size()), kept);
    EXPECT_GT(kept.size(), 0u);
  }
}

}  // namespace
}  // namespace prefixed_replace
