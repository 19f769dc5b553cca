// Files committed together: in order, nothing new before the commit, and a failure at one file
// stopping exactly where it would one file at a time.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commit_batch.hpp"

namespace prefixed_replace {
namespace {

// A fresh directory under /tmp for one test, deleted with everything in it when the object goes,
// so tests share no files and leave none behind.
class Folder {
 public:
  Folder() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a string literal.
    char pattern[] = "/tmp/commit-batch-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is in the file before the caller goes on.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Leaves out only "." and "..", so hidden files count too and a leftover temporary file shows up
  // in the size. The order is whatever readdir gives.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    DIR* dir = ::opendir(path_.c_str());
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    ::closedir(dir);
    return found;
  }

 private:
  std::string path_;
};

struct Staged {
  FileIdentity identity;
  std::uint64_t size;
  FileReplacement replacement;
};

// Reads the file at `path` and writes `content` as its new content, as the driver does.
Staged stage(const std::string& path, const std::string& content) {
  Result<InputFile> input = InputFile::open(path);
  EXPECT_TRUE(input.ok()) << path;
  Result<FileReplacement> out = FileReplacement::begin(*input);
  EXPECT_TRUE(out.ok()) << path;
  EXPECT_TRUE(out->write(bytes_of(content)).ok());
  // The size is that of the file as it was read, not of the new content. The replacement is moved,
  // so from here on only the Staged value holds it.
  Staged staged{input->identity(), input->size_at_open(), std::move(*out)};
  input->close();
  return staged;
}

// Members are destroyed in reverse order: the batch, with any replacement still waiting, goes
// before the folder its files are in.
struct BatchRun {
  Folder folder;
  PendingFolderFlush folders;
  std::vector<std::string> committed;  // the names, in the order their commits were reported
  CommitBatch batch;

  // The default of 2^30 bytes is far above what these tests write, so a run given only a file
  // count is never full by bytes.
  explicit BatchRun(std::size_t most_files, std::uint64_t most_bytes = std::uint64_t{1} << 30)
      : batch(most_files, most_bytes, [this](const std::string& path, const RewriteStats&) {
          // Keeps what follows the last slash, so a path ending in "/f0" is recorded as "f0".
          committed.push_back(path.substr(path.find_last_of('/') + 1));
        }) {}

