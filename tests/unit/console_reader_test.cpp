// Typed console input: the sequences a Windows console hands over, fed to the reader that turns
// them into answers.

#include "text/console_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/line_reader.hpp"

namespace prefixed_replace {
namespace {

// One console read: characters, or an abort (Ctrl-C while the read waited), or a failure.
struct Step {
  std::u16string typed;
  bool aborted = false;
  bool fails = false;
};

// Hands out the steps in order, one per read (a step longer than the room is cut, as a console
// cuts a long line); past the last step it fails, so a reader that reads on is caught.
class ScriptedConsole final : public ConsoleSource {
 public:
  explicit ScriptedConsole(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Result<ConsoleRead> read(std::span<char16_t> room) override {
    ++reads;
    if (next_ == steps_.size()) return SystemError{"read console", 6, "read past the script"};
    Step& step = steps_[next_];
    if (step.fails) return SystemError{"read console", 6, "The handle is invalid"};
    if (step.aborted) {
      ++next_;
      return ConsoleRead{0, true};
    }
    const std::size_t n = std::min(room.size(), step.typed.size());
    std::copy_n(step.typed.begin(), n, room.begin());
    step.typed.erase(0, n);
    if (step.typed.empty()) ++next_;
    return ConsoleRead{n, false};
  }
  int reads = 0;

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

// The two answers as the driver reads them, or the error that stopped it.
struct Answers {
  std::vector<std::string> lines;
  std::string error;
};

Answers read_two_lines(ConsoleSource& console) {
  ConsoleReader reader(console);
  LineReader lines([&](std::span<std::uint8_t> space) { return reader.read(space); });
  Answers answers;
  for (int i = 0; i < 2; ++i) {
    Result<std::string> line = lines.read_line();
    if (!line.ok()) {
      answers.error = line.error().text;
      return answers;
    }
    answers.lines.push_back(*line);
  }
  return answers;
}

TEST(ConsoleReader, AnswersFromWhatTheConsoleHandsOver) {
  const std::string interrupted = console_read_interrupted;
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    std::string error;
  };
  const Row rows[] = {
      {"two typed lines", {{u"abc\r\n"}, {u"xy\r\n"}}, {"abc\r\n", "xy\r\n"}, ""},
      {"Ctrl-Z at the start of the second line: an empty replacement",
       {{u"abc\r\n"}, {u"\x1a\r\n"}}, {"abc\r\n", ""}, ""},
      {"Ctrl-Z inside the second line ends it there", {{u"abc\r\n"}, {u"xy\x1azz\r\n"}},
       {"abc\r\n", "xy"}, ""},
      {"Ctrl-Z inside the first line: the input ends after it", {{u"ab\x1a\r\n"}, {u"never\r\n"}},
       {"ab", ""}, ""},
      {"Ctrl-Z at the very start", {{u"\x1a\r\n"}}, {"", ""}, ""},
      // Ctrl-C returns a read with no characters, or one that fails as aborted: never the end
      // of the input, which would make the replacement empty.
      {"no characters at the second prompt", {{u"abc\r\n"}, {u""}, {u"late\r\n"}}, {"abc\r\n"},
       interrupted},
      {"aborted at the second prompt", {{u"abc\r\n"}, {u"", true}, {u"late\r\n"}}, {"abc\r\n"},
       interrupted},
      {"aborted at the first prompt", {{u"", true}, {u"abc\r\n"}, {u"x\r\n"}}, {}, interrupted},
      {"aborted in the middle of a long line", {{u"ab"}, {u"", true}, {u"c\r\n"}}, {}, interrupted},
      {"a failing read is the console's error", {{u"abc\r\n"}, {u"", false, true}}, {"abc\r\n"},
       "The handle is invalid"},
      {"a pair split between two reads", {{u"a\xD83D"}, {u"\xDE00" u"b\r\n"}, {u"c\r\n"}},
       {"a\xf0\x9f\x98\x80" "b\r\n", "c\r\n"}, ""},
      {"a high surrogate cut off by Ctrl-Z is not valid text", {{u"a\xD83D\x1a\r\n"}}, {},
       "stream did not contain valid UTF-8"},
      {"a lone low surrogate is not valid text", {{u"\xDE00\r\n"}}, {}, "stream did not contain valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedConsole console(row.steps);
    const Answers answers = read_two_lines(console);
    EXPECT_EQ(answers.lines, row.lines);
    EXPECT_EQ(answers.error, row.error);
  }
}

TEST(ConsoleReader, LongLinesArriveInPiecesAndStayWhole) {
  // A read's room is 4096 units, and the console cuts a longer line where the room ends: here
  // inside a surrogate pair, twice (units 4095-4096 and 8191-8192).
  const std::u16string pair = u"\U0001F600";
  const std::string pair_utf8 = "\xf0\x9f\x98\x80";
  const std::u16string typed = std::u16string(4095, u'e') + pair + std::u16string(8191 - 4097, u'f') + pair +
                               std::u16string(100, u'g') + u"\r\n";
  const std::string expected = std::string(4095, 'e') + pair_utf8 + std::string(8191 - 4097, 'f') +
                               pair_utf8 + std::string(100, 'g') + "\r\n";
  ScriptedConsole console({{typed}, {u"\x1a\r\n"}});
  const Answers answers = read_two_lines(console);
  ASSERT_EQ(answers.error, "");
  EXPECT_EQ(answers.lines, (std::vector<std::string>{expected, ""}));
  EXPECT_GE(console.reads, 4) << "the line came in pieces";
}

TEST(ConsoleReader, ReadsNothingMoreOnceEndedOrInterrupted) {
  for (const bool by_interrupt : {false, true}) {
    SCOPED_TRACE(by_interrupt ? "after Ctrl-C" : "after Ctrl-Z");
    ScriptedConsole console({by_interrupt ? Step{u"", true} : Step{u"\x1a\r\n"}});
    ConsoleReader reader(console);
    std::uint8_t space[16];
    for (int i = 0; i < 3; ++i) {
      Result<std::size_t> got = reader.read(space);
      if (by_interrupt) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text, console_read_interrupted);
      } else {
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, 0u);
      }
    }
    EXPECT_EQ(console.reads, 1);
  }
}

}  // namespace
}  // namespace prefixed_replace
