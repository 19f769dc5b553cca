#pragma once

// Reads and writes at an offset of an open descriptor, repeating interrupted and partial calls.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_buffer.hpp"
#include "platform/system_error.hpp"

namespace prefixed_replace {

/// Writes all of `bytes` at `offset`. A write that takes no bytes is a failure ("failed to write
/// whole buffer").
Result<void> write_all_at(int fd, ByteView bytes, std::uint64_t offset);

/// Writes all of `pieces`, one after another, from `offset` on, in as few gathered writes
/// (pwritev) as the system's limit on pieces a call allows. A write that takes no bytes is a
/// failure, as for `write_all_at`.
Result<void> write_all_gathered_at(int fd, std::span<const ByteView> pieces, std::uint64_t offset);

/// Writes all of `bytes` at the descriptor's position (for pipes and devices).
Result<void> write_all(int fd, ByteView bytes);

/// Reads into all of `space` from `offset`, fewer bytes only at the end of the file; returns
/// how many.
Result<std::size_t> read_at(int fd, std::span<std::uint8_t> space, std::uint64_t offset);

}  // namespace prefixed_replace
