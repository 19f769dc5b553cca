// Reading and replacing files on Linux. The guarantees are README.md's "Safety"; the notes here
// are about the order of the calls, which is where files get lost.
//
// - Every call after the first open works relative to the folder opened then (openat,
//   fstatat, renameat), so a folder renamed or replaced meanwhile cannot redirect a write.
// - Names are opened with O_NOFOLLOW after the first open: a symbolic link planted in place of
//   a file is never followed. The first open follows a link only when the name was one, and the
//   file it leads to is found again from the open descriptor (/proc/self/fd, once it is known
//   to be the kernel's), and the folder opened for it must then be seen to hold that very file
//   (device and inode, looked up in the open folder) before anything is written.
// - The temporary file is flushed before the rename: a rename that reaches the disk before the
//   data would leave an empty or partial file under the name after a power cut.
// - The folder is flushed after the rename: until then the rename itself may be lost in a power
//   cut, even though the program said it was done.
// - A close after a successful fsync is not a failure: the data is on disk, the file is new,
//   and reporting it as failed would make the user apply the change twice.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uninitialized_bytes.hpp"
#include "platform/file_system.hpp"
#include "platform/linux/descriptor_io.hpp"
#include "platform/linux/flush_pool.hpp"
#include "platform/linux/interrupts.hpp"
#include "platform/linux/new_content.hpp"
#include "platform/linux/process_descriptors.hpp"
#include "platform/linux/temporary_file.hpp"
#include "platform/temporary_name.hpp"

