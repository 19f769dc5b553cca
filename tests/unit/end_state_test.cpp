// The line that says what the files hold when a run ends early.

#include "end_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prefixed_replace {
namespace {

// Compares end_state_line's whole output, program prefix and final newline included, with the line
// expected for one state of a run. Each row pairs an EndState and the interrupted flag with that
// text, so a change of wording, plural or punctuation shows up as a failing row. Nothing here
// touches a real file.
struct EndStateCase {
  const char* name;
  EndState state;
  bool interrupted;
  const char* line;
};

TEST(EndStateLine, SaysWhatTheFilesHold) {
  // The state starts with the number of files and the number rewritten, then the name the run
  // stopped at: {5, 2, "c.dat"} leaves 5 - 2 - 1 = 2 files named after it. With none rewritten the
  // line is "no file was changed", unless the last flag says a file is part old, part new; then it
  // reads "0 of 1 file". The plural follows the total, not the number rewritten. Rows that leave
  // out the last flag get its default.
  const std::vector<EndStateCase> cases = {
      {"before any file", {3, 0, "a.dat", {}}, false, "prefixed-replace: no file was changed\n"},
      {"no file named", {0, 0, "", {}}, false, "prefixed-replace: no file was changed\n"},
      {"at the first of one", {1, 0, "a.dat", {}}, false, "prefixed-replace: no file was changed\n"},
      {"in the middle", {5, 2, "c.dat", {}}, false,
       "prefixed-replace: 2 of 5 files rewritten; not rewritten: \"c.dat\" and the 2 named after it\n"},
      {"at the last", {5, 4, "e.dat", {}}, false,
       "prefixed-replace: 4 of 5 files rewritten; not rewritten: \"e.dat\"\n"},
      {"one file, done", {1, 1, "", {"out"}}, false,
       "prefixed-replace: 1 of 1 file rewritten, but the renames in folder \"out\" may not survive a power cut\n"},
      {"all done, a folder not flushed", {7, 7, "", {"out"}}, false,
       "prefixed-replace: 7 of 7 files rewritten, but the renames in folder \"out\" may not survive a power cut\n"},
      {"a folder not flushed before a commit elsewhere", {7, 3, "b/x.dat", {"a"}}, false,
       "prefixed-replace: 3 of 7 files rewritten, but the renames in folder \"a\" may not survive a power cut; "
       "not rewritten: \"b/x.dat\" and the 3 named after it\n"},
      {"interrupted", {5, 2, "c.dat", {}}, true,
       "prefixed-replace: interrupted: 2 of 5 files rewritten; not rewritten: \"c.dat\" and the 2 named after it\n"},
      {"interrupted before any commit", {5, 0, "a.dat", {}}, true, "prefixed-replace: interrupted: no file was changed\n"},
      {"the first file left part old, part new", {1, 0, "a.dat", {}, true}, false,
       "prefixed-replace: 0 of 1 file rewritten; \"a.dat\" is left part old, part new: the next run restores it as "
       "it was\n"},
      {"a file in the middle left part old, part new", {5, 2, "c.dat", {}, true}, false,
       "prefixed-replace: 2 of 5 files rewritten; \"c.dat\" is left part old, part new: the next run restores it as "
       "it was; not rewritten: the 2 named after it\n"},
      {"a name that needs escaping", {2, 1, "b\n\x1b[2J.dat", {}}, false,
       "prefixed-replace: 1 of 2 files rewritten; not rewritten: \"b\\n\\u{1B}[2J.dat\"\n"},
  };
  for (const EndStateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong line does not hide the rows after it.
    EXPECT_EQ(end_state_line(c.state, c.interrupted), c.line);
  }
}

}  // namespace
}  // namespace prefixed_replace
