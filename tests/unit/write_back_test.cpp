// The write-back's one sequence over a file system in memory, with another program acting
// between any two of its system calls: the file is renamed away, replaced, appended to, has its
// attributes changed, or its name removed, before call 0, 1, 2, ... of the sequence. Whatever
// it does and wherever, the outcome is the one the README promises for that moment, no name
// ever holds a mix, nothing is created but under the file's own name, and no temporary file is
// left. The two windows the README leaves open (between the change check and the rename; an
// overwrite in place once it has begun, which the undo journal is to close) are rows of their
// own, and the sequence is held to keep them that narrow.

#include "platform/write_back.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/write_back_failure.hpp"

namespace prefixed_replace {
namespace {

constexpr int code_exists = 17;
constexpr int code_io = 5;

const std::string old_content = "old content";
const std::string new_content = "NEW CONTENT!";  // longer: an overwrite in place reserves room
const std::string theirs = "theirs";
const std::string appended = "+";

// One folder of named files, the program's unnamed temporary files beside it, and the calls
// made, in order. `before_call` runs before each call, with its number.
class FakeFileSystem final : public FilePrimitives {
 public:
  // Shaped as Windows is: a rename over a file fails while the program holds it open, and what
  // makes a rename durable is a flush of the renamed file, covering the volume's renames before.
  explicit FakeFileSystem(bool windows_shaped = false) : windows_shaped_(windows_shaped) {}

  struct Inode {
    std::string bytes;
    std::uint64_t links = 0;
    std::uint64_t modified = 0;
    std::uint64_t changed = 0;
    std::set<std::size_t> holes;  // blocks of `block` bytes that take no room
  };
  static constexpr std::size_t block = 4096;

  std::map<std::uint64_t, Inode> inodes;
  std::map<std::string, std::uint64_t> names;
  std::map<OsHandle, std::uint64_t> open;  // handle -> inode
  std::set<OsHandle> targets;              // opened by `open_for_writing`
  std::vector<std::string> calls;
  std::function<void(std::size_t, FakeFileSystem&)> before_call;
  // A call that fails: its name, and how many calls of that name go through first.
  std::string failing_call;
  std::size_t failing_after = 0;
  bool failing_stays = false;  // every call of that name fails from then on (a failing disk)
  // A call that throws std::bad_alloc (memory running out within it), once, as `failing_call`.
  std::string throwing_call;
  std::size_t throwing_after = 0;
  int held = 0;
  int temporaries = 0;  // alive
  std::vector<std::string> faults;  // what the sequence did that it must not

  std::uint64_t make_inode(std::string bytes) {
    const std::uint64_t id = next_inode_++;
    inodes[id] = {std::move(bytes), 0, tick(), tick(), {}};
    return id;
  }
  void touch(std::uint64_t id, bool content) {
    if (content) inodes[id].modified = tick();
    inodes[id].changed = tick();
  }
  void unlink(const std::string& name) {
    const auto found = names.find(name);
    if (found == names.end()) return;
    --inodes[found->second].links;
    touch(found->second, false);
    names.erase(found);
  }
  void link(const std::string& name, std::uint64_t id) {
    unlink(name);
    names[name] = id;
    ++inodes[id].links;
    touch(id, false);
  }
  OsHandle open_inode(std::uint64_t id) {
    const OsHandle handle = next_handle_++;
    open[handle] = id;
    return handle;
  }
  std::optional<std::string> content_of(const std::string& name) const {
    const auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return inodes.at(found->second).bytes;
  }

  // Every primitive begins here. True: the call fails.
  bool call(const std::string& name) {
    if (before_call) before_call(calls.size(), *this);
    calls.push_back(name);
    if (name == throwing_call) {
      if (throwing_after == 0) {
        throwing_call.clear();
        throw std::bad_alloc();
      }
      --throwing_after;
    }
    if (name == failing_call) {
      if (failing_after == 0) {
        if (!failing_stays) failing_call.clear();  // once: what follows (the undo) goes through
        return true;
      }
      --failing_after;
    }
    return false;
  }

  // The blocks of the range take room now.
  void fill(std::uint64_t id, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    for (std::uint64_t b = offset / block; b * block < offset + length; ++b) inodes[id].holes.erase(static_cast<std::size_t>(b));
  }

  FileStamp stamp(std::uint64_t id) const {
    const Inode& inode = inodes.at(id);
    FileStamp stamp;
    stamp.identity = {1, id};
    stamp.size = inode.bytes.size();
    const std::size_t blocks = (inode.bytes.size() + block - 1) / block;
    const auto holes = static_cast<std::size_t>(
        std::count_if(inode.holes.begin(), inode.holes.end(), [&](std::size_t b) { return b < blocks; }));
    stamp.allocated = stamp.size - std::min<std::uint64_t>(stamp.size, std::uint64_t{holes} * block);
    stamp.link_count = inode.links;
    stamp.modified = inode.modified;
    stamp.changed = inode.changed;
    return stamp;
  }

  class Temporary final : public TemporaryFile {
   public:
    Temporary(FakeFileSystem& fs, std::uint64_t inode) : fs_(fs), inode_(inode), handle_(fs.open_inode(inode)) {
      ++fs_.temporaries;
    }
    ~Temporary() override {
      if (handle_ != no_handle) fs_.open.erase(handle_);
      --fs_.temporaries;
    }
    OsHandle handle() const override { return handle_; }
    Result<void> flush() override {
      if (fs_.call("flush temporary")) return SystemError{"fsync", code_io, "I/O error"};
      return {};
    }
    Result<void> rename_over(const HeldEntry& entry) override {
      if (fs_.call("rename over")) return SystemError{"rename", code_io, "I/O error"};
      fs_.link(entry.name, inode_);
      return {};
    }
    Result<void> link_as_new(const HeldEntry& entry) override {
      if (fs_.call("link as new")) return SystemError{"link", code_io, "I/O error"};
      if (fs_.names.count(entry.name) != 0) return SystemError{"link", code_exists, "File exists"};
      fs_.link(entry.name, inode_);
      return {};
    }
    OsHandle release_handle() override { return std::exchange(handle_, no_handle); }

