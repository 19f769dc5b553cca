/*
 * Checks the progress line in three layers: the text it shows, the moments it is drawn, and what
 * stays on a terminal whose window is resized. The text layer calls the formatting functions
 * directly with tables of inputs and exact expected strings. The other two drive a ProgressLine
 * through a terminal of the test's own, whose clock and width the test sets through a shared
 * struct. Those values must be set before begin_file or add_bytes is called, since the line looks
 * at them during such calls. The resize layer also plays each dialogue on a twin screen that never
 * gets the line, and compares the rows of both.
 */
#include "progress_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "screen_model.hpp"

namespace prefixed_replace {
namespace {

using namespace std::string_literals;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = kib * 1024;
constexpr std::uint64_t gib = mib * 1024;
// Times are counted in nanoseconds throughout, so 1000 * ms is one second.
constexpr std::uint64_t ms = 1'000'000;

// ---- Numbers and units ---------------------------------------------------------------------

TEST(ProgressLineFormat, ByteCounts) {
  struct Row {
    std::uint64_t bytes;
    const char* shown;
  };
  // The tenth is rounded before the unit is settled: mib - 52 is 1023.949 KiB and stays in KiB,
  // while mib - 51 is 1023.9502 KiB and would read 1024.0. With UINT64_MAX, adding half a unit in
  // 64 bits before dividing would wrap to a tiny number.
  const Row rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1075, "1.0 KiB"},  // 1.0498: down
      {1076, "1.1 KiB"},  // 1.0508: up
      {mib - 52, "1023.9 KiB"},
      {mib - 51, "1.0 MiB"},  // rounds to 1024.0 KiB: the next unit
      {mib - 1, "1.0 MiB"},
      {300 * mib, "300.0 MiB"},
      {gib + gib / 4, "1.3 GiB"},  // 1.25: half up
      {1024 * gib, "1.0 TiB"},
      {UINT64_MAX, "16.0 EiB"},  // no overflow in the rounding
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(format_byte_count(row.bytes), row.shown);
  }
}

TEST(ProgressLineFormat, Rates) {
  struct Row {
    const char* name;
    std::uint64_t bytes;
    std::uint64_t nanoseconds;
    const char* shown;
  };
  // No elapsed time must give a zero rate, not a division by zero. Bytes times a billion leaves 64
  // bits from about 17 GiB on, so the last row, whose true rate fits no 64-bit counter, has to
  // stop at the largest value and not wrap.
  const Row rows[] = {
      {"no time yet", 5 * mib, 0, "0 B/s"},
      {"nothing read", 0, 1000 * ms, "0 B/s"},
      {"per second, not per nanosecond", 100 * mib, 2000 * ms, "50.0 MiB/s"},
      {"under a second", 3 * mib, 500 * ms, "6.0 MiB/s"},
      {"slow", 512, 4000 * ms, "128 B/s"},
      {"faster than a counter holds", UINT64_MAX, 1, "16.0 EiB/s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_rate(row.bytes, row.nanoseconds), row.shown);
  }
}

// ---- Widths and cutting --------------------------------------------------------------------

TEST(ProgressLineFormat, DisplayWidths) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t width;
  };
  // Widths are columns, not bytes or code points: a combining mark adds nothing and a wide
  // character adds two. An escape is plain ASCII by the time it is measured, so a, the eight
  // characters of the escape and b make 10.
  const Row rows[] = {
      {"ascii", "levels.dat", 10},
      {"precomposed e acute", "caf\u00e9", 4},
      {"e and a combining acute", "cafe\u0301", 4},
      {"Han characters are wide", "\u4e2d\u6587", 4},
      {"Hangul syllables are wide", "\ud55c\uae00", 4},
      {"fullwidth Latin is wide", "\uff21\uff22", 4},
      {"emoji are wide", "\U0001F600", 2},
      {"Cyrillic is narrow", "\u0444\u0430\u0439\u043b", 4},
      {"an escape is as wide as it is long", "a\\u{200B}b", 10},
      {"empty", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(display_width(row.text), row.width);
  }
}

