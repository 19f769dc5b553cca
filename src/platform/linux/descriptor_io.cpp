/*
 * Turns single system calls, which may be interrupted or take only part of the data, into whole
 * transfers. Each loop moves on by what a call returned, repeats it after EINTR and returns other
 * errors at once, so a failed write can leave a part written. The calls at an offset leave the
 * descriptor's own position unmoved.
 */
#include "platform/linux/descriptor_io.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace prefixed_replace {
namespace {

// `offset` counts only when `positioned` is set; otherwise the descriptor's own position moves
// with each write. Empty `bytes` succeed without a call.
Result<void> write_loop(int fd, ByteView bytes, std::uint64_t offset, bool positioned) {
  while (!bytes.empty()) {
    const ssize_t written = positioned ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset))
                                       : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_system_error("write");
    }
    if (written == 0) return SystemError{"write", 0, "failed to write whole buffer"};
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

}  // namespace

Result<void> write_all_at(int fd, ByteView bytes, std::uint64_t offset) {
  return write_loop(fd, bytes, offset, true);
}

Result<void> write_all_gathered_at(int fd, std::span<const ByteView> pieces, std::uint64_t offset) {
  // IOV_MAX on Linux and the BSDs; the vectors live on the stack.
  constexpr std::size_t most_vectors = 1024;
  struct iovec vectors[most_vectors];
  std::size_t next = 0;  // the first piece not wholly written
  std::size_t done = 0;  // bytes of it already written
  while (next < pieces.size()) {
    int count = 0;
    for (std::size_t i = next; i < pieces.size() && static_cast<std::size_t>(count) < most_vectors;
         ++i) {
      const std::size_t skip = i == next ? done : 0;
      if (pieces[i].size() == skip) continue;
      // The system takes the vectors as writable memory; it only reads them.
      vectors[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data() + skip);
      vectors[count].iov_len = pieces[i].size() - skip;
      ++count;
    }
    // Only empty pieces are left. Calling with no vectors would write 0 bytes, which the check
    // below takes for a failure.
    if (count == 0) break;
    const ssize_t written = ::pwritev(fd, vectors, count, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_system_error("write");
    }
    if (written == 0) return SystemError{"write", 0, "failed to write whole buffer"};
    offset += static_cast<std::uint64_t>(written);
    // Past the pieces the call took, and into the first it took only part of.
    auto left = static_cast<std::size_t>(written);
    // With pieces of 10, 20 and 30 bytes and 15 written, the first is passed, leaving 5, and
    // `done` becomes 5 in the second; the next call starts with that piece's other 15 bytes.
    while (left > 0 && next < pieces.size()) {
      const std::size_t rest = pieces[next].size() - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      ++next;
      done = 0;
    }
  }
  return {};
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
    // The end of the file is not an error: the count so far is returned, and a caller that needs
    // all of `space` must compare it.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace prefixed_replace
