#pragma once

#include <cstdint>

namespace prefixed_replace {

/// Reads the 16-bit unsigned big-endian integer at `bytes[0..1]`.
inline std::uint16_t read_u16_be(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

/// Writes `value` as a 16-bit unsigned big-endian integer to `bytes[0..1]`.
inline void write_u16_be(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace prefixed_replace