// Each row cuts the same text from both ends, because a unit that must stay whole has to be
// recognised from its last byte backwards as well as from its first byte forwards.
TEST(ProgressLineFormat, CutsBetweenCharactersOnly) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t columns;
    std::string first;
    std::string last;
  };
  // A unit that does not fit ends the cut, so the result may be narrower than asked. The escaped
  // byte takes four columns: with three, the start yields nothing, while the end yields the two
  // columns of ab.
  const Row rows[] = {
      {"fits whole", "abc", 3, "abc", "abc"},
      {"ascii", "abcdef", 4, "abcd", "cdef"},
      {"nothing fits", "abc", 0, "", ""},
      {"two-byte characters stay whole", "\u00e9\u00e8\u00ea", 2, "\u00e9\u00e8", "\u00e8\u00ea"},
      {"a wide character that does not fit is left out", "a\u4e2d\u6587b", 2, "a", "b"},
      {"wide characters in an even room", "\u4e2d\u6587\u5b57", 4, "\u4e2d\u6587", "\u6587\u5b57"},
      {"a combining mark stays with its letter", "xe\u0301y", 2, "xe\u0301", "e\u0301y"},
      {"four-byte characters stay whole", "\U0001F600\U0001F601", 3, "\U0001F600", "\U0001F601"},
      {"an escaped code point stays whole", "a\\u{200B}b", 5, "a", "b"},
      {"an escaped byte stays whole", "\\xFFab", 3, "", "ab"},
      {"an escaped quote stays whole", "a\\\"b", 2, "a", "b"},
      {"an escaped quote fits whole", "a\\\"b", 3, "a\\\"", "\\\"b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_columns(row.text, row.columns), row.first);
    EXPECT_EQ(last_columns(row.text, row.columns), row.last);
  }
}

// ---- The line ------------------------------------------------------------------------------

ProgressFigures figures(std::string_view path) {
  // These figures fix the front of the line: 120 MiB in two seconds is 60.0 MiB/s, and file
  // number, bytes and rate with their gaps take 9 + 2 + 19 + 2 + 10 = 42 columns. Two spaces and
  // two quotes bring that to 46 before any of the path.
  return {.file_number = 3,
          .file_count = 10,
          .bytes_done = 120 * mib,
          .bytes_known = 300 * mib,
          .elapsed_ns = 2000 * ms,
          .path = path};
}

