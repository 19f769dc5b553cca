/*
 * Prepares the process's standard descriptors and signals, and carries raw bytes over standard
 * input, output and error. `prepare_process` has to run before other files are opened, or one of
 * them could get a number from 0 to 2 and be taken for a standard stream.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace prefixed_replace {
namespace {

// Writes all of `bytes` to `fd`, repeating interrupted and partial writes.
Result<void> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_system_error("write");
    }
    if (written == 0) return system_error("write", EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

void prepare_process() {
  // Ascending order keeps the lower numbers filled, so that the lowest free one is `fd`.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is `fd` itself.
      if (::open("/dev/null", O_RDWR) != fd) _exit(101);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Result<std::size_t> read_standard_input(std::span<std::uint8_t> space) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, space.data(), space.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EBADF) return std::size_t{0};
    return last_system_error("read");
  }
}

Result<void> write_standard_output(ByteView bytes) {
  Result<void> result = write_all(STDOUT_FILENO, bytes);
  // EBADF, an output that is closed or not open for writing, counts as success; other failures are
  // returned.
  if (!result.ok() && result.error().code == EBADF) return {};
  return result;
}

void write_standard_error(ByteView bytes) { (void)write_all(STDERR_FILENO, bytes); }

}  // namespace prefixed_replace