namespace prefixed_replace {

const char* const path_separators = "/";

namespace {

constexpr const char* name_taken = "another file has taken the name since the file was read";
constexpr const char* changed_meanwhile = "another program changed the file since it was read";
constexpr const char* name_gone_since_read = "the file's name is gone since the file was read";

// ---- Small helpers -------------------------------------------------------------------------

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A device node is its device number too: a node swapped for another on the same inode
// number of another file system is caught by the device field already.
bool same_node(const struct stat& a, const struct stat& b) {
  return same_file(a, b) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Another program wrote, truncated, extended or changed the attributes of the file. The change
// time also catches a write whose modification time was set back; but removing a name changes
// it too, so for a file whose name is gone (`name_gone`) only the size and the modification time
// can tell.
bool changed_since(const struct stat& then, const struct stat& now, bool name_gone = false) {
  return then.st_size != now.st_size || !same_time(then.st_mtim, now.st_mtim) ||
         (!name_gone && !same_time(then.st_ctim, now.st_ctim));
}

// Whether the process can give a file it creates the owner and group `st` names.
bool can_give_owner(const struct stat& st) {
  static const uid_t user = ::geteuid();
  static const gid_t group = ::getegid();
  if (user == 0) return true;
  if (st.st_uid != user) return false;
  if (st.st_gid == group) return true;
  static const std::vector<gid_t> groups = [] {
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> ids(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, ids.data()) < 0) ids.clear();
    return ids;
  }();
  for (const gid_t member_of : groups) {
    if (member_of == st.st_gid) return true;
  }
  return false;
}

// Extended attributes (ACLs among them) would be lost by replacing the file with a new one.
// An SELinux label is not: the new file gets its folder's, as the old one did. A list that
// cannot be read is never taken for "none": names past the 64 KiB one list may hold (E2BIG), a
// failing disk or any other error keep the file in place, where nothing of it is lost; only a
// file system without such attributes has none.
bool has_extended_attributes(int fd) {
  std::vector<char> names(512);
  ssize_t size = -1;
  // The list can grow between asking its size and reading it: asked again a few times.
  for (int attempt = 0; attempt < 4 && size < 0; ++attempt) {
    size = ::flistxattr(fd, names.data(), names.size());
    if (size >= 0) break;
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return false;
    if (errno != ERANGE) return true;
    const ssize_t needed = ::flistxattr(fd, nullptr, 0);
    if (needed < 0) return errno != ENOTSUP && errno != EOPNOTSUPP;
    names.resize(static_cast<std::size_t>(needed) + 512);
  }
  if (size < 0) return true;
  std::string_view list(names.data(), static_cast<std::size_t>(size));
  while (!list.empty()) {
    const std::string_view name = list.substr(0, list.find('\0'));
    if (name != "security.selinux") return true;
    list.remove_prefix(std::min(list.size(), name.size() + 1));
  }
  return false;
}

// ---- Folders and names -------------------------------------------------------------------

// A folder held open from the read to the commit, and the file's name in it.
struct Location {
  int folder_fd = -1;
  bool folder_flushable = true;  // opened for reading, so fsync works on it
  std::string folder_path;       // for reports only: every call goes through `folder_fd`
  std::string name;
};

// Splits `path` into its folder and its last component: "a/b.bin" -> "a", "b.bin";
// "b.bin" -> ".", "b.bin"; "/b" -> "/", "b"; "d/" -> "d", "." (the folder itself).
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  std::string folder = path.substr(0, slash == 0 ? 1 : slash);
  if (slash + 1 == path.size()) return {std::move(folder), "."};
  return {std::move(folder), path.substr(slash + 1)};
}

Result<Location> open_location(const std::string& path) {
  auto [folder, name] = split_path(path);
  Location location;
  location.name = std::move(name);
  location.folder_path = folder;
  location.folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (location.folder_fd < 0 && errno == EACCES) {
    // A folder the user may search and write but not list: usable, but fsync needs a
    // descriptor open for reading, so a rename there could not be made durable.
    location.folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    location.folder_flushable = false;
  }
  if (location.folder_fd < 0) return last_system_error("open");
  return location;
}

// Where the open file `fd` lives, found from the descriptor itself: the kernel's record of the
// path it was opened by, links resolved. Where the kernel's record cannot be trusted, the path
// resolved again. Either is only a lead: the folder it names must then be proved to hold the
// file (`prove_name_holds`).
Result<std::string> path_of_open_file(int fd, const std::string& fallback_path) {
  if (std::optional<std::string> recorded = path_of_descriptor(fd)) return std::move(*recorded);
  char* resolved = ::realpath(fallback_path.c_str(), nullptr);
  if (resolved == nullptr) return last_system_error("resolve symbolic link");
  std::string path(resolved);
  std::free(resolved);
  return path;
}

// Proves that the name in `location`, a folder just opened by path, holds the file `st` that
// was read: a folder swapped meanwhile (or a lying /proc) would otherwise make the commit
// create the file where it never was. A name that is not there is not a reason to create one.
Result<void> prove_name_holds(const Location& location, const struct stat& st, const char* operation) {
  struct stat now {};
  if (::fstatat(location.folder_fd, location.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return SystemError{operation, 0, name_gone_since_read};
    return last_system_error(operation);
  }
  if (!same_file(now, st)) return SystemError{operation, 0, name_taken};
  return {};
}

// What the name in `location` holds now, if anything, when it is the file `st`.
Result<std::optional<struct stat>> name_holds(const Location& location, const struct stat& st,
                                              const char* operation) {
  struct stat now {};
  if (::fstatat(location.folder_fd, location.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return last_system_error(operation);
  }
  if (!same_file(now, st)) return SystemError{operation, 0, name_taken};
  return std::optional<struct stat>(now);
}

}  // namespace

// ---- PendingFolderFlush --------------------------------------------------------------------

struct PendingFolderFlush::State {
  int folder_fd = -1;
  struct stat folder {};
  std::string folder_path;
  std::optional<std::string> failed_folder;

  // Reached with a folder still pending only when the run is cut short by an exception.
  ~State() { (void)flush(); }

  // Before a commit: flushes unless the commit is a rename in the very folder pending, which
  // the same later flush covers.
  Result<void> before_commit(const struct stat* renaming_in) {
    if (folder_fd < 0 || (renaming_in != nullptr && same_file(*renaming_in, folder))) return {};
    return flush();
  }

  // After a rename in the folder open as `fd`, whose identity is `st`: keeps it to flush.
  void renamed_in(int& fd, const struct stat& st, const std::string& path) {
    if (folder_fd >= 0) return;  // the same folder (before_commit flushed any other)
    folder_fd = std::exchange(fd, -1);
    folder = st;
    folder_path = path;
  }

  Result<void> flush() {
    if (folder_fd < 0) return {};
    const int flushed = ::fsync(folder_fd);
    const int failed = errno;
    close_quietly(folder_fd);
    if (flushed < 0) {
      failed_folder = folder_path;
      return system_error("fsync folder", failed);
    }
    return {};
  }
};

PendingFolderFlush::PendingFolderFlush() : state_(std::make_unique<State>()) {}
PendingFolderFlush::PendingFolderFlush(PendingFolderFlush&&) noexcept = default;
PendingFolderFlush& PendingFolderFlush::operator=(PendingFolderFlush&&) noexcept = default;
PendingFolderFlush::~PendingFolderFlush() = default;

Result<void> PendingFolderFlush::flush() { return state_->flush(); }

const std::optional<std::string>& PendingFolderFlush::failed_folder() const { return state_->failed_folder; }

// ---- InputFile -----------------------------------------------------------------------------

struct InputFile::State {
  Location location;
  int fd = -1;
  struct stat st {};
  ~State() {
    close_quietly(fd);
    close_quietly(location.folder_fd);
  }
};

InputFile::InputFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::open(const std::string& path) {
  auto state = std::make_unique<State>();
  Result<Location> location = open_location(path);
  if (!location.ok()) return location.error();
  state->location = std::move(*location);
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // Not following a link at first tells, without another call, whether the name is one.
  state->fd = ::openat(state->location.folder_fd, state->location.name.c_str(), flags | O_NOFOLLOW);
  if (state->fd >= 0) {
    if (::fstat(state->fd, &state->st) < 0) return last_system_error("stat");
    return InputFile(std::move(state));
  }
  if (errno != ELOOP) return last_system_error("open");

  // A symbolic link: the file it leads to is read, and is the one replaced (the link stays).
  state->fd = ::openat(state->location.folder_fd, state->location.name.c_str(), flags);
  if (state->fd < 0) return last_system_error("open");
  if (::fstat(state->fd, &state->st) < 0) return last_system_error("stat");
  // Removed since the open (the kernel's record ends in " (deleted)"): there is no folder left
  // that holds it, and none to create it in.
  if (state->st.st_nlink == 0) return SystemError{"resolve symbolic link", 0, name_gone_since_read};
  Result<std::string> target = path_of_open_file(state->fd, path);
  if (!target.ok()) return target.error();
  if (!target->starts_with('/')) {
    // "pipe:[123]", "socket:[456]": nothing with a name to write back to.
    return SystemError{"resolve symbolic link", 0, "the link leads to a pipe or socket without a name"};
  }
  Result<Location> target_location = open_location(*target);
  if (!target_location.ok()) return target_location.error();
  close_quietly(state->location.folder_fd);
  state->location = std::move(*target_location);
  Result<void> proved = prove_name_holds(state->location, state->st, "resolve symbolic link");
  if (!proved.ok()) return proved.error();
  return InputFile(std::move(state));
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> space) {
  for (;;) {
    const ssize_t got = ::read(state_->fd, space.data(), space.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_system_error("read");
  }
}

Result<void> InputFile::seek_to_start() {
  if (::lseek(state_->fd, 0, SEEK_SET) < 0) return last_system_error("seek");
  return {};
}

std::uint64_t InputFile::size_at_open() const { return static_cast<std::uint64_t>(state_->st.st_size); }

bool InputFile::is_regular() const { return S_ISREG(state_->st.st_mode); }

FileIdentity InputFile::identity() const {
  return {static_cast<std::uint64_t>(state_->st.st_dev), static_cast<std::uint64_t>(state_->st.st_ino)};
}

std::size_t files_flushed_together() {
  // A replacement waiting for its commit holds three descriptors (its folder, the file, the
  // temporary file); a quarter of the limit leaves room for everything else.
  constexpr std::size_t most = most_files_flushed_together;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 12, 1, most);
}

void InputFile::close() { close_quietly(state_->fd); }

// ---- FileReplacement -----------------------------------------------------------------------

namespace {

// An overwrite in place goes window by window, so that it needs a few MiB whatever the size.
constexpr std::size_t overwrite_window = std::size_t{1} << 20;
// Below this a clone saves nothing worth its system call.
constexpr std::uint64_t smallest_clone = std::uint64_t{1} << 20;
// Holes this large in all make a file sparse (allocated blocks well below its size).
constexpr std::uint64_t sparse_slack = std::uint64_t{1} << 20;

bool is_sparse(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_blocks) * 512 + sparse_slack <= static_cast<std::uint64_t>(st.st_size);
}

// Copies the new content (in `new_fd`) into the file (`target_fd`) window by window. A window
// whose bytes are already there is left alone; before any other window is overwritten, its old
// bytes are kept in `undo_fd` at the same offsets, so that `restore` can put back every byte
// the overwrite changed.
class OverwriteWithUndo {
 public:
  OverwriteWithUndo(int target_fd, int new_fd, int undo_fd)
      : target_(target_fd), new_(new_fd), undo_(undo_fd),
        new_window_(uninitialized_bytes(overwrite_window)),
        old_window_(uninitialized_bytes(overwrite_window)) {}

  Result<void> run(std::uint64_t new_size, std::uint64_t old_size) {
    for (std::uint64_t at = 0; at < new_size; at += overwrite_window) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(overwrite_window, new_size - at));
      const auto old_length =
          static_cast<std::size_t>(at < old_size ? std::min<std::uint64_t>(length, old_size - at) : 0);
      Result<void> read = read_exactly(new_, {new_window_.get(), length}, at);
      if (read.ok()) read = read_exactly(target_, {old_window_.get(), old_length}, at);
      if (!read.ok()) return read;
      if (old_length == length && std::memcmp(new_window_.get(), old_window_.get(), length) == 0) continue;
      Result<void> kept = keep_old({old_window_.get(), old_length}, at);
      if (!kept.ok()) return kept;
      Result<void> written = write_all_at(target_, {new_window_.get(), length}, at);
      if (!written.ok()) return written;
    }
    if (new_size < old_size) {
      // The tail that the new length cuts off is kept too: a failure after the cut puts it back.
      for (std::uint64_t at = new_size; at < old_size; at += overwrite_window) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(overwrite_window, old_size - at));
        Result<void> read = read_exactly(target_, {old_window_.get(), length}, at);
        if (read.ok()) read = keep_old({old_window_.get(), length}, at);
        if (!read.ok()) return read;
      }
      if (::ftruncate(target_, static_cast<off_t>(new_size)) < 0) return last_system_error("truncate");
    }
    return {};
  }

  // Puts back every byte kept, and the old length, as far as the failing device allows.
  void restore(std::uint64_t old_size) {
    for (const auto& [start, end] : saved_) {
      for (std::uint64_t at = start; at < end; at += overwrite_window) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(overwrite_window, end - at));
        if (read_exactly(undo_, {old_window_.get(), length}, at).ok()) {
          (void)write_all_at(target_, {old_window_.get(), length}, at);
        }
      }
    }
    (void)::ftruncate(target_, static_cast<off_t>(old_size));
    (void)::fsync(target_);
  }

 private:
  static Result<void> read_exactly(int fd, std::span<std::uint8_t> space, std::uint64_t at) {
    Result<std::size_t> got = read_at(fd, space, at);
    if (!got.ok()) return got.error();
    if (*got != space.size()) return SystemError{"read", 0, "the file ended early"};
    return {};
  }

  Result<void> keep_old(ByteView old_bytes, std::uint64_t at) {
    if (old_bytes.empty()) return {};
    Result<void> written = write_all_at(undo_, old_bytes, at);
    if (!written.ok()) return written;
    const std::uint64_t end = at + old_bytes.size();
    if (!saved_.empty() && saved_.back().second == at) {
      saved_.back().second = end;
    } else {
      saved_.emplace_back(at, end);
    }
    return {};
  }

  int target_;
  int new_;
  int undo_;
  std::unique_ptr<std::uint8_t[]> new_window_;
  std::unique_ptr<std::uint8_t[]> old_window_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> saved_;  // ranges kept in the undo file
};

}  // namespace

