#pragma once

// A journal and a journaled file held in memory, with faults to order: the fakes behind the
// journal's and the restore's small file interfaces.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/journal_restore.hpp"
#include "platform/undo_journal.hpp"

namespace prefixed_replace::testing {

/// A journal file: `bytes` as appended, `durable` how many of them the last flush made safe.
/// The append or flush numbered `fail_at` (from 0, counting both) fails; a failing append may
/// first write half of its bytes, as a full disk or a kill can.
class MemoryJournal : public JournalSink, public JournalSource {
 public:
  std::vector<std::uint8_t> bytes;
  std::size_t durable = 0;
  int fail_at = -1;
  bool tear = false;
  int calls = 0;

  Result<void> append(ByteView piece) override {
    if (calls++ == fail_at) {
      if (tear) bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(piece.size() / 2));
      return SystemError{"write", ENOSPC, "No space left on device"};
    }
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  }
  Result<void> flush() override {
    if (calls++ == fail_at) return SystemError{"fsync", EIO, "Input/output error"};
    durable = bytes.size();
    return {};
  }
  Result<std::uint64_t> size() override { return std::uint64_t{bytes.size()}; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> space) override {
    if (offset >= bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(space.size(), bytes.size() - static_cast<std::size_t>(offset));
    if (n > 0) std::memcpy(space.data(), bytes.data() + offset, n);
    return n;
  }
};

/// A journaled file: its identity (none: gone), its bytes. Writes from the one numbered
/// `fail_write_at` on fail; the failing one writes about half of its bytes first when `tear`.
class MemoryFile : public FileProbe, public FileRestorer {
 public:
  std::optional<DurableIdentity> id;
  std::vector<std::uint8_t> bytes;
  int fail_write_at = -1;
  bool tear = false;
  int writes = 0;
  bool flushed = false;

  Result<std::optional<DurableIdentity>> identity() override { return id; }
  Result<std::uint64_t> size() override { return std::uint64_t{bytes.size()}; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> space) override {
    if (offset >= bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(space.size(), bytes.size() - static_cast<std::size_t>(offset));
    if (n > 0) std::memcpy(space.data(), bytes.data() + offset, n);
    return n;
  }
  Result<void> write_at(std::uint64_t offset, ByteView piece) override {
    if (fail_write_at >= 0 && writes++ >= fail_write_at) {
      if (tear && writes - 1 == fail_write_at) {
        // Torn between blocks, as a kill between pages or a power cut between sectors leaves
        // a write: about half of it, up to a multiple of 512 bytes in the file.
        const std::uint64_t end = (offset + piece.size() / 2) / 512 * 512;
        put(offset, piece.first(end > offset ? static_cast<std::size_t>(end - offset) : 0));
      }
      return SystemError{"write", EIO, "Input/output error"};
    }
    put(offset, piece);
    return {};
  }
  Result<void> truncate(std::uint64_t size) override {
    bytes.resize(static_cast<std::size_t>(size));
    return {};
  }
  Result<void> flush() override {
    flushed = true;
    return {};
  }

  void put(std::uint64_t offset, ByteView piece) {
    const auto at = static_cast<std::size_t>(offset);
    if (bytes.size() < at + piece.size()) bytes.resize(at + piece.size());
    std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

}  // namespace prefixed_replace::testing
