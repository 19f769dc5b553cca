#pragma once

// The processor's own CRC-32C, where it has one (crc32c_x86.cpp), or none
// (crc32c_generic.cpp): CMake compiles one of the two.

#include <cstdint>

#include "base/byte_buffer.hpp"

namespace prefixed_replace {

/// Whether `crc32c_by_instruction` may be called on this processor; decided once.
bool crc32c_instruction_available();

/// Advances the raw (not inverted) CRC-32C register `state` over `bytes`.
std::uint32_t crc32c_by_instruction(std::uint32_t state, ByteView bytes);

/// The raw register `state` after `length` zero bytes: multiplied by x^(8 * length), modulo the
/// polynomial. O(log length).
std::uint32_t crc32c_shift(std::uint32_t state, std::uint64_t length);

}  // namespace prefixed_replace