   private:
    FakeFileSystem& fs_;
    std::uint64_t inode_;
    OsHandle handle_;
  };

  Result<OpenedInput> open_for_reading(const std::string& path) override {
    call("open for reading");
    OpenedInput input;
    input.entry = {1, true, ".", path};
    input.handle = open_inode(names.at(path));
    input.stamp = stamp(names.at(path));
    return input;
  }
  Result<std::size_t> read(OsHandle, std::span<std::uint8_t>) override { return std::size_t{0}; }
  Result<void> seek_to_start(OsHandle) override { return {}; }

  Result<std::optional<FileStamp>> stat_entry(const HeldEntry& entry, const char* operation) override {
    if (call("stat entry")) return SystemError{operation, code_io, "I/O error"};
    const auto found = names.find(entry.name);
    if (found == names.end()) return std::optional<FileStamp>();
    return std::optional<FileStamp>(stamp(found->second));
  }
  Result<FileStamp> stat(OsHandle file) override {
    if (call("stat")) return SystemError{"stat", code_io, "I/O error"};
    return stamp(open.at(file));
  }
  Result<std::optional<OsHandle>> open_for_writing(const HeldEntry& entry, const FileStamp&) override {
    if (call("open for writing")) return SystemError{"open", 13, "Permission denied"};
    const auto found = names.find(entry.name);
    if (found == names.end()) return std::optional<OsHandle>();
    const OsHandle handle = open_inode(found->second);
    targets.insert(handle);
    return std::optional<OsHandle>(handle);
  }
  Result<std::unique_ptr<OriginalProtection>> learn_protection(OsHandle, OsHandle, const HeldEntry&,
                                                               WriteBackFacts&) override {
    call("learn protection");
    return std::make_unique<OriginalProtection>();
  }
  Result<std::unique_ptr<TemporaryFile>> create_temporary(const HeldEntry&, TemporaryUse use) override {
    if (call(use == TemporaryUse::scratch ? "create scratch" : "create temporary")) {
      return SystemError{"create temporary file", code_io, "I/O error"};
    }
    return std::unique_ptr<TemporaryFile>(std::make_unique<Temporary>(*this, make_inode({})));
  }
  Result<ProtectionGiven> protect_from_start(TemporaryFile&, const OriginalProtection&, bool) override {
    call("protect from start");
    return ProtectionGiven::done;
  }
  Result<void> protect_before_flush(TemporaryFile&, const OriginalProtection&) override {
    if (call("protect before flush")) return SystemError{"chmod", code_io, "I/O error"};
    return {};
  }
  Result<std::size_t> read_at(OsHandle file, std::span<std::uint8_t> space, std::uint64_t offset) override {
    if (call("read at")) return SystemError{"read", code_io, "I/O error"};
    const std::string& bytes = inodes.at(open.at(file)).bytes;
    if (offset >= bytes.size()) return std::size_t{0};
    const std::size_t got = std::min(space.size(), bytes.size() - static_cast<std::size_t>(offset));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), got, space.begin());
    return got;
  }
  Result<void> write_at(OsHandle file, std::span<const ByteView> pieces, std::uint64_t offset) override {
    const bool target = targets.count(file) != 0;
    if (call(target ? "write file" : "write temporary")) return SystemError{"write", code_io, "I/O error"};
    if (target && held == 0) faults.push_back("the file was written with termination not held");
    const std::uint64_t id = open.at(file);
    std::string& bytes = inodes[id].bytes;
    for (const ByteView piece : pieces) fill(id, offset, piece.size());
    for (const ByteView piece : pieces) {
      const auto at = static_cast<std::size_t>(offset);
      if (bytes.size() < at + piece.size()) bytes.resize(at + piece.size(), '\0');
      std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      offset += piece.size();
    }
    touch(id, true);
    return {};
  }
  Result<void> write_through(OsHandle, ByteView) override { return {}; }
  Result<void> reserve(OsHandle file, std::uint64_t offset, std::uint64_t length) override {
    if (call("reserve")) return SystemError{"reserve space", 28, "No space left on device"};
    std::string& bytes = inodes[open.at(file)].bytes;
    fill(open.at(file), offset, length);
    bytes.resize(std::max<std::size_t>(bytes.size(), static_cast<std::size_t>(offset + length)), '\0');
    touch(open.at(file), true);
    return {};
  }
  Result<void> truncate(OsHandle file, std::uint64_t size) override {
    if (call("truncate")) return SystemError{"truncate", code_io, "I/O error"};
    inodes[open.at(file)].bytes.resize(static_cast<std::size_t>(size), '\0');
    touch(open.at(file), true);
    return {};
  }
  Result<void> punch_hole(OsHandle file, std::uint64_t offset, std::uint64_t length) override {
    if (call("punch hole")) return SystemError{"punch hole", code_io, "I/O error"};
    std::string& bytes = inodes[open.at(file)].bytes;
    const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), offset + length));
    for (auto at = static_cast<std::size_t>(offset); at < end; ++at) bytes[at] = '\0';
    for (std::size_t b = static_cast<std::size_t>((offset + block - 1) / block); (b + 1) * block <= offset + length; ++b) {
      inodes[open.at(file)].holes.insert(b);
    }
    touch(open.at(file), true);
    return {};
  }
  void start_write_back(OsHandle, std::uint64_t, std::uint64_t) override {}
  bool clone(OsHandle, OsHandle) override { return false; }
  Result<void> flush(OsHandle) override {
    if (call("flush file")) return SystemError{"fsync", code_io, "I/O error"};
    return {};
  }
  void flush_many(std::span<const OsHandle> files, std::span<int> errors) override {
    const bool fails = call("flush together");
    for (std::size_t i = 0; i < files.size(); ++i) errors[i] = fails ? code_io : 0;
  }
  Result<void> close_checked(OsHandle file) override {
    open.erase(file);
    return {};
  }
  void close_many(std::span<const OsHandle> files) override {
    for (const OsHandle file : files) open.erase(file);
  }
  Result<FlushTarget> flush_target(const HeldEntry& entry, TemporaryFile& file) override {
    call("flush target");
    FlushTarget target;
    target.folder_path = ".";
    if (windows_shaped_) {
      target.handle = file.handle();
      target.scope = {1, 0};
      target.holds = FileIdentity{1, open.at(file.handle())};
      target.is_folder = false;
    } else {
      target.handle = entry.folder;
      target.scope = {1, 1};
    }
    return target;
  }
  Result<void> flush_renames(const FlushTarget&) override {
    if (call("flush folder")) return SystemError{"fsync folder", code_io, "I/O error"};
    return {};
  }
  void hold_termination() override {
    call("hold");
    ++held;
  }
  void release_termination() override {
    call("release");
    --held;
  }
  Refusal classify(const SystemError& error) const override {
    return error.code == code_exists ? Refusal::name_exists : Refusal::other;
  }
  bool rename_needs_file_closed() const override { return windows_shaped_; }

 private:
  bool windows_shaped_;
  std::uint64_t tick() { return ++clock_; }
  std::uint64_t clock_ = 0;
  std::uint64_t next_inode_ = 1;
  OsHandle next_handle_ = 100;
};

