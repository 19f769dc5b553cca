#pragma once

// Reads and writes at an offset of an open file handle (a HANDLE, passed as void* so that this
// header needs no <windows.h>), in calls of at most 1 GiB: ReadFile and WriteFile take 32-bit
// sizes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_buffer.hpp"
#include "platform/system_error.hpp"

namespace prefixed_replace {

/// Writes all of `bytes` at `offset`. A write that takes no bytes is a failure ("failed to write
/// whole buffer"). Failures are reported as `operation`'s.
Result<void> write_all_at(void* file, ByteView bytes, std::uint64_t offset, const char* operation = "write");

/// Reads into all of `space` from `offset`, fewer bytes only at the end of the file; returns
/// how many. Failures are reported as `operation`'s.
Result<std::size_t> read_at(void* file, std::span<std::uint8_t> space, std::uint64_t offset,
                            const char* operation = "read");

}  // namespace prefixed_replace