TEST(ProgressLineFormat, Lines) {
  struct Row {
    const char* name;
    ProgressFigures figures;
    std::size_t columns;
    std::string line;
  };
  // At 80 columns the room is 77, which leaves 31 for the path. The dots take 3 and the file name
  // with its slash 11, so 17 of the x characters remain.
  const std::string long_path = "very/long/folder/name/for/" + std::string(40, 'x') + "/levels.dat";
  ProgressFigures grown = figures("a.dat");
  grown.bytes_known = 100 * mib;  // the file grew while it was read
  // The width given is the terminal's, and three columns of it stay free. At 53 the room is 50,
  // which is 46 plus a path of four; a fifth character brings in the dots. As the room shrinks,
  // whole parts go from the right: path, rate, bytes, then the file number, which needs 9 columns
  // and so a terminal of 12.
  const Row rows[] = {
      {"everything fits", figures("data/levels.dat"), 100,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"data/levels.dat\""},
      {"three columns stay free", figures("abcd"), 53,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"abcd\""},
      {"one column more cuts the path", figures("abcde"), 53,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"...e\""},
      {"a long path keeps its end", figures(long_path), 80,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"..." + std::string(17, 'x') +
           "/levels.dat\""},
      {"unknown width is taken as 80", figures(long_path), 0,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"..." + std::string(17, 'x') +
           "/levels.dat\""},
      {"no room for a path", figures("abc"), 50, "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s"},
      {"no room for the rate", figures("abc"), 40, "file 3/10  120.0 MiB/300.0 MiB"},
      {"no room for the bytes", figures("abc"), 20, "file 3/10"},
      {"just the file number", figures("abc"), 12, "file 3/10"},
      {"no room for anything", figures("abc"), 11, ""},
      {"a terminal as narrow as the free columns", figures("abc"), 3, ""},
      {"a one-column terminal", figures("abc"), 1, ""},
      {"control characters are escaped", figures("a\x1b[2J\n.dat"), 100,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"a\\u{1B}[2J\\n.dat\""},
      {"invalid bytes and quotes are escaped", figures("a\xff\"b"), 100,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"a\\xFF\\\"b\""},
      {"invisible characters are escaped", figures("real\u200b.dat"), 100,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"real\\u{200B}.dat\""},
      {"an escape is not cut", figures("\u200bxy"), 56,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"...xy\""},
      {"wide characters count twice", figures("\u4e2d\u6587\u5b57\u7b26"), 56,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"...\u5b57\u7b26\""},
      {"a wide character that would reach the last column is left out",
       figures("\u4e2d\u6587\u5b57\u7b26"), 55,
       "file 3/10  120.0 MiB/300.0 MiB  60.0 MiB/s  \"...\u7b26\""},
      {"more done than known shows the bytes done as known", grown, 100,
       "file 3/10  120.0 MiB/120.0 MiB  60.0 MiB/s  \"a.dat\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(progress_line_text(row.figures, row.columns), row.line);
  }
}

// Goes through every width from 1 to 130, so that each point where a part is dropped or a wide
// character straddles the limit is met with each kind of path.
TEST(ProgressLineFormat, NeverWiderThanTheTerminalLessTheFreeColumns) {
  const std::string paths[] = {
      "plain/levels.dat",
      "\u4e2d\u6587/\u6587\u4ef6\u540d\u5b57\u5f88\u957f\u5f88\u957f.dat",
      "e\u0301\u00e9\U0001F600/\x1b\x07\xff\u202e.dat",
      std::string(300, 'y') + "\u4e2d",
  };
  for (const std::string& path : paths) {
    for (std::size_t columns = 1; columns <= 130; ++columns) {
      SCOPED_TRACE(path + " in " + std::to_string(columns) + " columns");
      const std::string line = progress_line_text(figures(path), columns);
      // The sizes are unsigned, so a plain subtraction would wrap on a terminal narrower than the
      // free columns and let a line of any width pass.
      const std::size_t room = columns > kept_free_columns ? columns - kept_free_columns : 0;
      EXPECT_LE(display_width(line), room);
      // From 60 columns on the room is at least 57, and the front and quotes use 46 of it. The 11
      // left hold the dots and some of the path's end, so an empty or pathless line here would be
      // a failure that the width check alone misses.
      if (columns >= 60) {
        EXPECT_NE(line.find('"'), std::string::npos);  // the path is there
      }
    }
  }
  // On a very wide terminal the limit is the fixed maximum, not the terminal's width. The path is
  // long enough to fill the line to exactly that maximum.
  const std::string line = progress_line_text(figures(std::string(2000, 'z')), 5000);
  EXPECT_EQ(display_width(line), max_progress_columns);
}

// The second argument is the width already on screen. Only the difference is padded, and the same
// number of backspaces follows: 5 old columns less 3 new ones gives two spaces and two backspaces.
// The count is in columns, so one Han character over 3 leaves one to clear.
TEST(ProgressLineFormat, RedrawCoversTheOldLineAndEraseLeavesItsStart) {
  EXPECT_EQ(redraw_sequence("abc", 0), "\rabc");
  EXPECT_EQ(redraw_sequence("abc", 5), "\rabc  \b\b");  // the cursor back after the text
  EXPECT_EQ(redraw_sequence("abcdef", 5), "\rabcdef");
  EXPECT_EQ(redraw_sequence("\u4e2d", 3), "\r\u4e2d \b");  // two columns drawn, one to clear
  EXPECT_EQ(erase_sequence(4), "\r    \r");
  EXPECT_EQ(erase_sequence(0), "");
}

// ---- When the line is drawn ----------------------------------------------------------------

// A terminal without VT sequences that keeps what it is sent, on a clock the test moves.
struct ScreenLog {
  std::uint64_t now = 0;
  // Read again at each call of the terminal's columns(), so a test narrows the window by assigning
  // to it between two calls.
  std::size_t columns = 100;
  int clock_reads = 0;
  std::vector<std::string> writes;
  std::string erase;  // what an interrupt would write now
};

// The ProgressLine owns its terminal and destroys it, so everything recorded goes to a log held by
// reference, which can still be read after the line has gone.
class FakeTerminal final : public ProgressTerminal {
 public:
  explicit FakeTerminal(ScreenLog& log) : log_(log) {}
  std::uint64_t now_ns() override {
    ++log_.clock_reads;
    return log_.now;
  }
  // Without VT sequences the line is redrawn with carriage returns, spaces and backspaces alone,
  // which lets the tests compare whole writes as plain strings.
  bool takes_vt_sequences() override { return false; }
  std::size_t columns() override { return log_.columns; }
  std::size_t wrap_columns() override { return log_.columns; }
  void write(std::string_view bytes) override { log_.writes.emplace_back(bytes); }
  // Replaces what was published before: an interrupt writes the latest sequence only, and an empty
  // one means that nothing is on screen to erase.
  void publish_erase(std::string_view bytes) override { log_.erase = bytes; }

 private:
  ScreenLog& log_;
};

class ProgressLineTiming : public ::testing::Test {
 protected:
  std::unique_ptr<ProgressTerminal> terminal() { return std::make_unique<FakeTerminal>(log); }
  // A member of the fixture, so it outlives the ProgressLine local to each test, whose destructor
  // may still write to it.
  ScreenLog log;
};

TEST_F(ProgressLineTiming, AppearsOnlyAfterASecond) {
  ProgressLine progress(terminal(), 2);
  progress.begin_file("a.dat", 64 * mib);
  log.now = 999 * ms;
  // 32 MiB is far more than the amount that makes the line look at the clock, so the silence that
  // follows comes from the time, one millisecond short of a second, and not from a clock left
  // unread.
  progress.add_bytes(32 * mib);
  EXPECT_TRUE(log.writes.empty());
  EXPECT_EQ(log.erase, "");
  log.now = 1000 * ms;
  progress.add_bytes(8 * mib);
  ASSERT_EQ(log.writes.size(), 1u);
  const std::string text = "file 1/2  40.0 MiB/64.0 MiB  40.0 MiB/s  \"a.dat\"";
  EXPECT_EQ(log.writes[0], "\r" + text);
  // An interrupt erases the line and the "^C" echoed after it.
  EXPECT_EQ(log.erase, erase_sequence(text.size() + 2));
}

// The gap between draws is 100 ms, measured from the last draw: at 1099 ms neither more bytes nor
// a new file draws, at 1100 ms the next bytes do. Each add_bytes passes 4 MiB so that the clock is
// read at all.
TEST_F(ProgressLineTiming, RedrawnAtMostTenTimesASecond) {
  ProgressLine progress(terminal(), 1);
  progress.begin_file("a.dat", 0);
  log.now = 1000 * ms;
  progress.add_bytes(4 * mib);
  ASSERT_EQ(log.writes.size(), 1u);
  log.now = 1099 * ms;
  progress.add_bytes(4 * mib);
  progress.begin_file("b.dat", 0);
  EXPECT_EQ(log.writes.size(), 1u);
  log.now = 1100 * ms;
  progress.add_bytes(4 * mib);
  ASSERT_EQ(log.writes.size(), 2u);
  // The start of b.dat drew nothing, yet its name must have been taken over, since the next draw
  // shows it.
  EXPECT_NE(log.writes[1].find("\"b.dat\""), std::string::npos);
}

TEST_F(ProgressLineTiming, ReadsTheClockOnlyAtFileStartsAndEveryFewMebibytes) {
  ProgressLine progress(terminal(), 1);
  // Counted from after the constructor, so the test holds whether or not construction reads the
  // clock.
  const int at_start = log.clock_reads;
  progress.begin_file("a.dat", 0);
  EXPECT_EQ(log.clock_reads, at_start + 1);
  // Windows of 1 MiB: one clock read per four of them, not one per window.
  for (int window = 0; window < 16; ++window) progress.add_bytes(mib);
  EXPECT_EQ(log.clock_reads, at_start + 1 + 4);
  // 4096 single bytes are 4 KiB, far below the 4 MiB that bring on the next read, so the many
  // small calls must cost no clock read.
  for (int piece = 0; piece < 4096; ++piece) progress.add_bytes(1);
  EXPECT_EQ(log.clock_reads, at_start + 1 + 4);
}

TEST_F(ProgressLineTiming, HiddenForAReportThenDrawnAgainBelowIt) {
  ProgressLine progress(terminal(), 2);
  progress.begin_file("a.dat", 10 * mib);
  progress.hide();  // nothing shown yet: nothing to erase
  EXPECT_TRUE(log.writes.empty());
  log.now = 1500 * ms;
  progress.add_bytes(10 * mib);
  ASSERT_EQ(log.writes.size(), 1u);
  // The write is a carriage return followed by the text. The text is ASCII and a first draw has no
  // padding, so its size less one is its width in columns.
  const std::size_t width = log.writes[0].size() - 1;
  progress.hide();
  ASSERT_EQ(log.writes.size(), 2u);
  EXPECT_EQ(log.writes[1], erase_sequence(width));
  EXPECT_EQ(log.erase, "");  // an interrupt now has nothing to erase
  // 200 ms after the last draw, so the interval does not hold back the redraw that begin_file
  // makes. The 10 MiB read so far over 1.7 seconds give 5.9 MiB/s.
  log.now = 1700 * ms;
  progress.begin_file("b.dat", 0);
  ASSERT_EQ(log.writes.size(), 3u);
  // Drawn on the fresh line, with nothing of the old one to pad over.
  EXPECT_EQ(log.writes[2], "\rfile 2/2  10.0 MiB/10.0 MiB  5.9 MiB/s  \"b.dat\"");
}

TEST_F(ProgressLineTiming, AShorterLinePadsOverTheLongerAndTheEraseFollowsIt) {
  ProgressLine progress(terminal(), 2);
  progress.begin_file("long-name.dat", 0);
  log.now = 1000 * ms;
  progress.add_bytes(4 * mib);
  ASSERT_EQ(log.writes.size(), 1u);
  const std::size_t long_width = log.writes[0].size() - 1;
  log.now = 1200 * ms;
  progress.begin_file("s.dat", 0);
  ASSERT_EQ(log.writes.size(), 2u);
  const std::string text = "file 2/2  4.0 MiB/4.0 MiB  3.3 MiB/s  \"s.dat\"";
  // Only the names differ in width, 13 characters against 5, so 8 columns of the old line are left
  // to clear.
  const std::size_t pad = long_width - text.size();
  EXPECT_EQ(log.writes[1], "\r" + text + std::string(pad, ' ') + std::string(pad, '\b'));
  // The padding has already cleared the old tail, so the erase need cover only the new text and
  // the two columns of an echoed "^C", not the longer width drawn before.
  EXPECT_EQ(log.erase, erase_sequence(text.size() + 2));
}

TEST_F(ProgressLineTiming, ErasedWhenTheRunEnds) {
  {
    // The inner scope ends the line's life before the checks: it is the destructor that must erase
    // the line and withdraw the published sequence.
    ProgressLine progress(terminal(), 1);
    progress.begin_file("a.dat", 0);
    log.now = 2000 * ms;
    progress.add_bytes(4 * mib);
    ASSERT_EQ(log.writes.size(), 1u);
  }
  ASSERT_EQ(log.writes.size(), 2u);
  EXPECT_EQ(log.writes[1], erase_sequence(log.writes[0].size() - 1));
  EXPECT_EQ(log.erase, "");
}

// The clock is read at 0, 300 and 600 ms and the line is destroyed at 900 ms, all within the first
// second. With nothing drawn, the destructor must write nothing either, not even an erase.
TEST_F(ProgressLineTiming, AShortRunLeavesNoTrace) {
  {
    ProgressLine progress(terminal(), 3);
    for (const char* path : {"a", "b", "c"}) {
      progress.begin_file(path, 100 * mib);
      progress.add_bytes(100 * mib);
      log.now += 300 * ms;
    }
  }
  EXPECT_TRUE(log.writes.empty());
  EXPECT_EQ(log.erase, "");
}

TEST_F(ProgressLineTiming, FollowsTheTerminalsWidth) {
  ProgressLine progress(terminal(), 1);
  progress.begin_file("a.dat", 0);
  log.now = 1000 * ms;
  // Changed after begin_file and before the draw, so the line must ask for the width when it
  // draws. A room of 17 columns holds the file number but not the bytes.
  log.columns = 20;
  progress.add_bytes(4 * mib);
  ASSERT_EQ(log.writes.size(), 1u);
  EXPECT_EQ(log.writes[0], "\rfile 1/1");
}

TEST_F(ProgressLineTiming, WithoutVtSequencesNoSpaceGoesIntoTheColumnThatWraps) {
  // Drawn 97 columns wide, then the window is narrowed to 40: spaces into the 40th column
  // would wrap to the row below on a console that wraps at once.
  ProgressLine progress(terminal(), 1);
  progress.begin_file(std::string(100, 'p'), 0);
  log.now = 1000 * ms;
  progress.add_bytes(4 * mib);
  ASSERT_EQ(log.writes.size(), 1u);
  ASSERT_EQ(log.writes[0].size(), 1 + 97u);
  log.columns = 40;
  log.now = 1200 * ms;
  progress.add_bytes(4 * mib);
  ASSERT_EQ(log.writes.size(), 2u);
  // This text is 36 columns wide, and at 40 columns there is no room for the path. The old line
  // was 97 wide, but the padding stops at column 39: 3 spaces and not 61.
  const std::string text = "file 1/1  8.0 MiB/8.0 MiB  6.7 MiB/s";
  EXPECT_EQ(log.writes[1],
            "\r" + text + std::string(39 - text.size(), ' ') + std::string(39 - text.size(), '\b'));
  EXPECT_EQ(log.erase, erase_sequence(text.size() + 2));
  // The erase is limited in the same way by the width at the moment of hiding: the line is 36
  // columns wide, but in a window of 20 only 19 may be written.
  log.columns = 20;
  progress.hide();
  EXPECT_EQ(log.writes[2], erase_sequence(19));
}

// ---- A window resized while the line is shown ----------------------------------------------
//
// The line drawn on a model of a terminal's screen (one that rewraps its lines at a resize and
// one that cuts them), with a twin screen that gets the same dialogue, reports and resizes but
// never the line: after every draw the screen must show the twin's rows and the line alone
// below them, and after the end or an interrupt the twin's rows exactly.

const std::vector<std::string> dialogue = {"What are you searching for?:", "melon",
                                           "What are you replacing it with?:", "fig"};

struct ModelState {
  std::uint64_t now = 0;
  std::string erase;             // what an interrupt would write now
  std::size_t late_columns = 0;  // the width told until the next draw is out; 0: the screen's
};

// Passes writes on to a screen model that moves a cursor and keeps rows, so a test compares what
// is left to see and not the bytes sent.
class ModelTerminal final : public ProgressTerminal {
 public:
  ModelTerminal(ScreenModel& screen, bool vt, ModelState& state)
      : screen_(screen), vt_(vt), state_(state) {}
  std::uint64_t now_ns() override { return state_.now; }
  bool takes_vt_sequences() override { return vt_; }
  // While a late width is set, the line is told the width from before the resize although the
  // screen already has the new one.
  std::size_t columns() override {
    return state_.late_columns != 0 ? state_.late_columns : screen_.columns();
  }
  std::size_t wrap_columns() override { return columns(); }
  void write(std::string_view bytes) override { screen_.write(bytes); }
  void publish_erase(std::string_view bytes) override { state_.erase = bytes; }

 private:
  ScreenModel& screen_;
  bool vt_;
  ModelState& state_;
};

struct Step {
  enum Kind { draw, resize, late_resize, report, interrupt, end } kind;
  std::size_t columns = 0;  // for a resize
};

constexpr Step draw{Step::draw};
constexpr Step report{Step::report};  // the line hidden, a line written, the line drawn below
constexpr Step interrupt{Step::interrupt};
constexpr Step end{Step::end};
constexpr Step resize(std::size_t columns) { return {Step::resize, columns}; }
// The screen is resized, and the next draw is cut for the old width (told late, or the window
// resized while the draw was on its way).
constexpr Step late_resize(std::size_t columns) { return {Step::late_resize, columns}; }

const char* model_name(ScreenModel::Resize resize) {
  return resize == ScreenModel::Resize::rewraps ? "a terminal that rewraps"
                                                : "a terminal that cuts its rows";
}

// Plays the steps on the screen and mirrors on the twin everything but the line. A list must end
// with end or interrupt, the two steps that make the final comparison and return.
void run_on_model(ScreenModel::Resize resize, bool vt, std::size_t columns,
                  const std::vector<Step>& steps) {
  ScreenModel screen(resize, columns, dialogue);
  ScreenModel twin(resize, columns, dialogue);
  ModelState state;
  // Held by pointer so that the end step can destroy it before comparing. Screen and state are
  // declared first and so destroyed last: after an interrupt step the line is destroyed on return
  // and may still use both.
  auto progress =
      std::make_unique<ProgressLine>(std::make_unique<ModelTerminal>(screen, vt, state), 1);
  // Long enough to be cut at any width here.
  progress->begin_file("data/" + std::string(150, 'x') + "/levels.dat", 600 * mib);
  // The first second is over before any step, so even the first draw step shows the line.
  state.now = 1000 * ms;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Step& step = steps[index];
    SCOPED_TRACE("step " + std::to_string(index + 1));
    switch (step.kind) {
      case Step::draw: {
        // 200 ms exceeds the gap kept between draws and the bytes added are enough for a clock
        // check, so a draw step is never skipped for timing.
        state.now += 200 * ms;
        progress->add_bytes(ProgressLine::clock_check_bytes);
        std::vector<std::string> expected = twin.rows();
        const std::vector<std::string> rows = screen.rows();
        if (state.late_columns != 0) {  // a line too long for the screen, but on one row
          // Cleared as soon as the draw is out, so the late width misleads one draw only and the
          // next must put right what that draw left.
          state.late_columns = 0;
          ASSERT_EQ(rows.size(), expected.size() + 1) << testing::PrintToString(rows);
          EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.end() - 1), expected);
          break;
        }
        // At the 10 columns used here the room is 7, one short of "file 1/1". The old line must
        // still be removed, which leaves the twin's rows alone and nothing for an interrupt to
        // erase.
        if (screen.columns() < 12) {  // not even the file number fits
          EXPECT_EQ(rows, expected);
          EXPECT_EQ(state.erase, "");
          break;
        }
        ASSERT_EQ(rows.size(), expected.size() + 1) << testing::PrintToString(rows);
        EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.end() - 1), expected);
        EXPECT_EQ(rows.back().rfind("file 1/1", 0), 0u) << rows.back();
        // The line is ASCII here, so its size is its width. The free columns are taken from the
        // screen's present width, which shows that the draw followed the resize.
        EXPECT_LE(rows.back().size(), screen.columns() - kept_free_columns);
        EXPECT_NE(state.erase, "");
        break;
      }
      case Step::late_resize:
        // Must be taken before the fall through into the resize, after which the old width is
        // gone.
        state.late_columns = screen.columns();
        [[fallthrough]];
      case Step::resize:
        screen.resize(step.columns);
        twin.resize(step.columns);
        break;
      case Step::report:
        // The line must be gone before the report is written, or the report would land on its row
        // and the screen would differ from the twin at the next comparison.
        progress->hide();
        EXPECT_EQ(state.erase, "");
        screen.write("report\n");
        twin.write("report\n");
        break;
      case Step::interrupt:
        screen.write("^C");  // the terminal's echo, at the cursor
        // Replays the sequence last published without calling the line, as an interrupt would.
        // After a resize with no draw in between, that sequence was made for the old width and
        // must still clear every row the line now takes.
        screen.write(state.erase);
        EXPECT_EQ(screen.rows(), twin.rows());
        return;
      case Step::end:
        progress.reset();
        EXPECT_EQ(screen.rows(), twin.rows());
        EXPECT_EQ(state.erase, "");
        return;
    }
  }
  // Without this, a list lacking its last step would pass with no final comparison made.
  FAIL() << "a case ends with its end or an interrupt";
}