// The file "a.bin" holding the old content, and "link.bin" a second name for it when `linked`
// (so that it is overwritten in place).
// The undo of an overwrite in place, in memory: what it keeps, and its two steps as calls of
// `fs` that a row can make fail. (The program's, the journal, is tested on its own and by the
// reliability suites' kills.)
class MemoryUndo final : public UndoStore {
 public:
  explicit MemoryUndo(FakeFileSystem& fs) : fs_(fs) {}
  Result<void> keep(std::uint64_t offset, ByteView old_bytes, ByteView new_bytes) override {
    if (fs_.call("keep undo")) return SystemError{"write journal", code_io, "I/O error"};
    kept_.emplace_back(offset, std::string(old_bytes.begin(), old_bytes.end()));
    new_.emplace_back(old_bytes.size() == new_bytes.size() ? std::string(new_bytes.begin(), new_bytes.end()) : "");
    return {};
  }
  Result<void> make_safe() override {
    if (fs_.call("make undo safe")) return SystemError{"flush journal", code_io, "I/O error"};
    return {};
  }
  Result<void> read_back(std::span<std::uint8_t> space, const NewBytes& new_bytes,
                         const std::function<void(std::uint64_t, ByteView)>& put) override {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const auto& [offset, bytes] = kept_[i];
      if (!new_[i].empty()) {
        // As the journal puts back a window it kept as its changes: from the new bytes the
        // overwrite reads for it, which must be those it was given.
        const std::span<std::uint8_t> window = space.first(bytes.size());
        Result<void> got = new_bytes(offset, window);
        if (!got.ok()) return got;
        if (!std::equal(window.begin(), window.end(), new_[i].begin())) {
          return SystemError{"read journal", code_io, "the new bytes read back are not those kept"};
        }
      }
      for (std::size_t done = 0; done < bytes.size(); done += space.size()) {
        const std::size_t length = std::min(space.size(), bytes.size() - done);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), length, space.begin());
        put(offset + done, {space.data(), length});
      }
    }
    return {};
  }
  Result<void> finished() override { return {}; }
  void restored() override {}

 private:
  FakeFileSystem& fs_;
  std::vector<std::pair<std::uint64_t, std::string>> kept_;
  std::vector<std::string> new_;  // for a window as long old and new: its new bytes
};

Result<std::unique_ptr<WriteBack>> begin_in(FakeFileSystem& fs, OpenedInput& input) {
  return WriteBack::begin(fs, input, [&fs](const UndoSubject&) -> Result<std::unique_ptr<UndoStore>> {
    if (fs.call("create undo")) return SystemError{"create journal", code_io, "I/O error"};
    return std::unique_ptr<UndoStore>(std::make_unique<MemoryUndo>(fs));
  });
}

void lay_out(FakeFileSystem& fs, bool linked) {
  const std::uint64_t id = fs.make_inode(old_content);
  fs.link("a.bin", id);
  if (linked) fs.link("link.bin", id);
}

struct Outcome {
  bool ok = false;
  std::string error;  // the failure's text
  WriteBackMethod method = WriteBackMethod::rename_over;
};

// The program's calling sequence for one file (file_system.hpp), over `fs`, its renames
// flushed by `folders`.
Outcome write_back_once(FakeFileSystem& fs, FolderFlushes& folders) {
  Outcome outcome;
  Result<OpenedInput> input = fs.open_for_reading("a.bin");
  {
    Result<std::unique_ptr<WriteBack>> begun = begin_in(fs, *input);
    Result<void> done;
    if (!begun.ok()) {
      done = begun.error();
    } else {
      WriteBack& write_back = **begun;
      done = write_back.write(bytes_of(new_content));
      if (done.ok()) done = write_back.prepare_commit();
      if (done.ok()) {
        const OsHandle waiting = write_back.waiting_flush();
        if (waiting != no_handle) {
          int error = 0;
          fs.flush_many({&waiting, 1}, {&error, 1});
          write_back.flushed(error);
        }
        outcome.method = write_back.plan().method;
        done = write_back.commit(folders);
        outcome.method = write_back.plan().method;
      }
      const OsHandle file = write_back.release_file();
      if (file != no_handle) fs.close_many({&file, 1});
    }
    outcome.ok = done.ok();
    if (!done.ok()) outcome.error = done.error().text;
  }
  fs.close_many({&input->handle, 1});
  return outcome;
}