struct FileReplacement::State {
  Location location;
  struct stat original {};  // as it was at the open for reading
  WriteBackFacts facts;
  WriteBackPlan plan{WriteBackMethod::rename_over, WriteBackReason::plain_file};
  int target_fd = -1;       // the file itself, open for writing (and reading, for an undo)
  // Where an overwrite in place keeps its copies when not in the file's folder: the system's
  // folder for temporary files, so that the file's own disk needs room only for growth.
  int staging_folder_fd = -1;
  std::optional<TemporaryFile> temporary;  // the new content: renamed over, or copied in place
  std::optional<NewContent> content;
  bool prepared = false;  // the content has its length, owner and mode
  bool flushed = false;   // the temporary file is on disk (flushed together with others)
  std::optional<SystemError> flush_failed;

  ~State() {
    content.reset();
    temporary.reset();  // before the folder it lives in is closed
    close_quietly(target_fd);
    close_quietly(staging_folder_fd);
    close_quietly(location.folder_fd);
  }

  void replan() { plan = plan_write_back(facts); }

  int staging_folder() const { return staging_folder_fd >= 0 ? staging_folder_fd : location.folder_fd; }

  // `flushed_later`: the content is flushed before its commit (renamed over the file), not a
  // copy staged for an overwrite in place, which is read back and never flushed.
  void take_temporary(TemporaryFile file, bool flushed_later) {
    temporary.emplace(std::move(file));
    content.emplace(temporary->fd(), is_sparse(original), flushed_later);
  }

