// SSE4.2's crc32 instruction, which computes CRC-32C (and only that polynomial) 8 bytes a step.
// One chain of steps: each waits for the last (3 cycles), some 8 GB/s, well above what the
// journal's disk takes; three interleaved chains would triple it at the price of combining them.

#include <immintrin.h>

#include <cstring>

#include "platform/crc32c_kernel.hpp"

namespace prefixed_replace {

bool crc32c_instruction_available() { return __builtin_cpu_supports("sse4.2"); }

__attribute__((target("sse4.2"))) std::uint32_t crc32c_by_instruction(std::uint32_t state,
                                                                         ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  std::uint64_t wide = state;
  while (left >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);  // x86 is little-endian, as the CRC's byte order wants
    wide = _mm_crc32_u64(wide, word);
    p += 8;
    left -= 8;
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  while (left-- > 0) narrow = _mm_crc32_u8(narrow, *p++);
  return narrow;
}

}  // namespace prefixed_replace
