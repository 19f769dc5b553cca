#include "platform/journaled_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/descriptor_io.hpp"
#include "platform/linux/process_descriptors.hpp"
#include "platform/system_error.hpp"

namespace prefixed_replace {

struct JournaledFile::State {
  int fd = -1;  // none: nothing at the path, or not a regular file
  std::string path;
  ~State() {
    if (fd >= 0) (void)::close(fd);
  }
};

JournaledFile::JournaledFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
JournaledFile::JournaledFile(JournaledFile&&) noexcept = default;
JournaledFile& JournaledFile::operator=(JournaledFile&&) noexcept = default;
JournaledFile::~JournaledFile() = default;

Result<JournaledFile> JournaledFile::open(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  // O_NONBLOCK and O_NOCTTY: a FIFO or a terminal planted at the path neither hangs the open
  // nor becomes this process's; it is then not the file.
  state->fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (state->fd < 0) {
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) return last_system_error("open");
    return JournaledFile(std::move(state));
  }
  struct stat st {};
  if (::fstat(state->fd, &st) < 0) return last_system_error("stat");
  if (!S_ISREG(st.st_mode)) {
    (void)::close(state->fd);
    state->fd = -1;
  }
  return JournaledFile(std::move(state));
}

namespace {

Result<DurableIdentity> identity_of_descriptor(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) return last_system_error("stat");
  struct statfs fs {};
  if (::fstatfs(fd, &fs) < 0) return last_system_error("statfs");
  DurableIdentity id;
  id.path = path;
  id.file_id = file_id_from_number(static_cast<std::uint64_t>(st.st_ino));
  id.device_hint = static_cast<std::uint64_t>(st.st_dev);
  int halves[2];
  static_assert(sizeof halves == sizeof fs.f_fsid);
  std::memcpy(halves, &fs.f_fsid, sizeof halves);
  if (halves[0] != 0 || halves[1] != 0) {
    id.volume_kind = VolumeIdKind::file_system_id;
    // Little-endian, as every number in a journal.
    for (int h = 0; h < 2; ++h) {
      for (int b = 0; b < 4; ++b) {
        id.volume_id[static_cast<std::size_t>(4 * h + b)] =
            static_cast<std::uint8_t>(static_cast<std::uint32_t>(halves[h]) >> (8 * b));
      }
    }
  } else {
    id.volume_kind = VolumeIdKind::device_number;
    id.volume_id = file_id_from_number(static_cast<std::uint64_t>(st.st_dev));
  }
  return id;
}

}  // namespace

Result<std::optional<DurableIdentity>> JournaledFile::identity() {
  if (state_->fd < 0) return std::optional<DurableIdentity>{};
  Result<DurableIdentity> id = identity_of_descriptor(state_->fd, state_->path);
  if (!id.ok()) return id.error();
  return std::optional<DurableIdentity>{std::move(*id)};
}

Result<DurableIdentity> durable_identity(std::intptr_t file, std::intptr_t folder, const std::string& folder_path,
                                         const std::string& name) {
  // The folder's path as the kernel knows it now: absolute, its links resolved, whatever the
  // path it was reached by, so that a later run in another working folder finds the file. Read
  // only where /proc is the kernel's; elsewhere the path as given, resolved again. Either is a
  // lead for the next run, which compares the file's identity before it writes.
  std::string target;
  if (std::optional<std::string> recorded = path_of_descriptor(static_cast<int>(folder))) {
    target = std::move(*recorded);
  } else {
    char* resolved = ::realpath(folder_path.c_str(), nullptr);
    if (resolved == nullptr) return last_system_error("find the file's path");
    target = resolved;
    std::free(resolved);
  }
  if (!target.starts_with('/') || target.ends_with(" (deleted)")) {
    return SystemError{"find the file's path", 0, "the folder has no path of its own"};
  }
  if (target != "/") target += '/';
  target += name;
  return identity_of_descriptor(static_cast<int>(file), target);
}

Result<std::uint64_t> JournaledFile::size() {
  struct stat st {};
  if (::fstat(state_->fd, &st) < 0) return last_system_error("stat");
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> JournaledFile::read_at(std::uint64_t offset, std::span<std::uint8_t> space) {
  return prefixed_replace::read_at(state_->fd, space, offset);
}

Result<void> JournaledFile::write_at(std::uint64_t offset, ByteView bytes) {
  return write_all_at(state_->fd, bytes, offset);
}

Result<void> JournaledFile::truncate(std::uint64_t size) {
  if (::ftruncate(state_->fd, static_cast<off_t>(size)) < 0) return last_system_error("truncate");
  return {};
}

Result<void> JournaledFile::flush() {
  if (::fsync(state_->fd) < 0) return last_system_error("fsync");
  return {};
}

}  // namespace prefixed_replace
