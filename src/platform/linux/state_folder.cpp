#include "platform/state_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/descriptor_io.hpp"
#include "platform/system_error.hpp"

namespace prefixed_replace {
namespace {

constexpr const char* program_folder = "prefixed-replace";
constexpr const char* journals_folder = "journals";
constexpr const char* journal_suffix = ".journal";

void close_quietly(int fd) {
  if (fd >= 0) (void)::close(fd);
}

// A descriptor closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close_quietly(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { close_quietly(fd_); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Why a place does not serve, or the folder it leads to, held open.
struct Walked {
  Descriptor folder;
  std::string refusal;  // empty when `folder` is open
};

Walked refuse(std::string why) { return {Descriptor{}, std::move(why)}; }

std::string describe(const std::string& path, const char* what) { return path + ": " + what; }

// Opens the folder `name` in `parent`, creating it (mode 0700) when `create` and it is not
// there. O_PATH: a folder on the way needs only search permission, and nothing is read.
// O_NOFOLLOW with O_DIRECTORY: a link is refused (ENOTDIR), never followed.
// A folder made is flushed into its parent before it is used: a journal flushed in a folder
// whose own name a power cut then lost would be found by no later run.
int open_component(int parent, const std::string& name, bool create, int flags = O_PATH) {
  int fd = ::openat(parent, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      Descriptor readable(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (readable.get() < 0 || ::fsync(readable.get()) < 0) return -1;
    } else if (errno != EEXIST) {
      return -1;
    }
    fd = ::openat(parent, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

// The rule for a folder on the way to the last: the user's or root's, and writable by others
// only when sticky (so that nobody can rename away what is the user's in it).
std::optional<const char*> on_the_way_refusal(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "a folder on the way belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "a folder on the way is writable by others";
  }
  return std::nullopt;
}

// The rule for the last folder, and for the program's own folders in it.
std::optional<const char*> own_folder_refusal(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
}

// Walks `path` from / one folder at a time, as the header says. `create`: what is missing is
// made (mode 0700), each folder made then checked like any other. `shared`: the last folder is
// one on the way too (the shared base, which is everyone's).
Walked walk(const std::string& path, bool create, bool shared = false) {
  if (path.empty() || path[0] != '/') return refuse(describe(path, "not an absolute path"));
  std::vector<std::string> names;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    if (name == "." || name == "..") return refuse(describe(path, "a path with . or .."));
    if (!name.empty()) names.push_back(std::move(name));
    at = end + 1;
  }
  Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return refuse(describe("/", std::strerror(errno)));
  for (std::size_t i = 0; i <= names.size(); ++i) {
    if (i > 0) {
      Descriptor next(open_component(folder.get(), names[i - 1], create));
      if (next.get() < 0) {
        if (errno == ENOTDIR || errno == ELOOP) return refuse(describe(path, "a link or not a folder on the way"));
        return refuse(describe(path, std::strerror(errno)));
      }
      folder = std::move(next);
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) < 0) return refuse(describe(path, std::strerror(errno)));
    const std::optional<const char*> wrong =
        i == names.size() && !shared ? own_folder_refusal(st) : on_the_way_refusal(st);
    if (wrong) return refuse(describe(path, *wrong));
  }
  return {std::move(folder), {}};
}

}  // namespace

struct StateFolder::State {
  Descriptor journals;  // opened for reading: listed and flushed
};

StateFolder::StateFolder(std::unique_ptr<State> state, Facts facts)
    : state_(std::move(state)), facts_(std::move(facts)) {}
StateFolder::StateFolder(StateFolder&&) noexcept = default;
StateFolder& StateFolder::operator=(StateFolder&&) noexcept = default;
StateFolder::~StateFolder() = default;

Result<StateFolderPlaces> state_folder_places() {
  StateFolderPlaces places;
  if (const char* value = std::getenv("XDG_STATE_HOME")) places.state_home = value;
  if (const char* value = std::getenv("HOME")) places.home = value;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int failed = 0;
  while ((failed = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // No entry (a container's bare user id) leaves the place empty, and so does a system with no
  // user database at all (a static build finds no name service: ENOENT), as getpwuid_r may
  // say "none" with any of these; another failing lookup is an error.
  if (failed == ENOENT || failed == ESRCH || failed == EBADF || failed == EPERM) found = nullptr;
  else if (failed != 0) return system_error("read the password entry", failed);
  if (found != nullptr && found->pw_dir != nullptr) places.account_home = found->pw_dir;
  places.shared_base = "/var/tmp";
  return places;
}

Result<StateFolder> StateFolder::open(const StateFolderPlaces& places) {
  auto state = std::make_unique<State>();
  Facts facts;
  // The state folder itself: the first place that serves.
  Descriptor root;
  std::string root_path;
  struct Candidate {
    StateFolderSource source;
    std::string path;
  };
  std::vector<Candidate> candidates;
  // $XDG_STATE_HOME counts only when absolute (a relative one is to be ignored); else $HOME's.
  if (!places.state_home.empty() && places.state_home[0] == '/') {
    candidates.push_back({StateFolderSource::state_home, places.state_home});
  } else if (!places.home.empty()) {
    candidates.push_back({StateFolderSource::home, places.home + "/.local/state"});
  }
  if (!places.account_home.empty()) {
    candidates.push_back({StateFolderSource::account_home, places.account_home + "/.local/state"});
  }
  for (const Candidate& c : candidates) {
    Walked walked = walk(c.path, true);
    if (walked.folder.get() >= 0) {
      root = std::move(walked.folder);
      root_path = c.path;
      facts.source = c.source;
      break;
    }
    facts.refused.push_back(std::move(walked.refusal));
  }
  if (root.get() < 0 && !places.shared_base.empty()) {
    // The shared folder is everyone's: only a folder of the user's own in it serves, made now
    // with mode 0700 or found owned by the user and closed to others (nobody else can make a
    // folder that is the user's).
    Walked base = walk(places.shared_base, false, true);
    const std::string name = std::string(program_folder) + "-" + std::to_string(::geteuid());
    const std::string path = places.shared_base + "/" + name;
    if (base.folder.get() < 0) {
      facts.refused.push_back(std::move(base.refusal));
    } else {
      Descriptor own(open_component(base.folder.get(), name, true));
      struct stat st {};
      if (own.get() < 0) {
        facts.refused.push_back(describe(path, errno == ENOTDIR || errno == ELOOP ? "a link or not a folder"
                                                                                  : std::strerror(errno)));
      } else if (::fstat(own.get(), &st) < 0) {
        facts.refused.push_back(describe(path, std::strerror(errno)));
      } else if (std::optional<const char*> wrong = own_folder_refusal(st)) {
        facts.refused.push_back(describe(path, *wrong));
      } else {
        root = std::move(own);
        root_path = path;
        facts.source = StateFolderSource::shared_base;
      }
    }
  }
  if (root.get() < 0) {
    std::string why = "no state folder serves for the undo journals";
    for (const std::string& line : facts.refused) why += "; " + line;
    return SystemError{"open the state folder", 0, why};
  }

  // The program's folders inside it, each the user's own.
  Descriptor folder = std::move(root);
  std::string path = root_path;
  for (const char* name : {program_folder, journals_folder}) {
    const bool last = std::strcmp(name, journals_folder) == 0;
    path += std::string("/") + name;
    Descriptor next(open_component(folder.get(), name, true, last ? O_RDONLY : O_PATH));
    if (next.get() < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return SystemError{"open the state folder", 0, describe(path, "a link or not a folder")};
      return last_system_error("open the state folder");
    }
    struct stat st {};
    if (::fstat(next.get(), &st) < 0) return last_system_error("open the state folder");
    if (std::optional<const char*> wrong = own_folder_refusal(st)) {
      return SystemError{"open the state folder", 0, describe(path, *wrong)};
    }
    folder = std::move(next);
  }
  state->journals = std::move(folder);
  facts.path = std::move(path);
  return StateFolder(std::move(state), std::move(facts));
}

Result<std::vector<std::string>> StateFolder::journal_names() const {
  const int fd = ::openat(state_->journals.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_system_error("list the state folder");
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    close_quietly(fd);
    return last_system_error("list the state folder");
  }
  std::vector<std::string> names;
  const std::size_t suffix = std::strlen(journal_suffix);
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, journal_suffix) == 0) {
      names.push_back(name);
    }
    errno = 0;
  }
  const int failed = errno;
  ::closedir(listing);
  if (failed != 0) return system_error("list the state folder", failed);
  return names;
}

