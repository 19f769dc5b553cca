#include "platform/linux/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/interrupts.hpp"
#include "platform/linux/process_descriptors.hpp"
#include "platform/temporary_name.hpp"
#include "platform/write_back_failure.hpp"

namespace prefixed_replace {
namespace {

constexpr int random_name_attempts = 100;

// An unnamed file is given a name through its entry in /proc/self/fd, which any user may link
// (linkat with AT_EMPTY_PATH needs a privilege that root in a container lacks), but only once
// that folder is known to be the kernel's: a planted entry would link another file under the
// name. Where it is not, files are named from the start, so that no unnamed file ever needs an
// untrusted way to a name.
bool can_link_unnamed_files() { return trusted_process_descriptors() >= 0; }

// Links the open file `fd` under `name` in `folder_fd`, through the trusted /proc/self/fd.
int link_descriptor(int fd, int folder_fd, const char* name) {
  const std::string entry = std::to_string(fd);
  return ::linkat(trusted_process_descriptors(), entry.c_str(), folder_fd, name, AT_SYMLINK_FOLLOW);
}

// Removes the access ACL a new file inherits from a default ACL of its folder; without it only
// the mode bits, set later from the original's, apply.
Result<void> remove_inherited_acl(int fd) {
  if (::fremovexattr(fd, "system.posix_acl_access") == 0) return {};
  if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return {};
  return last_system_error("remove inherited ACL");
}

}  // namespace

OsTemporaryFile::OsTemporaryFile(int folder_fd, int fd, std::string name, int published_slot)
    : folder_fd_(folder_fd), fd_(fd), name_(std::move(name)), published_slot_(published_slot) {
  if (::fstat(fd_, &identity_) < 0) identity_ = {};  // unknown: every name is taken for ours
}

OsTemporaryFile::~OsTemporaryFile() {
  if (!committed_) remove_name();
  if (fd_ >= 0) ::close(fd_);
  if (owns_folder_) ::close(folder_fd_);
}

OsHandle OsTemporaryFile::release_handle() { return std::exchange(fd_, -1); }

Result<std::unique_ptr<OsTemporaryFile>> OsTemporaryFile::create(int folder_fd, std::string_view target_name,
                                                                 bool owns_folder) {
  install_termination_handlers();
  // Closed with the file, or here when no file is made.
  struct Folder {
    int fd;
    bool owned;
    ~Folder() {
      if (owned) ::close(fd);
    }
  } folder{folder_fd, owns_folder};
  constexpr int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
  if (can_link_unnamed_files()) {
    const int fd = ::openat(folder_fd, ".", flags | O_TMPFILE, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      std::unique_ptr<OsTemporaryFile> file(new OsTemporaryFile(folder_fd, fd, {}, -1));
      file->owns_folder_ = std::exchange(folder.owned, false);
      Result<void> cleaned = remove_inherited_acl(fd);
      if (!cleaned.ok()) return cleaned.error();
      return file;
    }
    // Refused by the kernel (EISDIR) or the file system (EOPNOTSUPP): use a name instead.
    // A folder that refuses new files refuses named ones too, and says so below.
    if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
      return last_system_error("create temporary file");
    }
  }
  for (int attempt = 0; attempt < random_name_attempts; ++attempt) {
    std::string name = temporary_name_beside(target_name);
    // Published before it exists, so that no signal can fall where it exists unpublished; a
    // signal after a failed exclusive create finds no file of ours under the random name.
    const int slot = publish_temporary_name(folder_fd, name.c_str());
    const int fd = ::openat(folder_fd, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW,
                            S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      std::unique_ptr<OsTemporaryFile> file(new OsTemporaryFile(folder_fd, fd, std::move(name), slot));
      file->owns_folder_ = std::exchange(folder.owned, false);
      Result<void> cleaned = remove_inherited_acl(fd);
      if (!cleaned.ok()) return cleaned.error();
      return file;
    }
    const int failed = errno;
    withdraw_temporary_name(slot);
    if (failed != EEXIST) return system_error("create temporary file", failed);
  }
  return system_error("create temporary file", EEXIST);
}

