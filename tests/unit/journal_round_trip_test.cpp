// The journal's parts together on real files, as a run and the next one will use them: an
// overwrite in place journaled in the state folder and stopped at a chosen point, then the
// next run finds the journal, judges the file and restores it, or leaves it alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/journal_restore.hpp"
#include "platform/journaled_file.hpp"
#include "platform/state_folder.hpp"
#include "platform/undo_journal.hpp"

namespace prefixed_replace {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Sixteen of the 4096-byte pieces used below.
constexpr std::size_t window = 64 * 1024;

// The generator gives the same sequence for the same seed, so a longer result begins with the
// bytes of a shorter one. The grown row relies on this: its 7 windows start as the old content
// does.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (std::uint8_t& byte : b) byte = static_cast<std::uint8_t>(random());
  return b;
}

// With a step of 5000, each full window of the old content is hit about 13 times. The last window,
// 1234 bytes from 327680 on, is not: the positions go from 325100 to 330100, past the end. So it
// stays unchanged and is not journaled.
Bytes changed(Bytes b, std::size_t every, std::uint8_t value) {
  for (std::size_t at = 100; at < b.size(); at += every) b[at] = value;
  return b;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller opens the file by other means.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  // A missing file gives empty bytes here and no error, so whether a file exists has to be checked
  // apart.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class JournalRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests that run at the same time out of each other's folder.
    root = fs::temp_directory_path() / ("journal-round-trip-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "state");
    // Replaces whatever mode the umask gave with one in which only the owner can write. The test
    // later expects a journal below this folder to be judged trusted.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    fs::remove_all(root, ignored);
  }
  // Both runs open their state folder through this, which is how the second finds what the first
  // left.
  StateFolderPlaces places() const { return {(root / "state").string(), "", "", ""}; }
  fs::path root;
};