  // Opens a device or pipe for writing, by the name held since the read, never following a
  // link and never creating anything; it must still be the node that was read.
  Result<void> open_node() {
    Result<std::optional<struct stat>> holds = name_holds(location, original, "open");
    if (!holds.ok()) return holds.error();
    if (!*holds) return system_error("open", ENOENT);
    target_fd = ::openat(location.folder_fd, location.name.c_str(),
                         O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (target_fd < 0 && errno == ELOOP) return SystemError{"open", 0, name_taken};  // not followed
    if (target_fd < 0) return last_system_error("open");
    struct stat now {};
    if (::fstat(target_fd, &now) < 0) return last_system_error("stat");
    if (!same_node(now, original)) return SystemError{"open", 0, name_taken};
    return {};
  }

  // Opens the regular file itself for writing: the permission check (a rename would get around
  // the file's own mode, an immutable flag or a read-only mount), and the descriptor for an
  // overwrite in place. O_NONBLOCK: a pipe planted in its place must not hang the open.
  // Returns false when the name is gone.
  Result<bool> open_regular() {
    target_fd = ::openat(location.folder_fd, location.name.c_str(),
                         O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (target_fd < 0) {
      if (errno == ENOENT) return false;
      if (errno == ELOOP) return SystemError{"open", 0, name_taken};  // a link, not followed
      return last_system_error("open");
    }
    struct stat now {};
    if (::fstat(target_fd, &now) < 0) return last_system_error("stat");
    if (!same_file(now, original)) return SystemError{"open", 0, name_taken};
    facts.link_count = now.st_nlink;
    return true;
  }

  // For an overwrite in place: the new content goes to a temporary file in the system's folder
  // for them (TMPDIR, or /tmp), or the file's own folder where that cannot take one.
  Result<void> create_staging() {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] != '/') folder = "/tmp";
    staging_folder_fd = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (staging_folder_fd >= 0) {
      Result<TemporaryFile> created = TemporaryFile::create(staging_folder_fd, location.name);
      if (created.ok()) {
        take_temporary(std::move(*created), false);
        return {};
      }
      close_quietly(staging_folder_fd);
    }
    Result<TemporaryFile> created = TemporaryFile::create(location.folder_fd, location.name);
    if (!created.ok()) return created.error();
    take_temporary(std::move(*created), false);
    return {};
  }

