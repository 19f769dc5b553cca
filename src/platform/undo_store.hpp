#pragma once

// Where an overwrite in place keeps the bytes it is about to replace, so that a failure, a
// kill or a power cut can have them put back. The overwrite (write_back.cpp) calls, for each
// group of windows it changes:
//
//   store.keep(offset, old bytes, new bytes)   // each window of the group, before it is touched
//   store.make_safe()                          // what was kept is on disk
//   ... the group's windows are overwritten ...
//   then, once the file is flushed whole:  store.finished()
//   or, after a failure:  store.read_back(each kept range), the caller writes them back, and
//                         when all of that went through: store.restored()
//
// A store neither finished nor restored keeps what it holds: the journal stays on disk for
// the next run to put the old bytes back (interrupted_runs.hpp). Keeping the new bytes' checksums
// too lets that run tell a window that holds its old bytes from one that holds its new ones.
// The store holds no window in memory: what it keeps is on disk, so an overwrite costs its two
// windows whatever the file's size; nothing it does between its creation and `restored`
// allocates.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/byte_buffer.hpp"
#include "platform/file_primitives.hpp"

namespace prefixed_replace {

class UndoStore {
 public:
  virtual ~UndoStore() = default;

  /// Keeps `old_bytes`, found at `offset`, before `new_bytes` (empty past the new end) replace
  /// them. Ranges come in increasing order of offset, never overlap, and are at most a window
  /// (the `window` the store was made for) long.
  virtual Result<void> keep(std::uint64_t offset, ByteView old_bytes, ByteView new_bytes) = 0;

  /// Makes every range kept so far durable before any of them is overwritten.
  virtual Result<void> make_safe() = 0;

  /// Fills `space` with the new bytes that were to replace those kept at `offset`.
  using NewBytes = std::function<Result<void>(std::uint64_t offset, std::span<std::uint8_t> space)>;

  /// Reads the kept ranges back, in order, in pieces of at most `space.size()` bytes (at least
  /// a window): `put` gets each piece at its offset. A range kept as what changes in it is
  /// made whole from its new bytes, which `new_bytes` reads. Stops at the first failure to
  /// read, which it returns.
  virtual Result<void> read_back(std::span<std::uint8_t> space, const NewBytes& new_bytes,
                                 const std::function<void(std::uint64_t offset, ByteView bytes)>& put) = 0;

  /// The overwrite is complete and flushed: nothing kept is needed any more. A failure means
  /// the store could not let go of what it kept, and the next run will put the old bytes back.
  virtual Result<void> finished() = 0;

  /// Every kept byte and the old size are back in the file, flushed: nothing kept is needed.
  virtual void restored() = 0;
};

/// What an undo store is made for: the file (open for reading and writing as `file`, found as
/// `entry`), its old and new sizes, and the longest range `keep` will be given.
struct UndoSubject {
  FilePrimitives& primitives;
  OsHandle file;
  const HeldEntry& entry;
  std::uint64_t old_size;
  std::uint64_t new_size;
  std::uint32_t window;
};

using UndoMaker = std::function<Result<std::unique_ptr<UndoStore>>(const UndoSubject&)>;

/// The undo that outlives the process: a journal in the user's state folder (state_folder.hpp),
/// created, given its room and flushed, with its folder, before this returns, and locked
/// against every other run until the store lets go of it. A run that cannot make one (no
/// state folder serves, the disk is full) gets the error, naming the state folder: an overwrite
/// in place is never made without its undo on disk.
Result<std::unique_ptr<UndoStore>> undo_in_journal(const UndoSubject& subject);

}  // namespace prefixed_replace
