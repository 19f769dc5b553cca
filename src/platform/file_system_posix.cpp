#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/temporary_name.hpp"

namespace prefixed_replace {

const char* const path_separators = "/";

namespace {

// ---- Termination signals -------------------------------------------------------------------
//
// While a temporary file may exist its name is published here, so that a termination signal
// can remove it before the process dies. The name is published before the file is created and
// withdrawn after it is renamed, so no signal can fall where the file exists unpublished; a
// signal in the moment after a failed exclusive create or after the rename finds no file of
// ours under the name (the name is random, and the rename has taken the file away).

constexpr int termination_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::atomic<const char*> temporary_to_remove{nullptr};

extern "C" void remove_temporary_and_die(int signal_number) {
  if (const char* path = temporary_to_remove.load()) ::unlink(path);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);  // delivered, with its default effect, once this handler returns
}

void install_termination_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal_number : termination_signals) {
    struct sigaction previous {};
    ::sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;  // started ignoring it (nohup): keep doing so
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_die;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Holds the termination signals back for as long as it lives.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : termination_signals) sigaddset(&blocked, signal_number);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~TerminationSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// ---- Small helpers -------------------------------------------------------------------------

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<void> write_all_at(int fd, ByteView bytes, off_t offset, bool positioned) {
  while (!bytes.empty()) {
    const ssize_t written = positioned ? ::pwrite(fd, bytes.data(), bytes.size(), offset)
                                       : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_system_error("write");
    }
    if (written == 0) return SystemError{"write", 0, "failed to write whole buffer"};
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += written;
  }
  return {};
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
// An SELinux label is not: the new file gets its folder's, as the old one did.
bool has_extended_attributes(int fd) {
  char small[512];
  ssize_t size = ::flistxattr(fd, small, sizeof small);
  std::vector<char> large;
  if (size < 0 && errno == ERANGE) {
    size = ::flistxattr(fd, nullptr, 0);
    if (size > 0) {
      large.resize(static_cast<std::size_t>(size));
      size = ::flistxattr(fd, large.data(), large.size());
    }
  }
  if (size <= 0) return false;  // none, or the file system has no such thing
  const char* names = large.empty() ? small : large.data();
  std::string_view list(names, static_cast<std::size_t>(size));
  while (!list.empty()) {
    const std::string_view name = list.substr(0, list.find('\0'));
    if (name != "security.selinux") return true;
    list.remove_prefix(std::min(list.size(), name.size() + 1));
  }
  return false;
}

}  // namespace

// ---- InputFile -----------------------------------------------------------------------------

struct InputFile::State {
  int fd = -1;
  struct stat st {};
  bool through_link = false;  // the path's last component is a symbolic link
  ~State() { close_quietly(fd); }
};

