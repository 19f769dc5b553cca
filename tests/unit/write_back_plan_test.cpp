/*
 * Checks two decisions made before a file is written back: which method puts the new content in
 * place, and what a temporary file beside the target is called. plan_write_back maps a set of
 * facts to one method and one reason, and the rows start from default facts, which mean a rename,
 * and change one or two of them. temporary_name_beside keeps the folder and at most 200 bytes of
 * the file's name, then adds a random suffix.
 */
#include "platform/write_back_plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/temporary_name.hpp"

namespace prefixed_replace {
namespace {

using enum WriteBackMethod;
using enum WriteBackReason;

TEST(WriteBackPlan, OneDecisionPerSetOfFacts) {
  struct Row {
    const char* name;
    WriteBackFacts facts;
    WriteBackMethod method;
    WriteBackReason reason;
  };
  const WriteBackFacts plain{};
  // Facts not named in a row keep their defaults. Designators must follow the order in which the
  // fields are declared, which is not the order of precedence: owner_restorable is written before
  // alternate_data_streams, yet the streams are the reason given.
  const Row rows[] = {
      {"a plain file is renamed over", plain, rename_over, plain_file},
      {"hard links all see the change", {.link_count = 2}, in_place, several_hard_links},
      {"attributes that cannot be copied would be lost", {.attributes_not_copyable = true}, in_place,
       attributes_not_copyable},
      {"an owner the process cannot give", {.owner_restorable = false}, in_place, owner_not_restorable},
      {"alternate data streams would be lost", {.alternate_data_streams = true}, in_place,
       alternate_data_streams},
      {"security a new file cannot be given", {.security_copyable = false}, in_place,
       security_not_copyable},
      {"a folder refusing a temporary file", {.folder_refuses_temporary = true}, in_place,
       folder_refuses_temporary},
      {"a rename that could not be made durable", {.folder_cannot_be_flushed = true}, in_place,
       folder_cannot_be_flushed},
      {"a mount point", {.mount_point = true}, in_place, mount_point},
      {"a device or pipe", {.regular = false}, write_through, not_a_regular_file},
      // Whatever else holds, what is not a regular file cannot be replaced or reserved.
      {"a device with several links", {.regular = false, .link_count = 3}, write_through,
       not_a_regular_file},
      // The first fact in the table's order is the reason given.
      {"links and attributes", {.link_count = 2, .attributes_not_copyable = true}, in_place,
       several_hard_links},
      {"attributes and a refusing folder",
       {.attributes_not_copyable = true, .folder_refuses_temporary = true}, in_place,
       attributes_not_copyable},
      {"streams and an owner the process cannot give",
       {.owner_restorable = false, .alternate_data_streams = true}, in_place, alternate_data_streams},
      {"security and a folder that cannot be flushed",
       {.folder_cannot_be_flushed = true, .security_copyable = false}, in_place, security_not_copyable},
      {"a pipe whose security cannot be copied", {.regular = false, .security_copyable = false},
       write_through, not_a_regular_file},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WriteBackPlan plan = plan_write_back(row.facts);
    EXPECT_EQ(plan.method, row.method);
    // Many facts lead to the same in_place, so only the reason shows which of two facts decided.
    EXPECT_EQ(plan.reason, row.reason);
  }
}

// A continuation byte of UTF-8: 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

TEST(TemporaryName, KeepsItsShapeAndCutsLongNamesBetweenCharacters) {
  struct Row {
    const char* name;
    std::string target;
    std::string kept;  // the part of the name the temporary name holds
  };
  const std::string e_acute = "\xc3\xa9";
  std::string many_e;
  for (int i = 0; i < 150; ++i) many_e += e_acute;  // 300 bytes: byte 200 starts a character
  // The x shifts each character to an odd offset, so the one starting at byte 199 would be split
  // by a cut at 200. The name is cut to 199 bytes instead: the x and 99 whole characters.
  std::string offset_e = "x" + many_e;              // byte 200 is inside a character
  const Row rows[] = {
      {"a short name", "data.bin", "data.bin"},
      {"the folder stays in front", "some/folder/data.bin", "data.bin"},
      {"a long ASCII name is cut at 200 bytes", std::string(300, 'n'), std::string(200, 'n')},
      {"two-byte characters, cut at a boundary", many_e, many_e.substr(0, 200)},
      {"two-byte characters, cut before the split one", offset_e, offset_e.substr(0, 199)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string temporary = temporary_name_beside(row.target);
    const std::size_t slash = row.target.find_last_of('/');
    // The slash belongs to the folder part: for "some/folder/data.bin" it is found at 11, and the
    // first 12 bytes are the folder. A bare name has an empty folder.
    const std::string folder = slash == std::string::npos ? "" : row.target.substr(0, slash + 1);
    // An assertion that stops the test, since the offsets below are only meaningful once the
    // folder matches.
    ASSERT_EQ(temporary.substr(0, folder.size()), folder);
    // For "data.bin" this part is 1 + 8 + 1 + 8 + 4 = 22 bytes long.
    const std::string name = temporary.substr(folder.size());
    // ".NAME.XXXXXXXX.tmp"
    ASSERT_EQ(name.size(), 1 + row.kept.size() + 1 + 8 + 4);
    EXPECT_EQ(name.front(), '.');
    EXPECT_EQ(name.substr(1, row.kept.size()), row.kept);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    // The byte after the kept part must not be the tail of a character cut in two.
    EXPECT_FALSE(is_continuation(name[1 + row.kept.size()]));
  }
  // Both calls get the same target, so only the suffix can make the names differ.
  EXPECT_NE(temporary_name_beside("a.bin"), temporary_name_beside("a.bin")) << "the suffix is random";
}

}  // namespace
}  // namespace prefixed_replace
