// The state folder and its journals against a hostile file system: links, other users'
// folders and files, loose modes, a second run holding the lock. Run as root, and again as
// another user (nobody) in a child process where the tests run as root.

#include "platform/state_folder.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace prefixed_replace {
namespace {

constexpr uid_t nobody = 65534;

// A scratch folder under /tmp, deleted with its whole content when the object goes. The builders
// change the disk and not the object, so they are const, and they return the folder itself so that
// a case can chain them in one expression. Parents must be built before what lies in them, since
// mkdir makes a single level.
class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/state-folder-XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::chmod(path_.c_str(), 0755);  // another user's child must reach its own folders in it
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }
  const Folder& dir(const std::string& name, mode_t mode = 0700, uid_t owner = ::geteuid()) const {
    ::mkdir(path(name).c_str(), mode);
    ::chmod(path(name).c_str(), mode);  // past the umask
    // A folder that mkdir could not make shows up here, as chown fails on the missing path.
    if (::chown(path(name).c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << name;
    return *this;
  }
  const Folder& link(const std::string& name, const std::string& target) const {
    if (::symlink(path(target).c_str(), path(name).c_str()) != 0) ADD_FAILURE() << "symlink " << name;
    return *this;
  }
  bool is_folder(const std::string& name, mode_t mode) const {
    struct stat st {};
    // lstat looks at the name itself, so a link to a folder does not pass, and the mask 07777
    // makes a stray sticky, setuid or setgid bit fail the comparison as well.
    return ::lstat(path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == mode;
  }

 private:
  std::string path_;
};

StateFolderPlaces places_in(const Folder& f, const std::string& state_home, const std::string& home,
                            const std::string& account_home, const std::string& shared = "") {
  // An empty name stays empty, for a place that is not set; path() would turn it into the scratch
  // folder itself.
  const auto at = [&](const std::string& name) { return name.empty() ? std::string() : f.path(name); };
  return {at(state_home), at(home), at(account_home), at(shared)};
}

// Finding the folder: each place that must not serve is passed over for the next.
TEST(StateFolder, UsesTheFirstPlaceThatIsTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  using enum StateFolderSource;
  const uid_t me = ::geteuid();
  const uid_t other = me == 0 ? nobody : 0;
  struct Row {
    const char* name;
    std::function<void(const Folder&)> arrange;
    StateFolderPlaces (*places)(const Folder&);
    StateFolderSource source;
    const char* state_folder;  // relative to the scratch folder
  };
  // Several rows that expect account_home name a home that was never made: it is expected to be
  // passed over, while parts missing below an existing folder, as in xdg/state, are to be created.
  const Row rows[] = {
      {"the state home, made where missing", [](const Folder& f) { f.dir("xdg"); },
       [](const Folder& f) { return places_in(f, "xdg/state", "home", "account"); }, state_home, "xdg/state"},
      {"the home's .local/state when no state home is set", [](const Folder& f) { f.dir("home"); },
       [](const Folder& f) { return places_in(f, "", "home", "account"); }, home, "home/.local/state"},
      {"a relative state home is ignored", [](const Folder& f) { f.dir("home"); },
       [](const Folder& f) { StateFolderPlaces p = places_in(f, "", "home", "account"); p.state_home = "relative/state"; return p; },
       home, "home/.local/state"},
      {"a state home that is a link", [](const Folder& f) { f.dir("real").link("xdg", "real").dir("account"); },
       [](const Folder& f) { return places_in(f, "xdg", "home", "account"); }, account_home, "account/.local/state"},
      {"a link on the way to the state home", [](const Folder& f) { f.dir("real").dir("real/state").link("via", "real").dir("account"); },
       [](const Folder& f) { return places_in(f, "via/state", "home", "account"); }, account_home, "account/.local/state"},
      {"a state home writable by others", [](const Folder& f) { f.dir("xdg", 0777).dir("account"); },
       [](const Folder& f) { return places_in(f, "xdg", "home", "account"); }, account_home, "account/.local/state"},
      {"a state home writable by its group", [](const Folder& f) { f.dir("xdg", 0770).dir("account"); },
       [](const Folder& f) { return places_in(f, "xdg", "home", "account"); }, account_home, "account/.local/state"},
      {"a state home of another user", [other](const Folder& f) { f.dir("xdg", 0755, other).dir("account"); },
       [](const Folder& f) { return places_in(f, "xdg", "home", "account"); }, account_home, "account/.local/state"},
      {"a home in another user's folder", [other](const Folder& f) { f.dir("alice", 0755, other).dir("account"); },
       [](const Folder& f) { return places_in(f, "", "alice", "account"); }, account_home, "account/.local/state"},
      {"a folder on the way others may write", [](const Folder& f) { f.dir("open", 0777).dir("open/xdg").dir("account"); },
       [](const Folder& f) { return places_in(f, "open/xdg", "home", "account"); }, account_home, "account/.local/state"},
      {"a sticky folder on the way others may write", [](const Folder& f) { f.dir("sticky", 01777).dir("sticky/xdg"); },
       [](const Folder& f) { return places_in(f, "sticky/xdg", "home", "account"); }, state_home, "sticky/xdg"},
      {"a path with ..", [](const Folder& f) { f.dir("xdg").dir("account"); },
       [](const Folder& f) { StateFolderPlaces p = places_in(f, "", "", "account"); p.state_home = f.path("xdg/../xdg"); return p; },
       account_home, "account/.local/state"},
      {"none serves: a folder of the user's own in the shared one",
       [other](const Folder& f) { f.dir("alice", 0755, other).dir("shared", 01777, 0); },
       [](const Folder& f) { return places_in(f, "", "alice", "alice", "shared"); }, shared_base, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new scratch folder for each row, so folders that open() made for one row cannot serve in
    // the next.
    Folder f;
    row.arrange(f);
    Result<StateFolder> folder = StateFolder::open(row.places(f));
    ASSERT_TRUE(folder.ok()) << folder.error().text;
    EXPECT_EQ(folder->source(), row.source);
    const std::string state = row.state_folder ? row.state_folder : "shared/prefixed-replace-" + std::to_string(me);
    EXPECT_EQ(folder->path(), f.path(state + "/prefixed-replace/journals"));
    // No row's arrangement makes these two folders, so the modes checked are the ones open() gave
    // them.
    EXPECT_TRUE(f.is_folder(state + "/prefixed-replace/journals", 0700));
    EXPECT_TRUE(f.is_folder(state + "/prefixed-replace", 0700));
    // Nothing may be refused where the state home or the home serves. That covers the relative
    // state home too: it is ignored, not listed. Rows that go on to the account's home or the
    // shared folder must list at least one place.
    EXPECT_EQ(folder->refused().empty(), row.source == state_home || row.source == home);
  }
}

TEST(StateFolder, RefusedWhenNoPlaceServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const uid_t other = ::geteuid() == 0 ? nobody : 0;
  struct Row {
    const char* name;
    std::function<void(const Folder&)> arrange;
    std::string says;  // the end of the report, after the scratch folder
  };
  const std::string own = "shared/prefixed-replace-" + std::to_string(::geteuid());
  const Row rows[] = {
      {"the user's folder in the shared one made by another user", [&](const Folder& f) { f.dir("shared", 01777, 0).dir(own, 0700, other); },
       own + ": owned by another user"},
      {"the user's folder in the shared one a link", [&](const Folder& f) { f.dir("shared", 01777, 0).dir("mine").link(own, "mine"); },
       own + ": a link or not a folder"},
      {"the user's folder in the shared one open to others", [&](const Folder& f) { f.dir("shared", 01777, 0).dir(own, 0777); },
       own + ": writable by group or others"},
      {"a shared folder without the sticky bit", [&](const Folder& f) { f.dir("shared", 0777, 0); },
       "shared: a folder on the way is writable by others"},
      {"the program's folder in it a link",
       [&](const Folder& f) { f.dir("shared", 01777, 0).dir(own).dir("elsewhere").link(own + "/prefixed-replace", "elsewhere"); },
       own + "/prefixed-replace: a link or not a folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folder f;
    // With alice owned by another user, the state home, the home and the account's home below are
    // all turned down, which leaves the shared folder to decide the outcome.
    f.dir("alice", 0755, other);
    row.arrange(f);
    Result<StateFolder> folder = StateFolder::open(places_in(f, "alice/state", "alice", "alice", "shared"));
    ASSERT_FALSE(folder.ok()) << "found " << folder->path();
    const std::string& text = folder.error().text;
    const std::string says = f.path(row.says);
    // Compares the end of the report with what the row says. min keeps the start from wrapping
    // below zero when the report is the shorter one: with 20 characters against 60 it starts at 0,
    // and the unequal lengths fail the test.
    EXPECT_EQ(text.compare(text.size() - std::min(text.size(), says.size()), says.size(), says), 0) << text;
  }
}

// ---- journal files -------------------------------------------------------------------------

class JournalFiles : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use folder without
  // asking whether it holds a value.
  void SetUp() override {
    f.dir("state");
    Result<StateFolder> opened = StateFolder::open(places_in(f, "state", "", ""));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    folder.emplace(std::move(*opened));
  }
  std::string path(const std::string& name) const { return folder->path() + "/" + name; }
  // Puts a one-byte file straight into the journals folder, past the journal code, so that a test
  // can choose its mode. The name must be free, as O_EXCL fails on one that is taken. A failed
  // assertion returns from this helper and marks the test failed, but the test itself goes on.
  void plant(const std::string& name, mode_t mode = 0600) const {
    const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::fchmod(fd, mode);
    ::close(fd);
  }
  // Declared before folder so that it is destroyed after it: the tree is deleted once the open
  // state folder is gone.
  Folder f;
  std::optional<StateFolder> folder;
};

TEST_F(JournalFiles, WrittenReadBackListedAndRemoved) {
  Result<JournalNonce> nonce = random_journal_nonce();
  ASSERT_TRUE(nonce.ok());
  Result<JournalNonce> another = random_journal_nonce();
  ASSERT_TRUE(another.ok());
  EXPECT_NE(*nonce, *another);
  const std::string name = journal_file_name(*nonce);
  EXPECT_EQ(name.size(), 32 + std::string(".journal").size());
  {
    // The journal lives in this block so that its lock ends with it; still open, it would be
    // reported as held by another run when open_trusted_journal() is called below.
    Result<JournalFile> file = JournalFile::create(*folder, name);
    ASSERT_TRUE(file.ok()) << file.error().text;
    EXPECT_FALSE(JournalFile::create(*folder, name).ok()) << "created over a journal that is there";
    // Room taken, the size left where the records end.
    ASSERT_TRUE(file->reserve(1 << 20).ok());
    struct stat reserved {};
    ASSERT_EQ(::stat(path(name).c_str(), &reserved), 0);
    EXPECT_EQ(reserved.st_size, 0);
    // st_blocks counts units of 512 bytes, so the room of 1048576 bytes needs at least 2048 of
    // them, although the size is still 0.
    EXPECT_GE(reserved.st_blocks * 512, 1 << 20);
    JournalBegin begin;
    begin.file.path = "/some/file";
    begin.old_size = 10;
    begin.new_size = 10;
    Result<JournalWriter> writer = JournalWriter::start(*file, *nonce, begin, 16);
    ASSERT_TRUE(writer.ok());
    const std::vector<std::uint8_t> old_bytes(10, 'o'), new_bytes(10, 'n');
    // One call, one window: the ten bytes from offset 0 are the whole file, and reading back must
    // give exactly one window, with done set after finish().
    ASSERT_TRUE(writer->keep(0, old_bytes, new_bytes).ok());
    ASSERT_TRUE(writer->finish().ok());
    Result<JournalContents> read = read_journal(*file);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->state, JournalState::readable);
    EXPECT_TRUE(read->done);
    EXPECT_EQ(read->windows.size(), 1u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  plant("notes.txt");
  Result<std::vector<std::string>> names = folder->journal_names();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{name});
  Result<OpenedJournal> to_remove = open_trusted_journal(*folder, name);
  ASSERT_TRUE(to_remove.ok() && to_remove->file);
  ASSERT_TRUE(to_remove->file->remove(*folder, name).ok());
  names = folder->journal_names();
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
}

TEST_F(JournalFiles, TrustedOnlyWhenPlainAndTheUsersOwn) {
  const uid_t other = ::geteuid() == 0 ? nobody : 0;
  struct Row {
    const char* name;
    std::function<void()> arrange;
    JournalTrust trust;
    const char* why;
  };
  // The symbolic link leads to a file that would pass by itself, so the link alone is the reason
  // to refuse. The hard link raises the link count of real to 2, which is the number in the
  // expected reason.
  const Row rows[] = {
      {"a journal of the user's own", [&] { plant("a.journal"); }, JournalTrust::trusted, ""},
      {"a link to one", [&] { plant("real"); ASSERT_EQ(::symlink(path("real").c_str(), path("a.journal").c_str()), 0); },
       JournalTrust::untrusted, "a link"},
      {"a second name of one", [&] { plant("real"); ASSERT_EQ(::link(path("real").c_str(), path("a.journal").c_str()), 0); },
       JournalTrust::untrusted, "a file with 2 links"},
      {"one writable by others", [&] { plant("a.journal", 0666); }, JournalTrust::untrusted, "writable by group or others"},
      {"one writable by its group", [&] { plant("a.journal", 0620); }, JournalTrust::untrusted, "writable by group or others"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(path("a.journal").c_str(), 0700), 0); }, JournalTrust::untrusted, "not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path("a.journal").c_str(), 0600), 0); }, JournalTrust::untrusted, "not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one journals folder, so both names are cleared first: -r for the row that
    // leaves a folder, -f so that a missing name is no error.
    std::system(("rm -rf '" + path("a.journal") + "' '" + path("real") + "'").c_str());
    row.arrange();
    // An open that waited for a writer would hang on the FIFO row.
    Result<OpenedJournal> opened = open_trusted_journal(*folder, "a.journal");
    // An untrusted journal is still a successful result, with the verdict in trust and why and no
    // file handed out; the missing name at the end of the test is what gives an error.
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_EQ(opened->trust, row.trust);
    EXPECT_EQ(opened->why, row.why);
    EXPECT_EQ(opened->file.has_value(), row.trust == JournalTrust::trusted);
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("one owned by another user");
    std::system(("rm -rf '" + path("a.journal") + "'").c_str());
    plant("a.journal");
    ASSERT_EQ(::chown(path("a.journal").c_str(), other, other), 0);
    Result<OpenedJournal> opened = open_trusted_journal(*folder, "a.journal");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->trust, JournalTrust::untrusted);
    EXPECT_EQ(opened->why, "owned by another user");
  }
  EXPECT_FALSE(open_trusted_journal(*folder, "missing.journal").ok());
}

// A journal a live run holds is skipped by every other run: the lock is the open's, so it
// holds against another open in this process and against another process, and ends with it.
// A journal's name taken by another file meanwhile: the removal goes through the open journal,
// so the other file stays.
TEST_F(JournalFiles, RemovedOnlyWhileItsNameHoldsIt) {
  Result<JournalFile> journal = JournalFile::create(*folder, "mine.journal");
  ASSERT_TRUE(journal.ok());
  plant("other.journal");
  ASSERT_EQ(::rename(path("other.journal").c_str(), path("mine.journal").c_str()), 0);
  Result<void> removed = journal->remove(*folder, "mine.journal");
  EXPECT_FALSE(removed.ok());
  struct stat st {};
  EXPECT_EQ(::stat(path("mine.journal").c_str(), &st), 0) << "the file put under the name was removed";
  // The one byte plant() wrote, so the file under the name is the planted one.
  EXPECT_EQ(st.st_size, 1);
}

// Tries the lock from both sides: first against an open in this process, then held by a child
// while the parent asks. Pipes put the steps in order, since the two processes would otherwise
// race.
TEST_F(JournalFiles, LockedWhileItsRunHoldsIt) {
  // In an optional so that reset() can end the open, and the lock with it, in the middle of the
  // test.
  std::optional<Result<JournalFile>> held;
  held.emplace(JournalFile::create(*folder, "held.journal"));
  ASSERT_TRUE(held->ok());
  Result<OpenedJournal> second = open_trusted_journal(*folder, "held.journal");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->trust, JournalTrust::held_by_another_run);
  // Must come before the child's try, which would otherwise find the journal held and answer n.
  held.reset();

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit, so no destructor runs in it and the scratch folder is not deleted
  // under the parent.
  if (child == 0) {
    Result<OpenedJournal> mine = open_trusted_journal(*folder, "held.journal");
    const char state = mine.ok() && mine->trust == JournalTrust::trusted ? 'y' : 'n';
    (void)!::write(ready[1], &state, 1);
    char wait = 0;
    (void)!::read(done[0], &wait, 1);
    ::_exit(0);
  }
  char state = 0;
  // Returns once the child has tried the lock, so the checks below do not run ahead of it.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  EXPECT_EQ(state, 'y');
  Result<OpenedJournal> while_held = open_trusted_journal(*folder, "held.journal");
  ASSERT_TRUE(while_held.ok());
  EXPECT_EQ(while_held->trust, JournalTrust::held_by_another_run);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  // The wait matters: the child's lock is certain to be gone when the process has ended, not when
  // the byte is sent.
  int status = 0;
  ::waitpid(child, &status, 0);
  Result<OpenedJournal> after = open_trusted_journal(*folder, "held.journal");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->trust, JournalTrust::trusted);
  for (const int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// The same rules for a user who is not root: run in a child that becomes nobody. Its home is
// its own; root's folders and a journal root planted in its folder are refused.
TEST(StateFolder, AsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Folder f;
  f.dir("root-state", 0700, 0).dir("nobody-home", 0700, nobody).dir("root-home", 0755, 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Assertions that fail in a forked child would not reach the parent's test result, so the
    // child collects its failures as text and sends them through the pipe.
    std::string failures;
    const auto check = [&](bool ok, const char* what) {
      if (!ok) failures += std::string(what) + "; ";
    };
    // Groups go first and the user id last: once the user id is nobody's, the process may no
    // longer change its groups. Setting the real, effective and saved ids leaves it no way back to
    // root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      failures = "could not become nobody";
    } else {
      Result<StateFolder> folder = StateFolder::open(places_in(f, "root-state", "root-home", "nobody-home"));
      check(folder.ok(), "no state folder");
      if (folder.ok()) {
        check(folder->source() == StateFolderSource::account_home, "a place of root's served");
        check(folder->refused().size() == 1, "not one place refused");
        check(folder->path() == f.path("nobody-home/.local/state/prefixed-replace/journals"), "another path");
        Result<JournalFile> own = JournalFile::create(*folder, "own.journal");
        check(own.ok(), "cannot create a journal");
      }
      // Both homes are root's and no shared folder is given, so no place is left and open() must
      // fail.
      Result<StateFolder> hostile = StateFolder::open(places_in(f, "", "root-home", "root-home"));
      check(!hostile.ok(), "a home of root's served");
    }
    (void)!::write(report[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string failures;
  char buffer[256];
  // read() gives 0 when no write end is open any more; the child's went with its exit and the
  // parent closed its own above, without which the loop would wait for ever.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  EXPECT_EQ(failures, "");

  // A journal root put in nobody's folder, and one nobody made: nobody trusts only its own.
  const std::string journals = f.path("nobody-home/.local/state/prefixed-replace/journals");
  // Made by the parent, so root owns it. Mode 0600 keeps the owner the sole ground for refusal.
  const int fd = ::open((journals + "/planted.journal").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    std::string verdicts;
    // If a step fails here the verdicts stay empty, and the comparison at the end fails.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
        ::setresuid(nobody, nobody, nobody) == 0) {
      Result<StateFolder> folder = StateFolder::open(places_in(f, "", "", "nobody-home"));
      if (folder.ok()) {
        for (const char* name : {"planted.journal", "own.journal"}) {
          Result<OpenedJournal> opened = open_trusted_journal(*folder, name);
          // The planted file's mode gives nobody no access at all, yet the verdict wanted is the
          // reason about its owner; a result that is not ok would show as error here.
          verdicts += std::string(name) + "=" + (!opened.ok() ? "error" : opened->trust == JournalTrust::trusted ? "trusted" : opened->why) + ";";
        }
      }
    }
    (void)!::write(report[1], verdicts.data(), verdicts.size());
    ::_exit(0);
  }
  ::close(report[1]);
  ::waitpid(second, &status, 0);
  std::string verdicts;
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) verdicts.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  EXPECT_EQ(verdicts, "planted.journal=owned by another user;own.journal=trusted;");
}

}  // namespace
}  // namespace prefixed_replace