// One file, then the flush before the program ends.
Outcome run_write_back(FakeFileSystem& fs) {
  FolderFlushes folders(fs);
  Outcome outcome = write_back_once(fs, folders);
  Result<void> flushed = folders.flush();
  if (outcome.ok && !flushed.ok()) {
    outcome.ok = false;
    outcome.error = flushed.error().text;
  }
  return outcome;
}

// What another program does to the file, by its name.
enum class Action { append, change_attributes, replace, remove, rename_away, remove_then_create };

const char* name_of(Action action) {
  switch (action) {
    case Action::append: return "appends to it";
    case Action::change_attributes: return "changes its attributes";
    case Action::replace: return "renames its own file over it";
    case Action::remove: return "removes its name";
    case Action::rename_away: return "renames it to b.bin";
    case Action::remove_then_create: return "removes its name, and at the next call makes a file of its own there";
  }
  return "";
}

void act(Action action, FakeFileSystem& fs) {
  const auto found = fs.names.find("a.bin");
  switch (action) {
    case Action::append:
      if (found == fs.names.end()) return;
      fs.inodes[found->second].bytes += appended;
      fs.touch(found->second, true);
      return;
    case Action::change_attributes:
      if (found != fs.names.end()) fs.touch(found->second, false);
      return;
    case Action::replace: fs.link("a.bin", fs.make_inode(theirs)); return;
    case Action::remove: fs.unlink("a.bin"); return;
    case Action::rename_away:
      if (found == fs.names.end()) return;
      fs.link("b.bin", found->second);
      fs.unlink("a.bin");
      return;
    case Action::remove_then_create: fs.unlink("a.bin"); return;
  }
}

// The second step of `remove_then_create`.
void create_theirs(FakeFileSystem& fs) {
  if (fs.names.count("a.bin") == 0) fs.link("a.bin", fs.make_inode(theirs));
}

// Where in the sequence the other program acted, as the promises tell moments apart.
enum class Moment {
  before_open,    // before the file is opened for writing
  before_check,   // before the last look at the name and the file, right before the commit
  between_looks,  // in place: between the look at the name and the look at the open file
  open_window,    // after it, before the rename (or within the overwrite in place): README's "open"
  after_commit,
};

const char* name_of(Moment moment) {
  switch (moment) {
    case Moment::before_open: return "before the open for writing";
    case Moment::before_check: return "before the change check";
    case Moment::between_looks: return "between the look at the name and the look at the file";
    case Moment::open_window: return "in the window the README leaves open";
    case Moment::after_commit: return "after the commit";
  }
  return "";
}

struct Expected {
  std::optional<const char*> error;  // none: success
  // What each name holds afterwards (none: no such name); a set where either may be.
  std::map<std::string, std::set<std::optional<std::string>>> names;
};

using Names = std::map<std::string, std::set<std::optional<std::string>>>;
const std::optional<std::string> gone;
const char* const changed = "another program changed the file since it was read";
const char* const taken = "another file has taken the name since the file was read";
const char* const changed_during =
    "another program changed the file during the overwrite in place; its writes are kept, the rest is as it was";

// The promise for `action` at `moment`, for a file renamed over (`linked` false) or overwritten
// in place through its two names.
Expected promised(bool linked, Action action, Moment moment) {
  const bool early = moment == Moment::before_open || moment == Moment::before_check;
  const bool after = moment == Moment::after_commit;
  if (!linked) {
    switch (action) {
      case Action::append:
        if (early) return {changed, Names{{"a.bin", {old_content + appended}}}};
        // In the window the rename replaces the file they have just written.
        return {std::nullopt, Names{{"a.bin", {after ? new_content + appended : new_content}}}};
      case Action::change_attributes:
        if (early) return {changed, Names{{"a.bin", {old_content}}}};
        return {std::nullopt, Names{{"a.bin", {new_content}}}};
      case Action::replace:
        if (early) return {taken, Names{{"a.bin", {theirs}}}};
        return {std::nullopt, Names{{"a.bin", {after ? theirs : new_content}}}};
      case Action::remove:  // created again by the commit, unless removed after it
        return {std::nullopt, Names{{"a.bin", {after ? gone : new_content}}}};
      case Action::rename_away:
        if (after) return {std::nullopt, Names{{"a.bin", {gone}}, {"b.bin", {new_content}}}};
        return {std::nullopt, Names{{"a.bin", {new_content}}, {"b.bin", {old_content}}}};
      case Action::remove_then_create:
        // Their file, there by the commit, is never replaced; the name removed before the check
        // is linked as new, which a file made there meanwhile refuses.
        if (early) return {taken, Names{{"a.bin", {theirs}}}};
        return {std::nullopt, Names{{"a.bin", {after ? theirs : new_content}}}};
    }
  }
  // Overwritten in place: both names lead to the one file. A name removed or replaced changes
  // the file's change time: between the two looks that is taken for a change of the file.
  if (moment == Moment::between_looks) {
    switch (action) {
      case Action::remove: return {changed, Names{{"a.bin", {gone}}, {"link.bin", {old_content}}}};
      case Action::rename_away:
        return {changed, Names{{"a.bin", {gone}}, {"b.bin", {old_content}}, {"link.bin", {old_content}}}};
      case Action::replace: return {changed, Names{{"a.bin", {theirs}}, {"link.bin", {old_content}}}};
      default: break;
    }
  }
  switch (action) {
    case Action::append:
      if (early) return {changed, Names{{"a.bin", {old_content + appended}}, {"link.bin", {old_content + appended}}}};
      if (after) return {std::nullopt, Names{{"a.bin", {new_content + appended}}, {"link.bin", {new_content + appended}}}};
      // Within the overwrite it is found: the file is put back, their bytes kept (after the
      // zero the reservation made, unless they came before it).
      return {changed_during, Names{{"a.bin", {old_content + '\0' + appended, old_content + appended}},
                                    {"link.bin", {old_content + '\0' + appended, old_content + appended}}}};
    case Action::change_attributes:
      if (early) return {changed, Names{{"a.bin", {old_content}}, {"link.bin", {old_content}}}};
      return {std::nullopt, Names{{"a.bin", {new_content}}, {"link.bin", {new_content}}}};
    case Action::replace:
      if (early) return {taken, Names{{"a.bin", {theirs}}, {"link.bin", {old_content}}}};
      return {std::nullopt, Names{{"a.bin", {theirs}}, {"link.bin", {new_content}}}};
    case Action::remove:
      // Gone before the open: nothing to overwrite, the name is created again; after it, the
      // open file is written through its other name.
      if (moment == Moment::before_open) return {std::nullopt, Names{{"a.bin", {new_content}}, {"link.bin", {old_content}}}};
      return {std::nullopt, Names{{"a.bin", {gone}}, {"link.bin", {new_content}}}};
    case Action::rename_away:
      if (moment == Moment::before_open) {
        return {std::nullopt, Names{{"a.bin", {new_content}}, {"b.bin", {old_content}}, {"link.bin", {old_content}}}};
      }
      return {std::nullopt, Names{{"a.bin", {gone}}, {"b.bin", {new_content}}, {"link.bin", {new_content}}}};
    case Action::remove_then_create: break;  // not run in place
  }
  return {};
}

