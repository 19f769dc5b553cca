/*
 * Wraps POSIX reads and writes, which may move fewer bytes than asked, in loops that finish the
 * transfer or report an error. The positioned calls leave the descriptor's own file offset alone,
 * while write_all advances it.
 */
#include "platform/descriptor_io_posix.hpp"

#include <unistd.h>

#include <cerrno>

namespace prefixed_replace {
namespace {

Result<void> write_loop(int fd, ByteView bytes, std::uint64_t offset, bool positioned) {
  while (!bytes.empty()) {
    const ssize_t written = positioned ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset))
                                       : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return last_system_error("write");
    }
    // Since bytes is not empty here, retrying after a zero result could loop forever.
    if (written == 0) return SystemError{"write", 0, "failed to write whole buffer"};
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    // If 4 of 10 bytes at offset 100 were written, the next call writes 6 at 104.
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

}  // namespace

Result<void> write_all_at(int fd, ByteView bytes, std::uint64_t offset) {
  return write_loop(fd, bytes, offset, true);
}

Result<void> write_all(int fd, ByteView bytes) { return write_loop(fd, bytes, 0, false); }

Result<std::size_t> read_at(int fd, std::span<std::uint8_t> space, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < space.size()) {
    const ssize_t got = ::pread(fd, space.data() + done, space.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_system_error("read");
    }
    // End of file is no failure: the caller sees a count below space.size().
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace prefixed_replace
