#pragma once

// The new content of a file as it is written into a temporary file: each byte at its own offset,
// over a clone of the old content where the file system can share it, and with holes where
// whole blocks of zeros stand in a file that had holes.
//
//   NewContent content(primitives, temporary, sparse, flushed_later)
//   content.clone_from(original)              // optional; false where the file system refuses
//   content.write(new bytes) / content.write_gathered(pieces of new bytes)
//     / content.copy(old bytes, their offset in the original) ...
//   content.finish()                          // sets the length
//
// Over a clone (copy-on-write file systems: XFS with reflink, btrfs), a copy of old bytes that
// lands at the offset they already have costs nothing: the clone holds them. Only the changed
// bytes are written, as long as the new content keeps the old offsets; from the first change of
// length on, the clone is cut where the new content departs from it and the rest is written as
// it comes. The bytes the program reads are those of the original; another program changing the
// original meanwhile is caught by the check before the commit, which compares the original's
// size and times with those at the open.
//
// A sparse original (much less allocated than its size) makes the writing sparse too: runs of
// whole zero blocks are left as holes. Dense files are written straight through.
//
// Content that is to be flushed (`flushed_later`) has its write-back started as it goes, every few
// MiB written: the flush before the commit then finds little left to write, and the disk works
// while the rest is still being read and rewritten. Only the flush says whether the content is
// on disk: a write-back that fails here leaves its error for that flush to report.

#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_buffer.hpp"
#include "platform/file_primitives.hpp"
#include "platform/system_error.hpp"

namespace prefixed_replace {

class NewContent {
 public:
  /// Writes into `file`, an empty file open for writing; `sparse` leaves zero blocks as holes;
  /// `flushed_later` starts the write-back of what is written as it goes.
  NewContent(FilePrimitives& primitives, OsHandle file, bool sparse, bool flushed_later);

  /// Makes the file a clone of the content of `original`. Returns false, and leaves the file
  /// empty, where the file system refuses.
  bool clone_from(OsHandle original);

  /// True while the file lies over a clone of the original at the same offsets, so that
  /// `copy` of old bytes at their own offset writes nothing.
  bool keeps_copies() const { return cloned_ && !departed_; }

  /// Appends new bytes.
  Result<void> write(ByteView bytes);

  /// Appends `pieces` of new bytes one after another, in one gathered write where nothing
  /// needs to see them first (sparse writing looks for zero blocks, and gathers them itself).
  Result<void> write_gathered(std::span<const ByteView> pieces);

  /// Appends `bytes`, which are the original's, unchanged, from `original_offset` on.
  Result<void> copy(ByteView bytes, std::uint64_t original_offset);

  /// Writes what is still held and gives the file the new content's length.
  Result<void> finish();

  /// The new content's length so far.
  std::uint64_t size() const { return end_; }

 private:
  Result<void> append(ByteView bytes);
  Result<void> write_held_blocks();
  // Every write into the file goes through here: `bytes` at `offset`.
  Result<void> write_at(ByteView bytes, std::uint64_t offset);
  Result<void> write_gathered_at(std::span<const ByteView> pieces, std::uint64_t offset);
  void written(std::uint64_t offset, std::uint64_t size);

  FilePrimitives* primitives_;
  OsHandle file_;
  bool sparse_;
  bool flushed_later_;
  bool cloned_ = false;
  bool departed_ = false;   // the new content no longer keeps the clone's offsets
  std::uint64_t end_ = 0;   // the new content so far
  // Sparse writing gathers whole blocks first, to tell the zero ones: the bytes from
  // `held_start_` (a multiple of the block size) to `end_`.
  std::unique_ptr<std::uint8_t[]> held_;
  std::size_t held_size_ = 0;
  std::uint64_t held_start_ = 0;
  // Written since the last write-back was started: the bytes, and the range they lie in.
  std::uint64_t unsent_ = 0;
  std::uint64_t unsent_from_ = 0;
  std::uint64_t unsent_to_ = 0;
};

}  // namespace prefixed_replace