std::size_t index_of(const std::vector<std::string>& calls, const std::string& name, bool last = false) {
  std::size_t found = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] != name) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

// The moments of the undisturbed sequence, call by call, and the order it keeps.
struct Landmarks {
  std::size_t open = 0;    // the open for writing (in place, by name: the look at its links)
  std::size_t check = 0;   // the last look before the commit: by name, and (in place) at the file
  std::size_t commit = 0;  // the rename, or the last call of the overwrite in place
  std::optional<std::size_t> between;  // in place, by name: the look at the open file
};

Landmarks landmarks_of(const std::vector<std::string>& calls, bool linked, Action action) {
  const bool by_name = action == Action::replace || action == Action::remove || action == Action::rename_away;
  Landmarks marks;
  marks.open = index_of(calls, "open for writing");
  marks.check = index_of(calls, "stat entry", true);
  if (linked) {
    // The change of content is seen by the look at the open file right after the name's. A name
    // removed before the first look at the open file (its links) leaves one link: renamed over.
    if (!by_name) ++marks.check;
    if (by_name) marks.between = marks.check + 1;
    if (action == Action::remove) ++marks.open;
    // The last look at the file, before its flush: the file still holds this run's bytes.
    marks.commit = index_of(calls, "stat", true);
  } else {
    marks.commit = index_of(calls, "rename over");
  }
  return marks;
}

Moment moment_of(std::size_t call, const Landmarks& marks) {
  if (call <= marks.open) return Moment::before_open;
  if (call <= marks.check) return Moment::before_check;
  if (marks.between && call == *marks.between) return Moment::between_looks;
  if (call <= marks.commit) return Moment::open_window;
  return Moment::after_commit;
}

TEST(WriteBack, TheSequenceKeepsItsOrder) {
  for (const bool windows_shaped : {false, true})
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(std::string(windows_shaped ? "Windows-shaped, " : "") + (linked ? "overwritten in place" : "renamed over"));
    FakeFileSystem fs(windows_shaped);
    lay_out(fs, linked);
    const Outcome outcome = run_write_back(fs);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.method, linked ? WriteBackMethod::in_place : WriteBackMethod::rename_over);
    const std::vector<std::string>& calls = fs.calls;
    const std::size_t check = index_of(calls, "stat entry", true);
    if (!linked) {
      // Flushed before the check, and nothing between the check and the rename: the window
      // the README leaves open is those two calls.
      EXPECT_LT(index_of(calls, "flush together"), check);
      EXPECT_LT(index_of(calls, "protect before flush"), index_of(calls, "flush together"));
      ASSERT_LT(check + 1, calls.size());
      EXPECT_EQ(calls[check + 1], "rename over");
      EXPECT_GT(index_of(calls, "flush folder"), check);
    } else {
      // Termination held from the check to the flush; room reserved before the first byte of
      // the file is overwritten; the old bytes kept before it.
      EXPECT_LT(index_of(calls, "hold", true), check);
      EXPECT_LT(check, index_of(calls, "reserve"));
      EXPECT_LT(index_of(calls, "reserve"), index_of(calls, "write file"));
      EXPECT_LT(index_of(calls, "create scratch", true), index_of(calls, "write file"));
      EXPECT_LT(index_of(calls, "flush file", true), index_of(calls, "release", true));
      EXPECT_EQ(index_of(calls, "rename over"), calls.size()) << "nothing is renamed over a file in place";
    }
    EXPECT_EQ(fs.content_of("a.bin"), new_content);
  }
}