  // Right before an overwrite in place: the name still holds the file (or nothing: then only
  // the open descriptor leads to it, and it is written there), and nobody changed it.
  Result<void> check_before_overwrite() {
    Result<std::optional<struct stat>> holds = name_holds(location, original, "check for changes");
    if (!holds.ok()) return holds.error();
    struct stat now {};
    if (::fstat(target_fd, &now) < 0) return last_system_error("stat");
    if (changed_since(original, now, !holds->has_value())) {
      return SystemError{"check for changes", 0, changed_meanwhile};
    }
    return {};
  }

  // Copies the finished new content into the file itself. Room for a larger content is
  // reserved first, so that running out of it changes nothing; a failure after the first byte
  // is overwritten puts the old bytes back. Termination signals wait until it is done.
  Result<void> overwrite_in_place() {
    install_termination_handlers();
    TerminationSignalsHeld held;
    Result<void> checked = check_before_overwrite();
    if (!checked.ok()) return checked;
    Result<TemporaryFile> undo = TemporaryFile::create(staging_folder(), location.name);
    if (!undo.ok()) return undo.error();
    const auto old_size = static_cast<std::uint64_t>(original.st_size);
    const std::uint64_t new_size = content->size();
    if (new_size > old_size) {
      const int failed = ::posix_fallocate(target_fd, static_cast<off_t>(old_size),
                                           static_cast<off_t>(new_size - old_size));
      if (failed != 0) {
        // A partial reservation may have moved the end of the file: put it back.
        (void)::ftruncate(target_fd, static_cast<off_t>(old_size));
        return system_error("reserve space", failed);
      }
    }
    OverwriteWithUndo overwrite(target_fd, temporary->fd(), undo->fd());
    Result<void> done = overwrite.run(new_size, old_size);
    if (done.ok() && ::fsync(target_fd) < 0) done = last_system_error("fsync");
    if (!done.ok()) {
      overwrite.restore(old_size);
      return done;
    }
    close_quietly(target_fd);  // flushed: a failing close changes nothing on disk
    return {};
  }

