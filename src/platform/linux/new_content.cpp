#include "platform/linux/new_content.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/uninitialized_bytes.hpp"
#include "platform/linux/descriptor_io.hpp"

namespace prefixed_replace {
namespace {

// The unit of holes: the smallest block any common file system allocates.
constexpr std::size_t block_size = 4096;
// Sparse writing gathers this much before it writes (a multiple of the block size).
constexpr std::size_t held_capacity = std::size_t{1} << 20;

bool is_zero_block(const std::uint8_t* block) {
  static const std::uint8_t zeros[block_size] = {};
  return std::memcmp(block, zeros, block_size) == 0;
}

}  // namespace

NewContent::NewContent(int fd, bool sparse) : fd_(fd), sparse_(sparse) {}

bool NewContent::clone_from(int original_fd) {
  // A file system that refused once refuses again: ask each device once a run.
  static dev_t refused_device = 0;
  static bool refused = false;
  struct stat st {};
  if (::fstat(original_fd, &st) < 0 || (refused && st.st_dev == refused_device)) return false;
  if (::ioctl(fd_, FICLONE, original_fd) < 0) {
    // EOPNOTSUPP, EXDEV, EINVAL, ETXTBSY...: every refusal means streaming instead.
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL) {
      refused = true;
      refused_device = st.st_dev;
    }
    (void)::ftruncate(fd_, 0);  // a refused clone leaves nothing, but be sure
    return false;
  }
  cloned_ = true;
  return true;
}

Result<void> NewContent::write(ByteView bytes) {
  if (keeps_copies()) {
    // A patch over the clone, at the bytes' own offset.
    Result<void> written = write_all_at(fd_, bytes, end_);
    if (written.ok()) end_ += bytes.size();
    return written;
  }
  return append(bytes);
}

Result<void> NewContent::write_gathered(std::span<const ByteView> pieces) {
  if (sparse_ && !keeps_copies()) {
    for (const ByteView piece : pieces) {
      Result<void> appended = append(piece);
      if (!appended.ok()) return appended;
    }
    return {};
  }
  // Over a clone, a patch at the pieces' own offset, as `write` makes it.
  Result<void> written = write_all_gathered_at(fd_, pieces, end_);
  if (!written.ok()) return written;
  for (const ByteView piece : pieces) end_ += piece.size();
  return {};
}

Result<void> NewContent::copy(ByteView bytes, std::uint64_t original_offset) {
  if (keeps_copies()) {
    if (original_offset == end_) {
      end_ += bytes.size();  // the clone holds them already
      return {};
    }
    // The first byte that moves: from here on the clone is no help; cut it, so that what
    // follows is written into an empty tail (where holes can be left, too).
    departed_ = true;
    if (::ftruncate(fd_, static_cast<off_t>(end_)) < 0) return last_system_error("truncate");
  }
  return append(bytes);
}

Result<void> NewContent::append(ByteView bytes) {
  if (!sparse_ || (cloned_ && !departed_)) {
    Result<void> written = write_all_at(fd_, bytes, end_);
    if (written.ok()) end_ += bytes.size();
    return written;
  }
  while (!bytes.empty()) {
    if (held_size_ == 0 && end_ % block_size != 0) {
      // Up to the next block boundary (after a cut clone), written as it is.
      const std::size_t head = std::min<std::size_t>(bytes.size(), block_size - end_ % block_size);
      Result<void> written = write_all_at(fd_, bytes.first(head), end_);
      if (!written.ok()) return written;
      end_ += head;
      bytes = bytes.subspan(head);
      continue;
    }
    if (!held_) held_ = uninitialized_bytes(held_capacity);
    if (held_size_ == 0) held_start_ = end_;
    const std::size_t take = std::min(bytes.size(), held_capacity - held_size_);
    std::memcpy(held_.get() + held_size_, bytes.data(), take);
    held_size_ += take;
    end_ += take;
    bytes = bytes.subspan(take);
    if (held_size_ == held_capacity) {
      Result<void> written = write_held_blocks();
      if (!written.ok()) return written;
    }
  }
  return {};
}

// Writes the held bytes, leaving out the whole blocks of zeros; a partial last block is written
// unless it is all zeros (`finish` sets the length over it).
Result<void> NewContent::write_held_blocks() {
  const auto zero_at = [&](std::size_t at) {
    const std::uint8_t* block = held_.get() + at;
    const std::size_t length = std::min(block_size, held_size_ - at);
    return length == block_size ? is_zero_block(block)
                                : std::all_of(block, block + length, [](std::uint8_t b) { return b == 0; });
  };
  std::size_t at = 0;
  while (at < held_size_) {
    // A run of blocks of one kind, written (or left out) in one go.
    const bool zero = zero_at(at);
    std::size_t run = at;
    while (run < held_size_ && zero_at(run) == zero) run += std::min(block_size, held_size_ - run);
    if (!zero) {
      Result<void> written = write_all_at(fd_, {held_.get() + at, run - at}, held_start_ + at);
      if (!written.ok()) return written;
    }
    at = run;
  }
  held_size_ = 0;
  return {};
}

Result<void> NewContent::finish() {
  if (held_size_ > 0) {
    Result<void> written = write_held_blocks();
    if (!written.ok()) return written;
  }
  held_.reset();  // the content may wait a while for its commit, with others
  // A clone may be longer than the new content, and trailing holes have no bytes to set it.
  if ((cloned_ || sparse_) && ::ftruncate(fd_, static_cast<off_t>(end_)) < 0) {
    return last_system_error("truncate");
  }
  return {};
}

}  // namespace prefixed_replace
