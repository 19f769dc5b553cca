#include "text/line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace prefixed_replace {
namespace {

// A byte stream that hands out `input` in reads of at most `step` bytes, then fails if told to.
LineReader::ReadSome stream_of(std::string input, std::size_t step, bool fail_at_end = false) {
  auto at = std::make_shared<std::size_t>(0);
  return [input = std::move(input), step, fail_at_end, at](std::span<std::uint8_t> space) -> Result<std::size_t> {
    if (*at == input.size() && fail_at_end) return SystemError{"read", 5, "Input/output error"};
    const std::size_t n = std::min({step, space.size(), input.size() - *at});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(*at), n, space.begin());
    *at += n;
    return n;
  };
}

TEST(LineReader, SplitsLinesWhateverTheReadSizes) {
  const std::string input = "first\r\nsecond\n\nlast without newline";
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    SCOPED_TRACE("reads of " + std::to_string(step));
    LineReader reader(stream_of(input, step));
    for (const char* expected : {"first\r\n", "second\n", "\n", "last without newline", "", ""}) {
      Result<std::string> line = reader.read_line();
      ASSERT_TRUE(line.ok());
      EXPECT_EQ(*line, expected);
    }
  }
}

TEST(LineReader, RejectsInvalidUtf8) {
  LineReader reader(stream_of("ok\n\xc3\x28\nnext\n", 2));
  EXPECT_EQ(*reader.read_line(), "ok\n");
  Result<std::string> bad = reader.read_line();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
  EXPECT_EQ(bad.error().code, 0);
}

TEST(LineReader, PassesOnReadFailures) {
  LineReader reader(stream_of("partial", 100, true));
  Result<std::string> line = reader.read_line();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().code, 5);
}

TEST(LineReader, LongLines) {
  const std::string long_line(200000, 'x');
  LineReader reader(stream_of(long_line + "\nshort\n", 70000));
  EXPECT_EQ(*reader.read_line(), long_line + "\n");
  EXPECT_EQ(*reader.read_line(), "short\n");
}

// A byte-order mark is dropped at the very start of the stream only, whatever the reads that
// bring it; what is left of the stream reads as before.
TEST(LineReader, DropsAByteOrderMarkAtTheStartOfTheStreamOnly) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // then the end of the input
    bool fails_after = false;        // the read after these lines fails as invalid UTF-8
  };
  const std::string mark = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"a mark before the first answer", mark + "melon\r\nfig\r\n", {"melon\r\n", "fig\r\n"}},
      {"a mark before the second answer stays", "melon\n" + mark + "fig\n", {"melon\n", mark + "fig\n"}},
      {"a second mark stays", mark + mark + "x\n", {mark + "x\n"}},
      {"a mark before an empty first line", mark + "\nfig\n", {"\n", "fig\n"}},
      {"a mark and nothing else", mark, {}},
      {"the first two bytes of a mark are not one", "\xEF\xBB", {}, true},
      {"a mark's first byte before other text", "\xEFx\n", {}, true},
      {"a UTF-16 mark (a file written by PowerShell 5.1's >) is refused", std::string("\xFF\xFEm\0\n", 5), {}, true},
      {"an empty first line", "\nfig\n", {"\n", "fig\n"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
      LineReader reader(stream_of(c.input, step));
      for (const std::string& expected : c.lines) {
        Result<std::string> line = reader.read_line();
        ASSERT_TRUE(line.ok());
        EXPECT_EQ(*line, expected);
      }
      Result<std::string> last = reader.read_line();
      if (c.fails_after) {
        ASSERT_FALSE(last.ok());
        EXPECT_EQ(last.error().text, "stream did not contain valid UTF-8");
      } else {
        ASSERT_TRUE(last.ok());
        EXPECT_EQ(*last, "");
      }
    }
  }
}

// A console hands over a line only once it is typed: a first line shorter than a mark that
// cannot be one is handed out without another read, which would wait for the next answer.
TEST(LineReader, AShortFirstLineIsNotHeldBackToLookForAMark) {
  for (const std::string typed : {"\r\n", "\n", "a\n"}) {
    SCOPED_TRACE(testing::PrintToString(typed));
    int reads = 0;
    LineReader reader([&](std::span<std::uint8_t> space) -> Result<std::size_t> {
      if (reads++ > 0) return SystemError{"read", 4, "read again before the line was handed out"};
      std::copy(typed.begin(), typed.end(), space.begin());
      return typed.size();
    });
    Result<std::string> line = reader.read_line();
    ASSERT_TRUE(line.ok()) << line.error().text;
    EXPECT_EQ(*line, typed);
  }
}

// The driver tells an empty input (a second run in one pipeline) from a first line that trims
// to nothing.
TEST(LineReader, TellsAnEmptyInputFromAnEmptyFirstLine) {
  struct Case {
    const char* name;
    std::string input;
    bool ended_before_first_line;
  };
  const Case cases[] = {
      {"nothing at all", "", true},
      {"only a byte-order mark", "\xEF\xBB\xBF", true},
      {"an empty first line", "\n", false},
      {"a first line of white space", " \t\r\n", false},
      {"a first line without its line feed", "melon", false},
      {"two answers", "melon\nfig\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(stream_of(c.input, 1));
    // As the driver reads: both answers, then the question.
    ASSERT_TRUE(reader.read_line().ok());
    ASSERT_TRUE(reader.read_line().ok());
    EXPECT_EQ(reader.ended_before_first_line(), c.ended_before_first_line);
  }
}

}  // namespace
}  // namespace prefixed_replace
