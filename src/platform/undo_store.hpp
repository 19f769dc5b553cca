#pragma once

// Where an overwrite in place keeps the bytes it is about to replace, so that a failure can put
// them back. The overwrite (write_back.cpp) calls, for each window it changes:
//
//   store.keep(offset, old bytes, new bytes)   // before the window is touched
//   store.make_safe()                          // what was kept survives what the store promises
//   ... the window is overwritten ...
//   then, once the file is flushed whole:  store.finished()
//   or, after a failure:  store.read_back(each kept range)  and the caller writes them back
//
// Keeping the new bytes too lets a store that outlives the process (a journal) tell, after a
// crash, a window that holds its old bytes from one that holds its new ones; a store that lives
// only as long as the process may ignore them. The store holds no window in memory: what it
// keeps is on disk, so an overwrite costs its two windows whatever the file's size.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/byte_buffer.hpp"
#include "platform/file_primitives.hpp"

namespace prefixed_replace {

class UndoStore {
 public:
  virtual ~UndoStore() = default;

  /// Keeps `old_bytes`, found at `offset`, before `new_bytes` (empty past the old end) replace
  /// them. Ranges come in increasing order of offset and never overlap.
  virtual Result<void> keep(std::uint64_t offset, ByteView old_bytes, ByteView new_bytes) = 0;

  /// Makes every range kept so far as safe as the store can before any of them is overwritten.
  virtual Result<void> make_safe() = 0;

  /// Reads the kept ranges back, in order, in pieces of at most `space.size()` bytes: `put`
  /// gets each piece at its offset. Stops at the first failure to read, which it returns.
  virtual Result<void> read_back(std::span<std::uint8_t> space,
                                 const std::function<void(std::uint64_t offset, ByteView bytes)>& put) = 0;

  /// The overwrite is complete and flushed: nothing kept is needed any more.
  virtual void finished() = 0;
};

/// The undo that lives as long as the process: the old bytes in a scratch temporary file (at
/// their own offsets, so a sparse file's untouched holes cost nothing), gone with it.
Result<std::unique_ptr<UndoStore>> undo_in_temporary_file(FilePrimitives& primitives, const HeldEntry& beside);

}  // namespace prefixed_replace
