/*
 * Finds the path behind an open descriptor by reading its link relative to one folder descriptor,
 * opened and checked on first use, then shared by later lookups.
 */
#include "platform/linux/process_descriptors.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>

namespace prefixed_replace {
namespace {

// The proc file system's magic number in statfs's f_type.
constexpr long proc_super_magic = 0x9fa0;

}  // namespace

int trusted_process_descriptors() {
  // A failure is kept too: after one -1, later calls return -1 without trying again.
  static const int fd = [] {
    const int opened = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return -1;
    struct statfs fs {};
    if (::fstatfs(opened, &fs) < 0 || static_cast<long>(fs.f_type) != proc_super_magic) {
      ::close(opened);
      return -1;
    }
    return opened;
  }();
  return fd;
}

std::optional<std::string> path_of_descriptor(int fd) {
  const int folder = trusted_process_descriptors();
  if (folder < 0) return std::nullopt;
  char buffer[PATH_MAX + 1];
  const std::string entry = std::to_string(fd);
  const ssize_t length = ::readlinkat(folder, entry.c_str(), buffer, sizeof buffer);
  // readlinkat cuts a long target without an error, so a result that fills the buffer may be
  // incomplete and counts as none.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace prefixed_replace
