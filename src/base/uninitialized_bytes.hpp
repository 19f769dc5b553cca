#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace prefixed_replace {

/// A buffer of `size` bytes left uninitialised (the C++20 make_unique_for_overwrite, which
/// libc++ 14 lacks): for windows that are always filled before they are read.
inline std::unique_ptr<std::uint8_t[]> uninitialized_bytes(std::size_t size) {
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}

}  // namespace prefixed_replace