Result<void> OsTemporaryFile::flush() {
  if (::fsync(fd_) < 0) return last_system_error("fsync");
  return {};
}

Result<void> OsTemporaryFile::link_under_random_name(std::string_view target_name) {
  for (int attempt = 0; attempt < random_name_attempts; ++attempt) {
    std::string name = temporary_name_beside(target_name);
    const int slot = publish_temporary_name(folder_fd_, name.c_str());
    if (link_descriptor(fd_, folder_fd_, name.c_str()) == 0) {
      name_ = std::move(name);
      published_slot_ = slot;
      return check_linked(name_, "link temporary file");
    }
    const int failed = errno;
    withdraw_temporary_name(slot);
    if (failed != EEXIST) return system_error("link temporary file", failed);
  }
  return system_error("link temporary file", EEXIST);
}

Result<void> OsTemporaryFile::replace(std::string_view target_name) {
  // No call can put an unnamed file in the place of an existing name: it gets a name first.
  // Another user of the folder may have put a file of theirs under the random name since it
  // was given: never rename that over the target. (A name just linked was checked by the link.)
  if (name_.empty()) {
    Result<void> linked = link_under_random_name(target_name);
    if (!linked.ok()) return linked;
  } else if (holds_other_file(name_)) {
    name_.clear();
    withdraw_temporary_name(std::exchange(published_slot_, -1));
    return failure("rename", WriteBackFailure::temporary_name_taken);
  }
  const std::string target(target_name);
  if (::renameat(folder_fd_, name_.c_str(), folder_fd_, target.c_str()) < 0) {
    const SystemError error = last_system_error("rename");
    remove_name();  // unnamed again; the content stays readable through `fd_`
    return error;
  }
  withdraw_temporary_name(std::exchange(published_slot_, -1));
  name_.clear();
  committed_ = true;
  return {};
}

Result<void> OsTemporaryFile::create_as(std::string_view target_name) {
  const std::string target(target_name);
  // From the descriptor where /proc allows it: the random name may hold another file by now.
  if (name_.empty() || can_link_unnamed_files()) {
    if (link_descriptor(fd_, folder_fd_, target.c_str()) < 0) return last_system_error("link");
    if (holds_other_file(target)) {
      // The name is the one just made, and holds what it must not: it goes again.
      ::unlinkat(folder_fd_, target.c_str(), 0);
      return failure("link", WriteBackFailure::linked_other_file);
    }
    remove_name();
    committed_ = true;
    return {};
  }
  if (holds_other_file(name_)) return failure("link", WriteBackFailure::temporary_name_taken);
  const int done = ::linkat(folder_fd_, name_.c_str(), folder_fd_, target.c_str(), 0);
  if (done < 0) return last_system_error("link");
  remove_name();
  committed_ = true;
  return {};
}

Result<void> OsTemporaryFile::check_linked(const std::string& name, const char* operation) {
  if (!holds_other_file(name)) return {};
  // The name was made by this link, so it is ours to remove, whatever it holds.
  ::unlinkat(folder_fd_, name.c_str(), 0);
  withdraw_temporary_name(std::exchange(published_slot_, -1));
  name_.clear();
  return failure(operation, WriteBackFailure::linked_other_file);
}

bool OsTemporaryFile::holds_other_file(const std::string& name) const {
  struct stat there {};
  // A name that cannot be looked at, or a file whose own identity could not be read, is taken
  // for ours: it was ours a moment ago.
  if (identity_.st_ino == 0) return false;
  if (::fstatat(folder_fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) < 0) return errno == ENOENT;
  return there.st_dev != identity_.st_dev || there.st_ino != identity_.st_ino;
}

void OsTemporaryFile::remove_name() {
  if (name_.empty()) return;
  // Only our own file: another one put under the name since is not ours to remove.
  if (!holds_other_file(name_)) ::unlinkat(folder_fd_, name_.c_str(), 0);
  withdraw_temporary_name(std::exchange(published_slot_, -1));
  name_.clear();
}

}  // namespace prefixed_replace