Result<void> StateFolder::flush() const {
  if (::fsync(state_->journals.get()) < 0) return last_system_error("flush the state folder");
  return {};
}

// ---- journal files -------------------------------------------------------------------------

// How much of a journal is appended before its write-back is started: a few a group, so that
// the group's flush finds little left.
constexpr std::uint64_t write_back_step = std::uint64_t{4} << 20;

struct JournalFile::State {
  Descriptor fd;
  std::uint64_t end = 0;  // where the next append goes
  std::uint64_t written_back = 0;  // where the last early write-back ended
  struct stat opened {};  // the file as it was opened: its name must hold it when it is removed
};

JournalFile::JournalFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
JournalFile::JournalFile(JournalFile&&) noexcept = default;
JournalFile& JournalFile::operator=(JournalFile&&) noexcept = default;
JournalFile::~JournalFile() = default;

namespace {

// An open file description lock on the whole file: it belongs to this open, not to the
// process, so it is not lost when another descriptor of the file is closed, and another open
// of the file conflicts with it even in this process. Returns false when another holds it.
Result<bool> take_lock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far it grows
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return last_system_error("lock journal");
}

}  // namespace

Result<JournalFile> JournalFile::create(const StateFolder& folder, const std::string& name) {
  Descriptor fd(::openat(folder.state_->journals.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return last_system_error("create journal");
  // Created here: a failure before it is handed over removes it, as nothing was written.
  auto refused = [&](SystemError error) {
    (void)::unlinkat(folder.state_->journals.get(), name.c_str(), 0);
    return error;
  };
  // A default ACL of the folder would have given the file entries of its own: none stays.
  if (::fremovexattr(fd.get(), "system.posix_acl_access") < 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    return refused(last_system_error("create journal"));
  }
  if (::fchmod(fd.get(), 0600) < 0) return refused(last_system_error("create journal"));
  Result<bool> locked = take_lock(fd.get());
  if (!locked.ok()) return refused(locked.error());
  if (!*locked) return refused({"lock journal", 0, "another run holds the lock of a journal it did not create"});
  auto state = std::make_unique<State>();
  if (::fstat(fd.get(), &state->opened) < 0) return refused(last_system_error("create journal"));
  state->fd = std::move(fd);
  return JournalFile(std::move(state));
}

Result<void> JournalFile::reserve(std::uint64_t bytes) {
  // FALLOC_FL_KEEP_SIZE: the blocks are the file's, its size stays where the records end.
  if (::fallocate(state_->fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) < 0) {
    return last_system_error("reserve space for journal");
  }
  return {};
}

Result<void> JournalFile::append(ByteView bytes) {
  Result<void> written = write_all_at(state_->fd.get(), bytes, state_->end);
  if (!written.ok()) return written;
  state_->end += bytes.size();
  // On its way to the disk as it grows, so that the flush before a group's overwrite waits
  // for little, and the disk is kept busy meanwhile. Only a hint: the flush makes it durable.
  if (state_->end - state_->written_back >= write_back_step) {
    (void)::sync_file_range(state_->fd.get(), static_cast<off_t>(state_->written_back),
                            static_cast<off_t>(state_->end - state_->written_back), SYNC_FILE_RANGE_WRITE);
    state_->written_back = state_->end;
  }
  return {};
}

Result<void> JournalFile::flush() {
  // fdatasync writes the size with the data: what is needed to read the data back.
  if (::fdatasync(state_->fd.get()) < 0) return last_system_error("flush journal");
  return {};
}

Result<std::uint64_t> JournalFile::size() {
  struct stat st {};
  if (::fstat(state_->fd.get(), &st) < 0) return last_system_error("stat journal");
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> JournalFile::read_at(std::uint64_t offset, std::span<std::uint8_t> space) {
  return prefixed_replace::read_at(state_->fd.get(), space, offset);
}

Result<void> JournalFile::remove(const StateFolder& folder, const std::string& name) {
  const int journals = folder.state_->journals.get();
  const struct stat& mine = state_->opened;
  struct stat named {};
  if (::fstatat(journals, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) < 0) return last_system_error("remove journal");
  if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    return SystemError{"remove journal", 0, "another file has taken the journal's name"};
  }
  if (::unlinkat(journals, name.c_str(), 0) < 0) return last_system_error("remove journal");
  return folder.flush();
}

Result<OpenedJournal> open_trusted_journal(const StateFolder& folder, const std::string& name) {
  OpenedJournal opened;
  // O_NONBLOCK and O_NOCTTY: a FIFO or a terminal in its place must neither hang nor become
  // ours. The folder is the user's own, so nobody else can have put a device there.
  Descriptor fd(::openat(folder.state_->journals.get(), name.c_str(),
                         O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      opened.why = "a link";
      return opened;
    }
    if (errno == EISDIR) {
      opened.why = "not a regular file";
      return opened;
    }
    if (errno == EACCES || errno == EPERM) {
      // Not open to this user: someone else's, or made unwritable.
      const int failed = errno;
      struct stat st {};
      if (::fstatat(folder.state_->journals.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        return system_error("open journal", failed);
      }
      opened.why = st.st_uid != ::geteuid() ? "owned by another user" : "not writable by the user";
      return opened;
    }
    return last_system_error("open journal");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return last_system_error("stat journal");
  if (!S_ISREG(st.st_mode)) {
    opened.why = "not a regular file";
  } else if (st.st_nlink != 1) {
    opened.why = "a file with " + std::to_string(st.st_nlink) + " links";
  } else if (st.st_uid != ::geteuid()) {
    opened.why = "owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    opened.why = "writable by group or others";
  }
  if (!opened.why.empty()) return opened;
  Result<bool> locked = take_lock(fd.get());
  if (!locked.ok()) return locked.error();
  if (!*locked) {
    // Kept open, unlocked, to be read only: which file the live run is overwriting.
    opened.trust = JournalTrust::held_by_another_run;
    auto held = std::make_unique<JournalFile::State>();
    held->fd = std::move(fd);
    held->end = static_cast<std::uint64_t>(st.st_size);
    held->opened = st;
    opened.file.emplace(JournalFile(std::move(held)));
    return opened;
  }
  opened.trust = JournalTrust::trusted;
  auto state = std::make_unique<JournalFile::State>();
  state->fd = std::move(fd);
  state->end = static_cast<std::uint64_t>(st.st_size);
  state->opened = st;
  opened.file.emplace(JournalFile(std::move(state)));
  return opened;
}

Result<JournalNonce> random_journal_nonce() {
  JournalNonce nonce{};
  std::size_t got = 0;
  while (got < nonce.size()) {
    const ssize_t n = ::getrandom(nonce.data() + got, nonce.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_system_error("read random bytes");
    got += static_cast<std::size_t>(n);
  }
  return nonce;
}

}  // namespace prefixed_replace