struct ResizeCase {
  const char* name;
  std::size_t columns;  // at the start
  std::vector<Step> steps;
  bool without_vt_too;  // no narrowing: a terminal without VT sequences leaves nothing either
};

// The first draw is cut to the width less three, so 97 columns at a width of 100. On a terminal
// that rewraps, those take two rows at 60 and three at 40, and 97 rows at a width of one. Cases
// that narrow the window are marked false, since they are run with VT sequences only.
const ResizeCase resize_cases[] = {
    {"the same width", 100, {draw, draw, end}, true},
    {"the same width, then an interrupt", 100, {draw, draw, interrupt}, true},
    {"wider, drawn again, then the end", 40, {draw, resize(100), draw, end}, true},
    {"wider, then an interrupt", 40, {draw, resize(100), interrupt}, true},
    {"wider, then a report", 40, {draw, resize(100), report, draw, end}, true},
    {"narrower to two rows, then the end", 100, {draw, resize(60), end}, false},
    {"narrower to three rows, drawn again, then the end",
     100,
     {draw, resize(40), draw, end},
     false},
    {"narrower, drawn, wider, drawn, then the end",
     100,
     {draw, resize(40), draw, resize(100), draw, end},
     false},
    {"narrower and wider again before a draw",
     100,
     {draw, resize(40), resize(100), draw, end},
     false},
    {"narrower, then an interrupt", 100, {draw, resize(40), interrupt}, false},
    {"narrower, drawn, wider, then an interrupt",
     100,
     {draw, resize(40), draw, resize(100), interrupt},
     false},
    {"narrower, then a report, then drawn below it",
     100,
     {draw, resize(40), report, draw, end},
     false},
    {"narrower than the file number, drawn, then the end",
     100,
     {draw, resize(10), draw, end},
     false},
    {"narrower to a column", 100, {draw, resize(1), end}, false},
    {"narrower while a draw is on its way", 100, {draw, late_resize(40), draw, draw, end}, false},
    {"narrower while a draw is on its way, then an interrupt",
     100,
     {draw, late_resize(40), draw, interrupt},
     false},
    {"narrower while a draw is on its way, then the end",
     100,
     {draw, late_resize(40), draw, end},
     false},
};

// Each case runs on both screen models, because the same resize leaves the old line on several
// rows on one and cut to a single row on the other, and the line is not told which it has.
TEST(ProgressLineResized, VtTerminalsKeepNothingOfTheLine) {
  for (const ResizeCase& row : resize_cases) {
    for (const auto resize : {ScreenModel::Resize::rewraps, ScreenModel::Resize::clips}) {
      SCOPED_TRACE(std::string(row.name) + ", on " + model_name(resize));
      run_on_model(resize, true, row.columns, row.steps);
    }
  }
}

TEST(ProgressLineResized, TerminalsWithoutVtSequencesKeepNothingWhenNotNarrowed) {
  for (const ResizeCase& row : resize_cases) {
    // A list that narrows the window is left out: without VT sequences the line is not expected to
    // clear rows that a rewrap has made of it.
    if (!row.without_vt_too) continue;
    for (const auto resize : {ScreenModel::Resize::rewraps, ScreenModel::Resize::clips}) {
      SCOPED_TRACE(std::string(row.name) + ", on " + model_name(resize));
      run_on_model(resize, false, row.columns, row.steps);
    }
  }
}

}  // namespace
}  // namespace prefixed_replace