TEST_F(JournalRoundTrip, TheNextRunRestoresOrLeavesAlone) {
  using enum RestoreAction;
  struct Row {
    const char* name;
    Bytes old_content;
    Bytes new_content;
    // 99 is more than the windows of any row and so means all of them.
    std::size_t written;  // windows overwritten before the stop
    bool cut;             // the new size set
    bool finished;        // the done record written
    std::function<void(const fs::path&)> meanwhile;  // between the runs
    RestoreAction action;
    RestoreReason reason;
    const char* after;  // "old", "new" or "other"
  };
  const Bytes old_content = random_bytes(5 * window + 1234, 1);
  const Bytes other = random_bytes(4000, 3);
  const auto nothing = [](const fs::path&) {};
  // The new file is written while the old one still exists, so the two cannot share a file number.
  // Removing first and creating after could give the number out again, and the file would pass for
  // the old one.
  const auto replaced = [&](const fs::path& p) {
    write_file(p.string() + ".new", other);
    fs::rename(p.string() + ".new", p);
  };
  const auto removed = [](const fs::path& p) { fs::remove(p); };
  const Row rows[] = {
      {"stopped after two windows", old_content, changed(old_content, 5000, 0xEE), 2, false, false, nothing, apply,
       RestoreReason::windows_hold_old_or_new, "old"},
      {"stopped with every window written, grown", old_content, changed(random_bytes(7 * window, 1), 3000, 1), 99, false, false, nothing,
       apply, RestoreReason::windows_hold_old_or_new, "old"},
      {"stopped after the cut, shrunk", old_content, Bytes(old_content.begin(), old_content.begin() + 2 * window + 7), 99, true, false,
       nothing, apply, RestoreReason::windows_hold_old_or_new, "old"},
      {"finished", old_content, changed(old_content, 5000, 0xEE), 99, true, true, nothing, remove, RestoreReason::finished, "new"},
      {"the file replaced after the stop", old_content, changed(old_content, 5000, 0xEE), 2, false, false, replaced, leave_alone,
       RestoreReason::other_file, "other"},
      {"the file removed after the stop", old_content, changed(old_content, 5000, 0xEE), 2, false, false, removed, leave_alone,
       RestoreReason::file_gone, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = root / "data.bin";
    write_file(data, row.old_content);
    std::string journal_name;
    {
      // The run: journal every window, flush, then overwrite some of them and stop.
      Result<StateFolder> folder = StateFolder::open(places());
      ASSERT_TRUE(folder.ok()) << folder.error().text;
      // One nonce serves both the journal's name and its records.
      Result<JournalNonce> nonce = random_journal_nonce();
      ASSERT_TRUE(nonce.ok());
      journal_name = journal_file_name(*nonce);
      Result<JournalFile> journal = JournalFile::create(*folder, journal_name);
      ASSERT_TRUE(journal.ok()) << journal.error().text;
      // The entry of a new file belongs to its folder, so flushing the journal alone need not make
      // it findable after a crash.
      ASSERT_TRUE(folder->flush().ok());
      Result<JournaledFile> file = JournaledFile::open(data.string());
      ASSERT_TRUE(file.ok());
      Result<std::optional<DurableIdentity>> id = file->identity();
      // Two layers: the call may fail, or succeed without an identity. Both are ruled out before
      // the double dereference below.
      ASSERT_TRUE(id.ok() && id->has_value());
      const std::size_t o = row.old_content.size(), n = row.new_content.size();
      JournalBegin begin{**id, o, std::max(o, n), n, 4096};
      Result<JournalWriter> writer = JournalWriter::start(*journal, *nonce, begin, window);
      ASSERT_TRUE(writer.ok());
      std::vector<std::size_t> rewritten;
      for (std::size_t at = 0; at < n; at += window) {
        const std::size_t length = std::min(window, n - at);
        const std::size_t old_length = at < o ? std::min(length, o - at) : 0;
        const ByteView old_bytes{row.old_content.data() + at, old_length};
        const ByteView new_bytes{row.new_content.data() + at, length};
        // The length test makes a window that grows count as changed even when its old part is the
        // same. In the shrunk row every window up to the new end is skipped, so nothing is
        // rewritten and the file is only cut.
        if (old_length == length && std::equal(old_bytes.begin(), old_bytes.end(), new_bytes.begin())) continue;
        ASSERT_TRUE(writer->keep(at, old_bytes, new_bytes).ok());
        rewritten.push_back(at);
      }
      // What a shorter new content cuts off, from the new end on.
      for (std::size_t at = n; at < o; at += window) {
        // The shrunk row ends at 131079, so it keeps windows at 131079, 196615, 262151 and 327687,
        // the last one 1227 bytes long.
        ASSERT_TRUE(writer->keep(at, {row.old_content.data() + at, std::min(window, o - at)}, {}).ok());
      }
      // Up to here data.bin is untouched. From the next line on, the journal may hold the only
      // copy of old bytes, so it has to be on disk first.
      ASSERT_TRUE(writer->flush().ok());
      // Only ever grows the file or leaves its size alone; cutting it here would lose the old end
      // before the windows are written.
      ASSERT_TRUE(file->truncate(std::max(o, n)).ok());
      for (std::size_t i = 0; i < rewritten.size() && i < row.written; ++i) {
        const std::size_t at = rewritten[i];
        ASSERT_TRUE(file->write_at(at, {row.new_content.data() + at, std::min(window, n - at)}).ok());
      }
      if (row.cut) {
        ASSERT_TRUE(file->truncate(n).ok());
      }
      if (row.finished) {
        // The done record tells the next run to drop the journal, so the new content must be
        // durable before it is written. In the other order a crash could leave a half-written file
        // with no way back.
        ASSERT_TRUE(file->flush().ok());
        ASSERT_TRUE(writer->finish().ok());
      }
    }  // the run ends here, its journal left behind
    row.meanwhile(data);

    // The next run.
    Result<StateFolder> folder = StateFolder::open(places());
    ASSERT_TRUE(folder.ok()) << folder.error().text;
    Result<std::vector<std::string>> names = folder->journal_names();
    ASSERT_TRUE(names.ok());
    // Expects exactly one name, which holds only because each row removes its journal at the end.
    ASSERT_EQ(*names, std::vector<std::string>{journal_name});
    Result<OpenedJournal> opened = open_trusted_journal(*folder, journal_name);
    ASSERT_TRUE(opened.ok());
    ASSERT_EQ(opened->trust, JournalTrust::trusted) << opened->why;
    Result<JournalContents> contents = read_journal(*opened->file);
    ASSERT_TRUE(contents.ok());
    // The path comes from the journal, as the next run knows no other. Opening must succeed even
    // when the file was removed: that shows only in the decision, as file_gone.
    Result<JournaledFile> file = JournaledFile::open(contents->begin.file.path);
    ASSERT_TRUE(file.ok());
    Result<RestoreDecision> decision = decide_restore(*contents, *opened->file, *file);
    ASSERT_TRUE(decision.ok()) << decision.error().text;
    EXPECT_EQ(decision->action, row.action);
    EXPECT_EQ(decision->reason, row.reason);
    if (decision->action == apply) {
      ASSERT_TRUE(apply_restore(*contents, *decision, *opened->file, *file).ok());
    }
    // The journal goes so that the next row starts clean (one left alone stays there for the
    // user in a run); then closed, so that the file can be read below wherever it is held.
    ASSERT_TRUE(opened->file->remove(*folder, journal_name).ok());
    opened->file.reset();
    // Assigning an error result destroys the JournaledFile held until now, which has no other
    // owner here.
    file = Result<JournaledFile>(SystemError{});
    const std::string after = row.after;
    // Used by the row that removes the file. Comparing contents would not do, since a missing file
    // reads as empty.
    if (after == "none") {
      EXPECT_FALSE(fs::exists(data));
    } else {
      // Rows that were not restored are compared too, which shows that a decision to remove the
      // journal or leave things alone did not touch the file.
      EXPECT_EQ(read_file(data), after == "old" ? row.old_content : after == "new" ? row.new_content : other);
    }
    std::error_code ignored;
    fs::remove(data, ignored);
  }
}

}  // namespace
}  // namespace prefixed_replace
