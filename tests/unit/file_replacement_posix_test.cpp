// The file that was read is the file that is written: another program acting on the name
// between the steps of one replacement, as a table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "gathered_pieces.hpp"
#include "platform/file_system.hpp"

namespace prefixed_replace {
namespace {

// Takes real files in a fresh folder under /tmp through InputFile::open, FileReplacement::begin,
// write, commit and the folder flush, and judges the result by what the folder holds afterwards.
// Two tables slip another program's step in between those calls: one acts on the file's name, the
// other on the folder around it. The remaining tests leave the file alone and check gathered
// writes and the choice of write-back method. begin needs the opened input, and the
// PendingFolderFlush given to commit is flushed after it.
constexpr const char* name_taken = "another file has taken the name since the file was read";
// Expected when the name still leads to the file that was read but its content or times have moved
// on; a different file or a link at the name gives name_taken instead.
constexpr const char* changed = "another program changed the file since it was read";

// Each row builds its own, so no row sees files left by another. The actions take it by reference:
// one object owns the folder and removes it at the end.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/file-replacement-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // The path comes from the fixed pattern above and holds no quote, so single quotes are enough
  // for the shell. rm removes a planted link itself, not what it points to.
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  // The stream is a temporary, closed at the end of the statement, so the content is in the file
  // before the next step runs. An existing file is truncated and keeps its identity and its other
  // links.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // A missing file reads as an empty string, and a link is followed; where either matters, the
  // tests ask lstat instead.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool exists(const std::string& name) const {
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    struct stat st {};
    return ::lstat(path(name).c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

using Action = std::function<void(const Folder&)>;

// Fills the slots where nobody interferes, so the loop can call both actions without testing for
// an empty function.
const Action nothing = [](const Folder&) {};
// The rename puts a different file under the name in one step, while the file that was read lives
// on through the open input.
const Action save_over = [](const Folder& f) {
  f.write("other.bin", "theirs");
  ::rename(f.path("other.bin").c_str(), f.path("a.bin").c_str());
};
// The name has to go first, since symlink fails on one that exists. A write that followed the link
// would land in victim, whose content is checked after each row.
const Action plant_link = [](const Folder& f) {
  ::unlink(f.path("a.bin").c_str());
  ::symlink(f.path("victim").c_str(), f.path("a.bin").c_str());
};
// Same file, more bytes: "old" becomes "old+rec", 3 bytes to 7.
const Action append = [](const Folder& f) { std::ofstream(f.path("a.bin"), std::ios::app) << "+rec"; };
const Action remove_name = [](const Folder& f) { ::unlink(f.path("a.bin").c_str()); };
// Leaves the 3 bytes of content and the size alone, so only the file's times can give the change
// away. The first entry is the access time, the second the modification time.
const Action backdate = [](const Folder& f) {
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, f.path("a.bin").c_str(), times, 0);
};

// A row with a begin_error stops there: its before_commit never runs and its commit_error is not
// looked at.
struct Row {
  const char* name;
  bool hard_linked;           // a second name makes it an overwrite in place
  Action after_open;          // between the open for reading and the write side's open
  Action before_commit;       // between the write side's open and the commit
  const char* begin_error;    // expected description of a failed begin, or null
  const char* commit_error;   // expected description of a failed commit, or null
  const char* content_after;  // what the name holds at the end; null: no file there
};

TEST(FileReplacement, WritesOnlyTheFileThatWasRead) {
  // A changed file is expected to pass begin and be refused at commit, even when the change came
  // before begin. A different file or a link at the name is refused by whichever of the two comes
  // next. A deleted name is no error: the file is created again.
  const Row rows[] = {
      {"undisturbed", false, nothing, nothing, nullptr, nullptr, "new"},
      {"saved over before the write side opens", false, save_over, nothing, name_taken, nullptr, "theirs"},
      {"a link planted before the write side opens", false, plant_link, nothing, name_taken, nullptr,
       nullptr},
      {"appended to before the write side opens", false, append, nothing, nullptr, changed, "old+rec"},
      {"deleted before the write side opens: created again", false, remove_name, nothing, nullptr,
       nullptr, "new"},
      {"saved over before the commit", false, nothing, save_over, nullptr, name_taken, "theirs"},
      {"a link planted before the commit", false, nothing, plant_link, nullptr, name_taken, nullptr},
      {"appended to before the commit", false, nothing, append, nullptr, changed, "old+rec"},
      {"its times changed before the commit", false, nothing, backdate, nullptr, changed, "old"},
      {"deleted before the commit: created again", false, nothing, remove_name, nullptr, nullptr, "new"},
      {"in place, undisturbed", true, nothing, nothing, nullptr, nullptr, "new"},
      {"in place, saved over before the overwrite", true, nothing, save_over, nullptr, name_taken,
       "theirs"},
      {"in place, a link planted before the overwrite", true, nothing, plant_link, nullptr, name_taken,
       nullptr},
      {"in place, appended to before the overwrite", true, nothing, append, nullptr, changed, "old+rec"},
      {"in place, a link planted before the write side opens", true, plant_link, nothing, name_taken,
       nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared first and so destroyed last: the input and the replacement are gone before the
    // folder is removed.
    Folder folder;
    folder.write("a.bin", "old");
    folder.write("victim", "precious");
    if (row.hard_linked) ::link(folder.path("a.bin").c_str(), folder.path("second.bin").c_str());

    PendingFolderFlush folders;
    Result<InputFile> input = InputFile::open(folder.path("a.bin"));
    ASSERT_TRUE(input.ok());
    row.after_open(folder);
    Result<FileReplacement> out = FileReplacement::begin(*input);
    if (row.begin_error != nullptr) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().text, row.begin_error);
    } else {
      ASSERT_TRUE(out.ok()) << out.error().text;
      EXPECT_EQ(out->plan().method, row.hard_linked ? WriteBackMethod::in_place : WriteBackMethod::rename_over);
      row.before_commit(folder);
      // A failed write skips the commit and leaves its error in done, so commit_error is compared
      // with whichever step failed first.
      Result<void> done = out->write(bytes_of("new"));
      if (done.ok()) done = out->commit(folders);
      if (row.commit_error != nullptr) {
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text, row.commit_error);
      } else {
        EXPECT_TRUE(done.ok()) << done.error().text;
      }
    }
    // Has to succeed for refused rows too, where no commit went through.
    EXPECT_TRUE(folders.flush().ok());
    EXPECT_EQ(folder.read("victim"), "precious");
    if (row.content_after != nullptr) {
      EXPECT_EQ(folder.read("a.bin"), row.content_after);
    } else {
      // lstat looks at the name itself, so this tells a link still in place from a regular file
      // written over it.
      struct stat st {};
      ASSERT_EQ(::lstat(folder.path("a.bin").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link is left as it is";
    }
    // grep -q exits with 0 when it finds a .tmp name, so a nonzero status means none is left. The
    // replacement is still alive here: the temporary file must be gone without waiting for its
    // destructor.
    EXPECT_EQ(std::system(("ls -A '" + folder.path("") + "' | grep -q '\\.tmp$'").c_str()) != 0, true)
        << "a temporary file is left";
  }
}

// The folder held from the read is the only one written into: another program moves dir away
// and puts a folder of its own at its path (empty, or with an a.bin of its own) between the read
// and the write side's open, or before the commit. The folder put there gets no file and keeps
// its own; the file read gets the new content in the folder it moved with.
TEST(FileReplacement, NothingIsWrittenIntoAFolderPutAtThePath) {
  struct SwapRow {
    const char* name;
    bool hard_linked;            // an overwrite in place, else a rename over
    bool before_begin;           // else before the commit
    bool newcomer_has_the_name;  // the folder put at the path has an a.bin of its own
  };
  const SwapRow rows[] = {
      {"renamed over, swapped before the write side opens, for an empty folder", false, true, false},
      {"renamed over, swapped before the write side opens, for a folder with the name", false, true, true},
      {"renamed over, swapped before the commit, for an empty folder", false, false, false},
      {"renamed over, swapped before the commit, for a folder with the name", false, false, true},
      {"in place, swapped before the write side opens, for an empty folder", true, true, false},
      {"in place, swapped before the overwrite, for a folder with the name", true, false, true},
  };
  for (const SwapRow& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    ASSERT_EQ(::mkdir(folder.path("dir").c_str(), 0700), 0);
    folder.write("dir/a.bin", "old");
    if (row.hard_linked) {
      ASSERT_EQ(::link(folder.path("dir/a.bin").c_str(), folder.path("dir/second.bin").c_str()), 0);
    }
    // An ASSERT inside the lambda returns from the lambda only, which is why it returns nothing;
    // the failure is still recorded against the test.
    const auto swap = [&] {
      // The open file moves along with its folder, and the path has to be vacated before mkdir can
      // put a new folder there.
      ASSERT_EQ(::rename(folder.path("dir").c_str(), folder.path("dir.away").c_str()), 0);
      ASSERT_EQ(::mkdir(folder.path("dir").c_str(), 0700), 0);
      if (row.newcomer_has_the_name) folder.write("dir/a.bin", "theirs");
    };
    PendingFolderFlush folders;
    Result<InputFile> input = InputFile::open(folder.path("dir/a.bin"));
    ASSERT_TRUE(input.ok());
    if (row.before_begin) swap();
    Result<FileReplacement> out = FileReplacement::begin(*input);
    // Expected to succeed even after the swap: in the held folder a.bin is still the file that was
    // read. A lookup by path would find nothing, or the newcomer's "theirs".
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out->plan().method, row.hard_linked ? WriteBackMethod::in_place : WriteBackMethod::rename_over);
    if (!row.before_begin) swap();
    Result<void> done = out->write(bytes_of("new"));
    if (done.ok()) done = out->commit(folders);
    EXPECT_TRUE(done.ok()) << done.error().text;
    EXPECT_TRUE(folders.flush().ok());
    // Overwriting the result with an error destroys the replacement it held, so the listings below
    // show what remains once it is gone.
    out = SystemError{};
    const std::string newcomer = "ls -A '" + folder.path("dir") + "'";
    if (row.newcomer_has_the_name) {
      EXPECT_EQ(folder.read("dir/a.bin"), "theirs");
      // -v with -x selects names that are not exactly a.bin. A listing of a.bin alone selects
      // nothing, grep exits with 1, and the check passes.
      EXPECT_EQ(std::system((newcomer + " | grep -qvx a.bin").c_str()) != 0, true)
          << "a file was created beside the newcomer's";
    } else {
      EXPECT_FALSE(folder.exists("dir/a.bin"));
      // The dot matches a line with at least one character, so any name at all in the listing
      // makes grep exit with 0 and the check fail.
      EXPECT_EQ(std::system((newcomer + " | grep -q .").c_str()) != 0, true)
          << "a file was created in the folder put at the path";
    }
    EXPECT_EQ(folder.read("dir.away/a.bin"), "new");
    if (row.hard_linked) {
      // Both names lead to one file, so an overwrite in place shows through the second name as
      // well.
      EXPECT_EQ(folder.read("dir.away/second.bin"), "new");
    }
    EXPECT_EQ(std::system(("ls -A '" + folder.path("dir.away") + "' | grep -q '\\.tmp$'").c_str()) != 0, true)
        << "a temporary file is left";
  }
}

// A gathered write appends its pieces in order, between the bytes written before and after it,
// into a file written through and into one written sparse (the original has holes).
TEST(FileReplacement, AGatheredWriteAppendsItsPiecesInOrder) {
  for (const bool sparse : {false, true}) {
    for (const testing::GatheredLayout& layout : testing::gathered_layouts()) {
      SCOPED_TRACE(std::string(layout.name) + (sparse ? ", sparse original" : ""));
      Folder folder;
      folder.write("a.bin", "old");
      if (sparse) {
        // Stretches the 3 bytes to 64 MiB (67108864 bytes) without writing them, which leaves a
        // hole after "old".
        ASSERT_EQ(::truncate(folder.path("a.bin").c_str(), 64 << 20), 0);
      }
      PendingFolderFlush folders;
      Result<InputFile> input = InputFile::open(folder.path("a.bin"));
      ASSERT_TRUE(input.ok());
      Result<FileReplacement> out = FileReplacement::begin(*input);
      ASSERT_TRUE(out.ok()) << out.error().text;
      const std::vector<std::string> contents = testing::gathered_contents(layout);
      std::string expected = "head";
      for (const std::string& piece : contents) expected += piece;
      expected += "tail";
      ASSERT_TRUE(out->write(bytes_of("head")).ok());
      Result<void> gathered = out->write_gathered(testing::gathered_views(contents));
      ASSERT_TRUE(gathered.ok()) << gathered.error().text;
      ASSERT_TRUE(out->write(bytes_of("tail")).ok());
      // Here the commit runs with the reader already closed; in the tables above it is still open.
      input->close();
      Result<void> committed = out->commit(folders);
      ASSERT_TRUE(committed.ok()) << committed.error().text;
      EXPECT_TRUE(folders.flush().ok());
      // EXPECT_TRUE on the comparison keeps a mismatch from printing both contents in full.
      EXPECT_TRUE(folder.read("a.bin") == expected);
    }
  }
}

TEST(FileReplacement, PlansFromWhatTheFileIs) {
  struct Case {
    const char* name;
    std::function<void(const Folder&)> prepare;
    WriteBackMethod method;
    WriteBackReason reason;
  };
  // The link row shows that the plan looks at the file reached, not at the name given: target.bin
  // has one hard link, so it counts as a plain file.
  const Case cases[] = {
      {"plain", [](const Folder&) {}, WriteBackMethod::rename_over, WriteBackReason::plain_file},
      {"hard-linked", [](const Folder& f) { ::link(f.path("a.bin").c_str(), f.path("b.bin").c_str()); },
       WriteBackMethod::in_place, WriteBackReason::several_hard_links},
      {"reached through a symbolic link, the target has one name",
       [](const Folder& f) {
         ::rename(f.path("a.bin").c_str(), f.path("target.bin").c_str());
         ::symlink("target.bin", f.path("a.bin").c_str());
       },
       WriteBackMethod::rename_over, WriteBackReason::plain_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    folder.write("a.bin", "old");
    // Runs before the open, so that the input already sees the links the plan depends on. Nothing
    // is written or committed in this test.
    c.prepare(folder);
    Result<InputFile> input = InputFile::open(folder.path("a.bin"));
    ASSERT_TRUE(input.ok());
    Result<FileReplacement> out = FileReplacement::begin(*input);
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out->plan().method, c.method);
    EXPECT_EQ(out->plan().reason, c.reason);
  }
}

}  // namespace
}  // namespace prefixed_replace