TEST(WriteBack, AnotherProgramBetweenAnyTwoCalls) {
  const Action actions[] = {Action::append,      Action::change_attributes, Action::replace,
                            Action::remove,      Action::rename_away,       Action::remove_then_create};
  for (const bool windows_shaped : {false, true})
  for (const bool linked : {false, true}) {
    FakeFileSystem undisturbed(windows_shaped);
    lay_out(undisturbed, linked);
    ASSERT_TRUE(run_write_back(undisturbed).ok);
    const std::size_t calls = undisturbed.calls.size();
    for (const Action action : actions) {
      if (linked && action == Action::remove_then_create) continue;  // the rename path's concern
      const Landmarks marks = landmarks_of(undisturbed.calls, linked, action);
      // Call 0 is the open for reading: the other program acts after it, before call 1 and on.
      for (std::size_t at = 1; at <= calls; ++at) {
        const Moment moment = moment_of(at, marks);
        const std::string before = at < calls ? undisturbed.calls[at] : "the end";
        SCOPED_TRACE(std::string(windows_shaped ? "Windows-shaped, " : "") + (linked ? "in place: " : "renamed over: ") +
                     "another program " + name_of(action) +
                     " before call " + std::to_string(at) + " (" + before + "), " + name_of(moment));
        FakeFileSystem fs(windows_shaped);
        lay_out(fs, linked);
        fs.before_call = [&](std::size_t call, FakeFileSystem& files) {
          if (call == at) act(action, files);
          if (call == at + 1 && action == Action::remove_then_create) create_theirs(files);
        };
        Outcome outcome = run_write_back(fs);
        if (at >= fs.calls.size()) act(action, fs);
        if (action == Action::remove_then_create && at + 1 >= fs.calls.size()) create_theirs(fs);
        const Expected expected = promised(linked, action, moment);
        if (expected.error) {
          EXPECT_FALSE(outcome.ok);
          EXPECT_EQ(outcome.error, *expected.error);
        } else {
          EXPECT_TRUE(outcome.ok) << outcome.error;
        }
        std::set<std::string> names;
        for (const auto& [name, id] : fs.names) names.insert(name);
        for (const auto& [name, may_hold] : expected.names) {
          EXPECT_EQ(may_hold.count(fs.content_of(name)), 1u)
              << name << " holds " << fs.content_of(name).value_or("nothing");
          names.erase(name);
        }
        EXPECT_TRUE(names.empty()) << "a name was created that nobody made: " << *names.begin();
        EXPECT_EQ(fs.temporaries, 0) << "a temporary file is left";
        EXPECT_TRUE(fs.faults.empty()) << fs.faults.front();
      }
    }
  }
}

// A call that fails, at each of its places: the file is left wholly old, or (once the new
// content is the file's) the failure is not the file's.
TEST(WriteBack, AFailingCallLeavesTheFileOld) {
  struct Row {
    const char* call;
    bool linked;
  };
  const Row rows[] = {
      {"open for writing", false}, {"stat", false},          {"create temporary", false},
      {"write temporary", false},  {"protect before flush", false}, {"flush together", false},
      {"stat entry", false},       {"rename over", false},    {"open for writing", true},
      {"create scratch", true},    {"write temporary", true}, {"stat entry", true},
      {"stat", true},              {"create undo", true},     {"keep undo", true},
      {"make undo safe", true},    {"reserve", true},         {"read at", true},
      {"write file", true},        {"flush file", true},
  };
  for (const bool windows_shaped : {false, true})
  for (const Row& row : rows) {
    FakeFileSystem undisturbed(windows_shaped);
    lay_out(undisturbed, row.linked);
    ASSERT_TRUE(run_write_back(undisturbed).ok);
    const auto count = static_cast<std::size_t>(
        std::count(undisturbed.calls.begin(), undisturbed.calls.end(), std::string(row.call)));
    ASSERT_GT(count, 0u) << row.call << " is not among the calls";
    for (std::size_t nth = 0; nth < count; ++nth) {
      SCOPED_TRACE(std::string(windows_shaped ? "Windows-shaped, " : "") + (row.linked ? "in place: " : "renamed over: ") +
                   "call " + std::to_string(nth + 1) + " of " + row.call + " fails");
      FakeFileSystem fs(windows_shaped);
      lay_out(fs, row.linked);
      fs.failing_call = row.call;
      fs.failing_after = nth;
      const Outcome outcome = run_write_back(fs);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(fs.content_of("a.bin"), old_content);
      if (row.linked) {
        EXPECT_EQ(fs.content_of("link.bin"), old_content);
      }
      EXPECT_EQ(fs.names.size(), row.linked ? 2u : 1u);
      EXPECT_EQ(fs.temporaries, 0) << "a temporary file is left";
      EXPECT_EQ(fs.held, 0);
    }
  }
}

// The flush that makes renames durable: once for a run of renames it covers, and before a rename
// over the very file it would flush (the same path named twice, where Windows would refuse the
// rename while that file is held open).
TEST(WriteBack, RenamesAreFlushedOncePerRunTheyCover) {
  for (const bool windows_shaped : {false, true}) {
    SCOPED_TRACE(windows_shaped ? "Windows-shaped" : "Linux-shaped");
    FakeFileSystem fs(windows_shaped);
    lay_out(fs, false);
    FolderFlushes folders(fs);
    ASSERT_TRUE(write_back_once(fs, folders).ok);
    ASSERT_TRUE(write_back_once(fs, folders).ok);  // the same name again: over the file just made
    const std::size_t second_rename = index_of(fs.calls, "rename over", true);
    const std::size_t first_flush = index_of(fs.calls, "flush folder");
    if (windows_shaped) {
      EXPECT_LT(first_flush, second_rename) << "the file renamed first is flushed (and let go) before the rename over it";
    } else {
      EXPECT_EQ(first_flush, fs.calls.size()) << "one folder: its flush waits for the end of the run";
    }
    ASSERT_TRUE(folders.flush().ok());
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), std::string("flush folder")), windows_shaped ? 2 : 1);
    EXPECT_EQ(fs.content_of("a.bin"), new_content);
  }
}