  // Everything before the flush of a commit.
  Result<void> prepare_commit() {
    if (prepared) return {};
    Result<void> finished = content->finish();
    if (!finished.ok()) return finished;
    if (plan.method == WriteBackMethod::rename_over) {
      // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
      if (::fchown(temporary->fd(), original.st_uid, original.st_gid) < 0) return last_system_error("chown");
      if (::fchmod(temporary->fd(), original.st_mode & 07777) < 0) return last_system_error("chmod");
    }
    prepared = true;
    return {};
  }

  // A device or a pipe: written as it comes.
  Result<void> write_through(ByteView bytes) {
    Result<void> written = write_all(target_fd, bytes);
    if (!written.ok()) return written;
    const int fd = std::exchange(target_fd, -1);
    if (::close(fd) < 0) return last_system_error("close");
    return {};
  }
};

FileReplacement::FileReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

Result<FileReplacement> FileReplacement::begin(const std::string&, InputFile& input) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.original = input.state_->st;
  s.location = std::exchange(input.state_->location, Location{});
  s.facts.regular = S_ISREG(s.original.st_mode);
  if (!s.facts.regular) {
    s.replan();
    Result<void> opened = s.open_node();
    if (!opened.ok()) return opened.error();
    return FileReplacement(std::move(state));
  }

  Result<bool> present = s.open_regular();
  if (!present.ok()) return present.error();
  if (*present) {
    s.facts.extended_attributes = has_extended_attributes(s.target_fd);
    s.facts.owner_restorable = can_give_owner(s.original);
    s.facts.folder_cannot_be_flushed = !s.location.folder_flushable;
  }
  // A name that is gone is created again by the rename path, whatever the file was like.
  s.replan();
  if (s.plan.method == WriteBackMethod::rename_over) {
    Result<TemporaryFile> created = TemporaryFile::create(s.location.folder_fd, s.location.name);
    if (created.ok()) {
      s.take_temporary(std::move(*created), true);
      if (*present && static_cast<std::uint64_t>(s.original.st_size) >= smallest_clone) {
        (void)s.content->clone_from(s.target_fd);  // refused: the content is written whole
      }
      return FileReplacement(std::move(state));
    }
    const int code = created.error().code;
    const bool folder_refuses = code == EACCES || code == EPERM || code == EROFS;
    if (!folder_refuses || !*present) return created.error();
    s.facts.folder_refuses_temporary = true;
    s.replan();
  }
  Result<void> staged = s.create_staging();
  if (!staged.ok()) return staged.error();
  return FileReplacement(std::move(state));
}

WriteBackPlan FileReplacement::plan() const { return state_->plan; }

