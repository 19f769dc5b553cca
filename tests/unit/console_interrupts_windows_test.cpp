// The console control handler, called directly on a thread of its own as the console calls it:
// it waits while an overwrite holds interrupts back, and removes only the temporary file
// published at the moment it runs.

#include "platform/windows/interrupts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "scratch_folder_windows.hpp"

namespace prefixed_replace {
namespace {

using testing::ScratchFolder;

TEST(ConsoleInterrupts, AnInterruptDuringAHoldWaitsForItsEnd) {
  for (const DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT}}) {
    SCOPED_TRACE("event " + std::to_string(event));
    ScratchFolder folder;
    folder.write(L".a.bin.12345678.tmp", "new");
    const std::wstring temporary = folder.path(L".a.bin.12345678.tmp");
    ConsoleInterrupts interrupts;
    interrupts.publish_temporary(temporary);
    ASSERT_TRUE(interrupts.hold());

    BOOL handled = TRUE;
    std::thread handler([&] { handled = interrupts.on_control_event(event); });
    // The handler has taken note of the interrupt and let go of the lock: it is waiting, or (a
    // handler that does not wait) done, temporary file removed.
    interrupts.wait_for_interrupt();
    EXPECT_TRUE(folder.exists(L".a.bin.12345678.tmp")) << "the handler went on while the hold lasted";

    EXPECT_TRUE(interrupts.release()) << "the interrupt must be told to the holder, which stops";
    handler.join();
    EXPECT_EQ(handled, FALSE) << "the default handler, which ends the process, runs next";
    EXPECT_FALSE(folder.exists(L".a.bin.12345678.tmp"));
    EXPECT_FALSE(interrupts.hold()) << "no overwrite begins once an interrupt has come";
  }
}

TEST(ConsoleInterrupts, RemovesOnlyTheNamePublishedWhenItRuns) {
  struct Row {
    const char* name;
    bool withdraw_first;   // the first name withdrawn (its file committed or discarded)
    bool publish_second;   // then a second file's name published
    bool first_removed;
    bool second_removed;
  };
  const Row rows[] = {
      {"a published name is removed", false, false, true, false},
      {"a withdrawn name is left (the file has become the original)", true, false, false, false},
      {"the next file's name is removed, not the one withdrawn", true, true, false, true},
      {"a second name is removed beside a first one still published (files committed together)", false, true,
       true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    folder.write(L"first.tmp", "1");
    folder.write(L"second.tmp", "2");
    ConsoleInterrupts interrupts;
    const int first = interrupts.publish_temporary(folder.path(L"first.tmp"));
    ASSERT_GE(first, 0);
    if (row.withdraw_first) interrupts.withdraw_temporary(first);
    if (row.publish_second) interrupts.publish_temporary(folder.path(L"second.tmp"));
    BOOL handled = TRUE;
    std::thread handler([&] { handled = interrupts.on_control_event(CTRL_C_EVENT); });
    handler.join();  // nothing held: it does not wait
    EXPECT_EQ(handled, FALSE);
    EXPECT_EQ(!folder.exists(L"first.tmp"), row.first_removed);
    EXPECT_EQ(!folder.exists(L"second.tmp"), row.second_removed);
  }
}

TEST(ConsoleInterrupts, AHoldWithoutAnInterruptEndsQuietly) {
  ConsoleInterrupts interrupts;
  ASSERT_TRUE(interrupts.hold());
  EXPECT_FALSE(interrupts.release());
  ASSERT_TRUE(interrupts.hold()) << "the next overwrite may begin";
  EXPECT_FALSE(interrupts.release());
}

}  // namespace
}  // namespace prefixed_replace
