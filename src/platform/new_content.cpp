#include "platform/new_content.hpp"

#include <algorithm>
#include <cstring>

#include "base/uninitialized_bytes.hpp"

namespace prefixed_replace {
namespace {

// The unit of holes: the smallest block any common file system allocates.
constexpr std::size_t block_size = 4096;
// Sparse writing gathers this much before it writes (a multiple of the block size).
constexpr std::size_t held_capacity = std::size_t{1} << 20;
// The write-back of the content is started after every this many bytes written. On this
// project's disk 1 to 8 MiB measured alike (a 256 MiB rewrite 0.9x the time of a safe copy that
// flushes once at its end), 16 MiB worse: the flush at the end waits for what was not started.
constexpr std::uint64_t write_back_step = std::uint64_t{4} << 20;

bool is_zero_block(const std::uint8_t* block) {
  static const std::uint8_t zeros[block_size] = {};
  return std::memcmp(block, zeros, block_size) == 0;
}

}  // namespace

NewContent::NewContent(FilePrimitives& primitives, OsHandle file, bool sparse, bool flushed_later)
    : primitives_(&primitives), file_(file), sparse_(sparse), flushed_later_(flushed_later) {}

Result<void> NewContent::write_at(ByteView bytes, std::uint64_t offset) {
  Result<void> done = primitives_->write_at(file_, {&bytes, 1}, offset);
  if (done.ok()) written(offset, bytes.size());
  return done;
}

Result<void> NewContent::write_gathered_at(std::span<const ByteView> pieces, std::uint64_t offset) {
  Result<void> done = primitives_->write_at(file_, pieces, offset);
  if (!done.ok()) return done;
  std::uint64_t size = 0;
  for (const ByteView piece : pieces) size += piece.size();
  written(offset, size);
  return done;
}

void NewContent::written(std::uint64_t offset, std::uint64_t size) {
  if (!flushed_later_ || size == 0) return;
  if (unsent_ == 0) {
    unsent_from_ = offset;
    unsent_to_ = offset;
  }
  unsent_ += size;
  unsent_from_ = std::min(unsent_from_, offset);
  unsent_to_ = std::max(unsent_to_, offset + size);
  if (unsent_ < write_back_step) return;
  // Starts the write-back and does not wait for it. Its failure is not the file's failure: the
  // flush before the commit writes what this did not, and reports any error of the write-back
  // started here (the system keeps it for the file until a flush has seen it).
  primitives_->start_write_back(file_, unsent_from_, unsent_to_ - unsent_from_);
  unsent_ = 0;
}

bool NewContent::clone_from(OsHandle original) {
  cloned_ = primitives_->clone(file_, original);
  return cloned_;
}

Result<void> NewContent::write(ByteView bytes) {
  if (keeps_copies()) {
    // A patch over the clone, at the bytes' own offset.
    Result<void> done = write_at(bytes, end_);
    if (done.ok()) end_ += bytes.size();
    return done;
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
  Result<void> done = write_gathered_at(pieces, end_);
  if (!done.ok()) return done;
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
    Result<void> cut = primitives_->truncate(file_, end_);
    if (!cut.ok()) return cut;
  }
  return append(bytes);
}

Result<void> NewContent::append(ByteView bytes) {
  if (!sparse_ || (cloned_ && !departed_)) {
    Result<void> done = write_at(bytes, end_);
    if (done.ok()) end_ += bytes.size();
    return done;
  }
  while (!bytes.empty()) {
    if (held_size_ == 0 && end_ % block_size != 0) {
      // Up to the next block boundary (after a cut clone), written as it is.
      const std::size_t head = std::min<std::size_t>(bytes.size(), block_size - end_ % block_size);
      Result<void> done = write_at(bytes.first(head), end_);
      if (!done.ok()) return done;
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
      Result<void> done = write_at({held_.get() + at, run - at}, held_start_ + at);
      if (!done.ok()) return done;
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
  if (cloned_ || sparse_) return primitives_->truncate(file_, end_);
  return {};
}

}  // namespace prefixed_replace