InputFile::InputFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::open(const std::string& path) {
  auto state = std::make_unique<State>();
  // Not following a link at first tells, without another call, whether the name is one.
  state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (state->fd < 0 && errno == ELOOP) {
    state->through_link = true;
    state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  if (state->fd < 0) return last_system_error("open");
  if (::fstat(state->fd, &state->st) < 0) return last_system_error("stat");
  return InputFile(std::move(state));
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> space) {
  for (;;) {
    const ssize_t got = ::read(state_->fd, space.data(), space.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_system_error("read");
  }
}

std::uint64_t InputFile::size_at_open() const { return static_cast<std::uint64_t>(state_->st.st_size); }

bool InputFile::is_regular() const { return S_ISREG(state_->st.st_mode); }

void InputFile::close() { close_quietly(state_->fd); }

// ---- FileReplacement -----------------------------------------------------------------------

struct FileReplacement::State {
  struct stat original {};
  std::string target;       // the file itself, symlinks resolved
  int target_fd = -1;       // open for writing: in place only
  bool regular = true;
  std::string temporary;    // atomic only
  int temporary_fd = -1;

  ~State() {
    close_quietly(target_fd);
    if (!temporary.empty()) {
      close_quietly(temporary_fd);
      ::unlink(temporary.c_str());
      temporary_to_remove.store(nullptr);
    }
  }

  Result<void> create_temporary() {
    install_termination_handlers();
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary = temporary_name_beside(target);
      temporary_to_remove.store(temporary.c_str());
      temporary_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                                   O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
      if (temporary_fd >= 0) return {};
      const int failed = errno;
      temporary_to_remove.store(nullptr);
      temporary.clear();
      if (failed != EEXIST) return system_error("create temporary file", failed);
    }
    return system_error("create temporary file", EEXIST);
  }

  // Overwrites the open target with `content`; `old_content` is what it held when read.
  // Room for a larger content is reserved first, so that running out of it changes nothing;
  // a failure after the first byte is overwritten puts `old_content` back as far as it can.
  Result<void> overwrite(ByteView content, ByteView old_content) {
    TerminationSignalsBlocked blocked;
    if (!regular) {
      Result<void> written = write_all_at(target_fd, content, 0, false);
      if (!written.ok()) return written;
    } else {
      struct stat now {};
      if (::fstat(target_fd, &now) < 0) return last_system_error("stat");
      const auto old_size = static_cast<std::uint64_t>(now.st_size);
      const std::uint64_t new_size = content.size();
      if (new_size > old_size) {
        const int failed = ::posix_fallocate(target_fd, static_cast<off_t>(old_size),
                                             static_cast<off_t>(new_size - old_size));
        if (failed != 0) {
          // A partial reservation may have moved the end of the file: put it back.
          (void)::ftruncate(target_fd, static_cast<off_t>(old_size));
          return system_error("reserve space", failed);
        }
      }
      Result<void> done = write_all_at(target_fd, content, 0, true);
      if (done.ok() && new_size < old_size && ::ftruncate(target_fd, static_cast<off_t>(new_size)) < 0) {
        done = last_system_error("truncate");
      }
      if (done.ok() && ::fsync(target_fd) < 0) done = last_system_error("fsync");
      if (!done.ok()) {
        (void)write_all_at(target_fd, old_content, 0, true);
        (void)::ftruncate(target_fd, static_cast<off_t>(old_content.size()));
        (void)::fsync(target_fd);
        return done;
      }
    }
    const int fd = target_fd;
    target_fd = -1;
    if (::close(fd) < 0) return last_system_error("close");
    return {};
  }

  // The rename was refused: copy the finished temporary file into the target in place.
  Result<void> overwrite_from_temporary() {
    ByteBuffer content;
    ByteBuffer old_content;
    for (auto [path, buffer] : {std::pair{&temporary, &content}, std::pair{&target, &old_content}}) {
      Result<InputFile> input = InputFile::open(*path);
      if (!input.ok()) return input.error();
      Result<void> read = input->read_to_end(*buffer);
      if (!read.ok()) return read.error();
    }
    target_fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (target_fd < 0) return last_system_error("open");
    return overwrite(content, old_content);
  }
};

FileReplacement::FileReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

Result<FileReplacement> FileReplacement::begin(const std::string& path, const InputFile& input) {
  auto state = std::make_unique<State>();
  state->original = input.state_->st;
  state->target = path;
  if (!S_ISREG(state->original.st_mode)) {
    // A device, a pipe: there is nothing to rename over; write it as it comes.
    state->regular = false;
    state->target_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (state->target_fd < 0) return last_system_error("open");
    return FileReplacement(std::move(state));
  }

  if (input.state_->through_link) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return last_system_error("resolve symbolic link");
    state->target = resolved;
    std::free(resolved);
  }

  // Opening the file itself for writing is the permission check: a rename would get around
  // the file's own mode, immutable flag or read-only mount.
  state->target_fd = ::open(state->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (state->target_fd < 0) {
    if (errno != ENOENT) return last_system_error("open");
    // Removed since it was read: the rename will create it again.
  } else if (state->original.st_nlink > 1 || !can_give_owner(state->original) ||
             has_extended_attributes(state->target_fd)) {
    return FileReplacement(std::move(state));
  }

  Result<void> created = state->create_temporary();
  if (!created.ok()) {
    const int code = created.error().code;
    const bool folder_refuses = code == EACCES || code == EPERM || code == EROFS;
    if (!folder_refuses || state->target_fd < 0) return created.error();
    return FileReplacement(std::move(state));  // in place
  }
  close_quietly(state->target_fd);
  return FileReplacement(std::move(state));
}

bool FileReplacement::is_atomic() const { return !state_->temporary.empty(); }

Result<void> FileReplacement::write(ByteView bytes) {
  return write_all_at(state_->temporary_fd, bytes, 0, false);
}

Result<void> FileReplacement::commit() {
  State& s = *state_;
  // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  if (::fchown(s.temporary_fd, s.original.st_uid, s.original.st_gid) < 0) {
    return last_system_error("chown");
  }
  if (::fchmod(s.temporary_fd, s.original.st_mode & 07777) < 0) return last_system_error("chmod");
  if (::fsync(s.temporary_fd) < 0) return last_system_error("fsync");
  const int fd = s.temporary_fd;
  s.temporary_fd = -1;
  if (::close(fd) < 0) return last_system_error("close");

  if (::rename(s.temporary.c_str(), s.target.c_str()) == 0) {
    temporary_to_remove.store(nullptr);
    s.temporary.clear();
    return {};
  }
  const int refused = errno;
  // A mount point (a file bind-mounted over its name) cannot be renamed over; write into it.
  if (refused != EBUSY && refused != EXDEV) return system_error("rename", refused);
  return s.overwrite_from_temporary();
}

Result<void> FileReplacement::write_in_place(ByteView content, ByteView original) {
  return state_->overwrite(content, original);
}

}  // namespace prefixed_replace
