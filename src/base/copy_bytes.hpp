#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace prefixed_replace {

/// Copies `size` bytes from `from` to `to`, which do not overlap. Copies of up to 64 bytes,
/// the most common in a rewrite (counts, replacements, the runs between the strings of a dense
/// file), are made inline with a few overlapping loads and stores: a call to memcpy for each
/// costs more than the bytes, and its choice of method by size is a branch that a run of
/// varying sizes keeps mispredicting. Longer copies go to memcpy.
inline void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  struct Sixteen {
    std::uint8_t bytes[16];
  };
  const auto copy16 = [&](std::size_t at) {
    Sixteen piece;
    std::memcpy(&piece, from + at, sizeof piece);
    std::memcpy(to + at, &piece, sizeof piece);
  };
  if (size <= 16) {
    if (size >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + size - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + size - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + size - 4, &tail, 4);
    } else if (size > 0) {
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    }
  } else if (size <= 32) {
    copy16(0);
    copy16(size - 16);
  } else if (size <= 64) {
    copy16(0);
    copy16(16);
    copy16(size - 32);
    copy16(size - 16);
  } else {
    std::memcpy(to, from, size);
  }
}

}  // namespace prefixed_replace
