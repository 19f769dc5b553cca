#pragma once

// CRC-32C (the Castagnoli polynomial, 0x1EDC6F41; reflected, initial and final value all ones),
// the checksum of the undo journal's records.
//
// Why this one: the journal holds every old byte of the windows an overwrite in place changes,
// so its checksum runs over as many bytes as the overwrite writes and must not be what a run
// waits for. CRC-32C is the one checksum x86-64 computes in an instruction (SSE4.2, 8 bytes a
// step); elsewhere a table walk over 8 bytes at a time (slicing-by-8) stays near a byte a
// cycle. What it is asked to catch is a torn or damaged record (a crash in the middle of an
// append, a sector that did not reach the disk), for which a CRC is the classic answer: every
// burst of up to 32 bits is found, and a random change passes with a chance of 2^-32. It is not
// a defence against someone forging a journal: trust comes from who owns the file and where it
// lies (platform/state_folder.hpp), not from the checksum.
//
//   crc32c(0, "123456789") == 0xE3069283
//   crc32c(crc32c(0, a), b) == crc32c(0, a followed by b)   (so a long run goes piece by piece)
//   crc32c_combine(crc32c(0, a), crc32c(0, b), b.size()) == crc32c(0, a followed by b)

#include <cstdint>

#include "base/byte_buffer.hpp"

namespace prefixed_replace {

/// The CRC-32C of the bytes that gave `crc` followed by `bytes`; 0 for no bytes so far.
/// O(bytes.size()); any length and alignment.
std::uint32_t crc32c(std::uint32_t crc, ByteView bytes);

/// The CRC-32C of a followed by b, from the CRC-32C of each and b's length, in O(log length)
/// and without b's bytes: for a record whose checksum covers bytes already summed on their own.
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

/// The same by the table walk alone, whatever the processor has: for the tests that hold the
/// instruction's answer against it.
std::uint32_t crc32c_portable(std::uint32_t crc, ByteView bytes);

}  // namespace prefixed_replace