// Every regular file has a temporary file (renamed over, or copied in place); a device or a
// pipe has none.
bool FileReplacement::takes_whole_content() const { return !state_->temporary.has_value(); }

bool FileReplacement::copies_are_free() const { return state_->content && state_->content->keeps_copies(); }

Result<void> FileReplacement::write(ByteView bytes) { return state_->content->write(bytes); }

Result<void> FileReplacement::write_gathered(std::span<const ByteView> pieces) {
  return state_->content->write_gathered(pieces);
}

Result<void> FileReplacement::copy(ByteView bytes, std::uint64_t original_offset) {
  return state_->content->copy(bytes, original_offset);
}

Result<void> FileReplacement::prepare_commit() { return state_->prepare_commit(); }

void flush_together(std::span<FileReplacement* const> replacements) {
  std::vector<FileReplacement::State*> waiting;
  std::vector<int> fds;
  for (FileReplacement* replacement : replacements) {
    FileReplacement::State& s = *replacement->state_;
    if (!s.prepared || s.flushed || s.plan.method != WriteBackMethod::rename_over) continue;
    waiting.push_back(&s);
    fds.push_back(s.temporary->fd());
  }
  std::vector<int> errors(fds.size());
  flush_descriptors(fds, errors);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (errors[i] == 0) {
      waiting[i]->flushed = true;
    } else {
      waiting[i]->flush_failed = system_error("fsync", errors[i]);
    }
  }
}

void release_together(std::span<FileReplacement* const> replacements) {
  std::vector<int> fds;
  for (FileReplacement* replacement : replacements) {
    FileReplacement::State& s = *replacement->state_;
    if (s.target_fd >= 0) fds.push_back(std::exchange(s.target_fd, -1));
  }
  close_descriptors(fds);
}

Result<void> FileReplacement::commit(PendingFolderFlush& folders) {
  State& s = *state_;
  Result<void> prepared = s.prepare_commit();
  if (!prepared.ok()) return prepared;
  if (s.plan.method == WriteBackMethod::in_place) {
    Result<void> earlier = folders.state_->before_commit(nullptr);
    if (!earlier.ok()) return earlier;
    return s.overwrite_in_place();
  }

  TemporaryFile& temporary = *s.temporary;
  if (s.flush_failed) return *s.flush_failed;
  if (!s.flushed) {
    Result<void> flushed = temporary.flush();
    if (!flushed.ok()) return flushed;
  }

  struct stat folder {};
  if (::fstat(s.location.folder_fd, &folder) < 0) return last_system_error("stat folder");
  Result<void> earlier = folders.state_->before_commit(&folder);
  if (!earlier.ok()) return earlier;

  // As late as possible: the file must be the one that was read, unchanged.
  Result<std::optional<struct stat>> holds = name_holds(s.location, s.original, "check for changes");
  if (!holds.ok()) return holds.error();
  if (!*holds) {
    // Deleted meanwhile: created again, unless another file has appeared under the name.
    Result<void> created = temporary.create_as(s.location.name);
    if (!created.ok() && created.error().code == EEXIST) return SystemError{"link", 0, name_taken};
    if (!created.ok()) return created;
  } else {
    if (changed_since(s.original, **holds)) return SystemError{"check for changes", 0, changed_meanwhile};
    Result<void> renamed = temporary.replace(s.location.name);
    if (!renamed.ok()) {
      const int refused = renamed.error().code;
      // A mount point (a file bind-mounted over its name) cannot be renamed over; write into it.
      if (refused != EBUSY && refused != EXDEV) return renamed;
      s.facts.mount_point = true;
      s.replan();
      Result<void> pending = folders.state_->before_commit(nullptr);
      if (!pending.ok()) return pending;
      return s.overwrite_in_place();
    }
  }
  folders.state_->renamed_in(s.location.folder_fd, folder, s.location.folder_path);
  return {};
}

Result<void> FileReplacement::write_whole(ByteView content, ByteView, PendingFolderFlush& folders) {
  Result<void> earlier = folders.state_->before_commit(nullptr);
  if (!earlier.ok()) return earlier;
  return state_->write_through(content);
}

}  // namespace prefixed_replace