// An overwrite in place of a file larger than a window, failing at its last window: every window
// written before is put back from the undo, and the old length with them.
TEST(WriteBack, AnOverwriteThatFailsMidwayIsUndone) {
  FakeFileSystem fs;
  std::string old_bytes(std::size_t{3} << 20, 'o');
  const std::uint64_t id = fs.make_inode(old_bytes);
  fs.link("a.bin", id);
  fs.link("link.bin", id);
  Result<OpenedInput> input = fs.open_for_reading("a.bin");
  FolderFlushes folders(fs);
  Result<std::unique_ptr<WriteBack>> begun = begin_in(fs, *input);
  ASSERT_TRUE(begun.ok());
  const std::string new_bytes((std::size_t{3} << 20) + 5, 'n');
  ASSERT_TRUE((*begun)->write(bytes_of(new_bytes)).ok());
  fs.failing_call = "write file";
  fs.failing_after = 3;  // the three windows go through; the fourth (the growth) fails
  EXPECT_FALSE((*begun)->commit(folders).ok());
  EXPECT_EQ(fs.content_of("a.bin"), old_bytes);
  EXPECT_FALSE((*begun)->left_for_next_run()) << "put back whole: the report may say \"as it was\"";
  begun->reset();
  EXPECT_EQ(fs.temporaries, 0);
  fs.close_many({&input->handle, 1});
}

// A failing disk that refuses the putting back too: the failure says the file is left for the
// next run (whose journal restores it), never that it is as it was.
TEST(WriteBack, AnOverwriteThatCannotBeUndoneIsLeftForTheNextRun) {
  FakeFileSystem fs;
  const std::uint64_t id = fs.make_inode(std::string(std::size_t{2} << 20, 'o'));
  fs.link("a.bin", id);
  fs.link("link.bin", id);
  Result<OpenedInput> input = fs.open_for_reading("a.bin");
  FolderFlushes folders(fs);
  Result<std::unique_ptr<WriteBack>> begun = begin_in(fs, *input);
  ASSERT_TRUE(begun.ok());
  ASSERT_TRUE((*begun)->write(bytes_of(std::string(std::size_t{2} << 20, 'n'))).ok());
  bool written_once = false;
  fs.before_call = [&](std::size_t, FakeFileSystem& f) {
    // The first window goes through; every write of the file after it fails, the undo's too.
    if (!f.calls.empty() && f.calls.back() == "write file") written_once = true;
    if (written_once) {
      f.failing_call = "write file";
      f.failing_after = 0;
    }
  };
  EXPECT_FALSE((*begun)->commit(folders).ok());
  fs.before_call = nullptr;
  EXPECT_TRUE((*begun)->left_for_next_run());
  begun->reset();
  fs.close_many({&input->handle, 1});
}


// ---- Overwrites in place of files of several windows ------------------------------------------

constexpr std::size_t window = std::size_t{1} << 20;

