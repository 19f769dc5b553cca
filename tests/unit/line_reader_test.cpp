#include "line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace prefixed_replace