  // Stages the new content and hands it to the batch. When this file makes the batch full, the
  // commit happens inside this call and its result is what comes back.
  Result<void, FatalError> add(const std::string& name, const std::string& content) {
    Staged staged = stage(folder.path(name), content);
    return batch.add(folder.path(name), staged.identity, staged.size, std::move(staged.replacement),
                     RewriteStats{}, folders);
  }
};

const std::vector<std::string> five = {"f0", "f1", "f2", "f3", "f4"};

TEST(CommitBatch, NothingIsNewBeforeTheCommitThenEveryFileInOrder) {
  BatchRun run(3);
  for (const std::string& name : five) run.folder.write(name, "old " + name);
  for (const std::string& name : five) ASSERT_TRUE(run.add(name, "new " + name).ok());
  // Full at the third: those three are committed, the last two still wait.
  EXPECT_EQ(run.committed, (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(run.folder.read("f3"), "old f3");
  EXPECT_EQ(run.folder.read("f4"), "old f4");
  EXPECT_FALSE(run.batch.empty());
  ASSERT_TRUE(run.batch.commit(run.folders).ok());
  EXPECT_TRUE(run.batch.empty());
  EXPECT_EQ(run.committed, five);
  for (const std::string& name : five) EXPECT_EQ(run.folder.read(name), "new " + name);
  EXPECT_EQ(run.folder.names().size(), five.size());  // no temporary file left
}

TEST(CommitBatch, FullByBytesCommitsAtOnce) {
  // The old sizes are what counts: 5 bytes after "small" is under 10, and 5 + 10 = 15 after
  // "large" reaches it. The new contents, one byte each, would not.
  BatchRun run(64, 10);
  run.folder.write("small", "12345");
  run.folder.write("large", "1234567890");
  ASSERT_TRUE(run.add("small", "a").ok());
  EXPECT_TRUE(run.committed.empty());
  ASSERT_TRUE(run.add("large", "b").ok());
  EXPECT_EQ(run.committed, (std::vector<std::string>{"small", "large"}));
  EXPECT_EQ(run.folder.read("large"), "b");
}

// Another program appends to file `j` while it waits: its commit fails, the files before it
// are committed, it keeps the other program's content, and those after it stay old.
class FailureAtOneFile : public testing::TestWithParam<std::size_t> {};

TEST_P(FailureAtOneFile, FilesBeforeItCommittedItAndAfterItAsTheyWere) {
  const std::size_t j = GetParam();
  BatchRun run(64);
  for (const std::string& name : five) run.folder.write(name, "old " + name);
  for (const std::string& name : five) ASSERT_TRUE(run.add(name, "new " + name).ok());
  // Appending keeps the same file but changes its size, and the stream closes at the end of the
  // statement, so the change is on disk before the commit looks.
  std::ofstream(run.folder.path(five[j]), std::ios::app) << " +theirs";

  Result<void, FatalError> done = run.batch.commit(run.folders);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "Unable to write result data!");
  EXPECT_EQ(done.error().path, run.folder.path(five[j]));
  EXPECT_EQ(done.error().description, "another program changed the file since it was read");
  // For j = 0 this range is empty; for j = 2 it is f0 and f1.
  EXPECT_EQ(run.committed, std::vector<std::string>(five.begin(), five.begin() + static_cast<long>(j)));
  for (std::size_t i = 0; i < five.size(); ++i) {
    // With j = 2: "new f0", "new f1", "old f2 +theirs", "old f3", "old f4".
    const std::string expected = i < j ? "new " + five[i] : i == j ? "old " + five[i] + " +theirs" : "old " + five[i];
    EXPECT_EQ(run.folder.read(five[i]), expected) << five[i];
  }
  EXPECT_EQ(run.folder.names().size(), five.size());  // the dropped files' temporary files went too
  // A failed commit empties the batch as well: the files after the failure are dropped, not kept
  // for another try.
  EXPECT_TRUE(run.batch.empty());
}

// The ends matter: at 0 no file comes before the failure, at 4 none comes after it.
INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, FailureAtOneFile, testing::Values(0, 2, 4));

TEST(CommitBatch, KnowsAFileWaitingByAnyOfItsNames) {
  BatchRun run(64);
  run.folder.write("a", "old a");
  run.folder.write("b", "old b");
  ASSERT_EQ(::symlink(run.folder.path("a").c_str(), run.folder.path("link").c_str()), 0);
  ASSERT_TRUE(run.add("a", "new a").ok());

  // Opens the name afresh at each call, so the answer is about the file the name leads to now.
  // Opening "link" follows it to "a", hence the same identity.
  const auto identity_of = [&](const std::string& name) {
    Result<InputFile> input = InputFile::open(run.folder.path(name));
    EXPECT_TRUE(input.ok()) << name;
    return input->identity();
  };
  EXPECT_TRUE(run.batch.holds(identity_of("a")));
  EXPECT_TRUE(run.batch.holds(identity_of("link")));
  EXPECT_FALSE(run.batch.holds(identity_of("b")));
  ASSERT_TRUE(run.batch.commit(run.folders).ok());
  EXPECT_FALSE(run.batch.holds(identity_of("a")));  // the new file, and nothing waits
}

TEST(CommitBatch, AFileOverwrittenInPlaceCommitsTheFilesBeforeItAndItself) {
  BatchRun run(64);
  run.folder.write("a", "old a");
  run.folder.write("h", "old h");
  // A second hard link: renaming a new file over "h" would leave "h2" with the old content, so
  // this file has to be written in place.
  ASSERT_EQ(::link(run.folder.path("h").c_str(), run.folder.path("h2").c_str()), 0);
  ASSERT_TRUE(run.add("a", "new a").ok());
  EXPECT_TRUE(run.committed.empty());
  // Two files are far below the limit of 64, so it is the in-place file that brings on the commit,
  // with "a" going first to keep the order.
  ASSERT_TRUE(run.add("h", "new h").ok());
  EXPECT_EQ(run.committed, (std::vector<std::string>{"a", "h"}));
  EXPECT_TRUE(run.batch.empty());
  EXPECT_EQ(run.folder.read("h2"), "new h");  // in place: both names see it
}

}  // namespace
}  // namespace prefixed_replace