// `old_bytes` in "a.bin" and "link.bin" (one file: overwritten in place), read by the program
// (its windows summed as the reading does), then overwritten with `new_bytes`. `before_commit`
// sets the faults. An exception from the commit reaches the caller.
Result<void> overwrite_through_links(FakeFileSystem& fs, const std::string& old_bytes, const std::string& new_bytes,
                                     const std::function<void(FakeFileSystem&)>& before_commit = {},
                                     const std::set<std::size_t>& holes = {}) {
  const std::uint64_t id = fs.make_inode(old_bytes);
  fs.inodes[id].holes = holes;
  fs.link("a.bin", id);
  fs.link("link.bin", id);
  Result<OpenedInput> input = fs.open_for_reading("a.bin");
  FolderFlushes folders(fs);
  Result<std::unique_ptr<WriteBack>> begun = begin_in(fs, *input);
  if (!begun.ok()) return begun.error();
  EXPECT_TRUE(input->read_checksums) << "an overwrite in place sums what is read";
  if (input->read_checksums) input->read_checksums->add(bytes_of(old_bytes));
  Result<void> done = (*begun)->write(bytes_of(new_bytes));
  if (!done.ok()) return done;
  if (before_commit) before_commit(fs);
  done = (*begun)->commit(folders);
  begun->reset();
  fs.close_many({&input->handle, 1});
  EXPECT_EQ(fs.temporaries, 0) << "a temporary file is left";
  EXPECT_EQ(fs.held, 0);
  return done;
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

// Another program writes into the file while it is overwritten window by window: whatever it
// writes is found before success is said, and stays; every other byte is as it was.
TEST(WriteBack, AnotherProgramDuringTheOverwriteKeepsItsWrites) {
  const std::string old_bytes(3 * window, 'o');
  struct Row {
    const char* what;
    std::size_t new_size;
    std::size_t after_writes;  // of the file's windows, before it acts
    std::function<void(std::string&)> act;
  };
  const Row rows[] = {
      {"writes into a window already passed", 3 * window, 1, [](std::string& bytes) { bytes[10] = 'T'; }},
      {"writes into a window not yet reached", 3 * window, 1, [](std::string& bytes) { bytes[2 * window + 10] = 'T'; }},
      {"writes into the window being written, after it", 3 * window, 3, [](std::string& bytes) { bytes[2 * window] = 'T'; }},
      {"appends", 3 * window, 1, [](std::string& bytes) { bytes += "+"; }},
      {"truncates", 3 * window, 1, [](std::string& bytes) { bytes.resize(2 * window + 5); }},
      {"appends to a file that is to shrink", 2 * window + 7, 1, [](std::string& bytes) { bytes += "+"; }},
      {"appends to a file that is to grow", 3 * window + 7, 1, [](std::string& bytes) { bytes += "+"; }},
      {"writes into the part a shrinking file loses", window + 7, 1, [](std::string& bytes) { bytes[2 * window + 9] = 'T'; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("another program ") + row.what);
    FakeFileSystem fs;
    bool acted = false;
    std::string expected;
    const Result<void> done = overwrite_through_links(fs, old_bytes, std::string(row.new_size, 'n'), [&](FakeFileSystem& files) {
      files.before_call = [&](std::size_t, FakeFileSystem& f) {
        if (acted || count_of(f.calls, "write file") < row.after_writes) return;
        acted = true;
        std::string& bytes = f.inodes[f.names.at("a.bin")].bytes;
        // What the file must end as: the old bytes under their change (past the old end, the
        // zeros the reservation made).
        expected = old_bytes;
        expected.resize(bytes.size(), '\0');
        row.act(bytes);
        row.act(expected);
        f.touch(f.names.at("a.bin"), true);
      };
    });
    ASSERT_TRUE(acted);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text, changed_during);
    EXPECT_FALSE(left_mixed(done.error()));
    const std::string now = *fs.content_of("a.bin");
    EXPECT_EQ(now.size(), expected.size());
    EXPECT_TRUE(now == expected) << "first difference at byte "
                                 << std::mismatch(now.begin(), now.end(), expected.begin(), expected.end()).first - now.begin();
  }
}

// Memory running out within a primitive or the undo, at any window: the file is put back before
// the exception goes on.
TEST(WriteBack, MemoryRunningOutMidwayPutsTheFileBack) {
  const std::string old_bytes(3 * window, 'o');
  const std::string new_bytes(3 * window + 5, 'n');
  for (const char* call : {"write temporary", "write file", "read at", "reserve", "flush file", "stat"}) {
    FakeFileSystem counting;
    ASSERT_TRUE(overwrite_through_links(counting, old_bytes, new_bytes).ok());
    const std::size_t all = count_of(counting.calls, call);
    for (std::size_t nth = 0; nth < all; ++nth) {
      SCOPED_TRACE(std::string("call ") + std::to_string(nth + 1) + " of " + call + " runs out of memory");
      FakeFileSystem fs;
      std::size_t before = 0;
      bool thrown = false;
      try {
        (void)overwrite_through_links(fs, old_bytes, new_bytes, [&](FakeFileSystem& files) {
          before = count_of(files.calls, call);
          if (nth < before) return;
          files.throwing_call = call;
          files.throwing_after = nth - before;
        });
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      if (nth < before) continue;  // a call of the writing, before the commit
      EXPECT_TRUE(thrown);
      EXPECT_TRUE(fs.content_of("a.bin") == old_bytes);
    }
  }
}

// A failing disk: the file's writes fail from the nth on. Where the undo's writes go through, the
// file is as it was and the failure is the write's; where they fail too, the failure says the
// file may be mixed, and is never the plain one.
TEST(WriteBack, AFailingRestoreIsAFailureOfItsOwn) {
  const std::string old_bytes(4 * window, 'o');
  const std::string new_bytes(4 * window, 'n');
  struct Row {
    const char* call;
    std::size_t nth;
    bool stays;
  };
  const Row rows[] = {{"write file", 2, false}, {"write file", 2, true}, {"write file", 0, true},
                      {"flush file", 0, false}, {"flush file", 0, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " fails from call " + std::to_string(row.nth + 1) + (row.stays ? " on" : " alone"));
    FakeFileSystem fs;
    const Result<void> done = overwrite_through_links(fs, old_bytes, new_bytes, [&](FakeFileSystem& files) {
      files.failing_call = row.call;
      files.failing_after = row.nth;
      files.failing_stays = row.stays;
    });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().code, code_io);
    const bool restored = fs.content_of("a.bin") == old_bytes;
    // The first write failing leaves nothing to put back; a failing flush, every window.
    const bool restore_fails = row.stays && row.nth > 0;
    EXPECT_EQ(left_mixed(done.error()), restore_fails || (row.stays && std::string(row.call) == "flush file"))
        << done.error().text;
    if (!left_mixed(done.error())) {
      EXPECT_TRUE(restored);
      EXPECT_EQ(done.error().text, "I/O error");
    }
  }
}

// A sparse file: a block the new content leaves as it was is never written, so its hole stays
// one; a block that changes over a hole is reserved and written; a restore punches it again.
TEST(WriteBack, ASparseFileKeepsItsHoles) {
  constexpr std::size_t block = FakeFileSystem::block;
  // Three windows: data in the first two blocks and the last one, holes between.
  std::string old_bytes(3 * window, '\0');
  std::fill_n(old_bytes.begin(), 2 * block, 'o');
  std::fill_n(old_bytes.end() - block, block, 'o');
  std::set<std::size_t> holes;
  for (std::size_t b = 2; b + 1 < 3 * window / block; ++b) holes.insert(b);
  std::string new_bytes = old_bytes;
  new_bytes[100] = 'N';                   // over data
  new_bytes[window + 5000] = 'N';         // over a hole: block 257
  new_bytes[2 * window + 3 * block] = 'N';  // over a hole in the last window
  std::set<std::size_t> filled = holes;
  filled.erase((window + 5000) / block);
  filled.erase(2 * window / block + 3);
  struct Row {
    const char* what;
    const char* failing_call;
    std::size_t nth;
  };
  const Row rows[] = {{"succeeds", "", 0}, {"fails at its flush", "flush file", 0}, {"fails at its last write", "write file", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("the overwrite ") + row.what);
    FakeFileSystem fs;
    const Result<void> done = overwrite_through_links(fs, old_bytes, new_bytes, [&](FakeFileSystem& files) {
      files.failing_call = row.failing_call;
      files.failing_after = row.nth;
    }, holes);
    const FakeFileSystem::Inode& inode = fs.inodes[fs.names.at("a.bin")];
    const bool succeeds = *row.failing_call == '\0';
    EXPECT_EQ(done.ok(), succeeds);
    EXPECT_TRUE(inode.bytes == (succeeds ? new_bytes : old_bytes));
    EXPECT_EQ(inode.holes, succeeds ? filled : holes);
  }
}

}  // namespace
}  // namespace prefixed_replace
