#include "platform/crc32c.hpp"

#include <array>
#include <cstddef>

#include "platform/crc32c_kernel.hpp"

namespace prefixed_replace {
namespace {

constexpr std::uint32_t reflected_polynomial = 0x82F63B78;

// tables[k][b]: the register after byte b followed by k zero bytes, so that 8 bytes fold in
// with 8 independent look-ups instead of 8 dependent steps.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t r = b;
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1) != 0 ? reflected_polynomial : 0);
    tables[0][b] = r;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t prev = tables[k - 1][b];
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr auto tables = make_tables();

std::uint32_t advance_portable(std::uint32_t state, ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  // Bytes are combined in little-endian order by hand, so that a big-endian processor gives
  // the same answer.
  while (left >= 8) {
    const std::uint32_t low = state ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                       std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    state = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
            tables[4][low >> 24] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^
            tables[0][p[7]];
    p += 8;
    left -= 8;
  }
  while (left-- > 0) state = (state >> 8) ^ tables[0][(state ^ *p++) & 0xFF];
  return state;
}

}  // namespace

std::uint32_t crc32c_portable(std::uint32_t crc, ByteView bytes) {
  return ~advance_portable(~crc, bytes);
}

std::uint32_t crc32c(std::uint32_t crc, ByteView bytes) {
  static const bool by_instruction = crc32c_instruction_available();
  if (by_instruction) return ~crc32c_by_instruction(~crc, bytes);
  return ~advance_portable(~crc, bytes);
}

}  // namespace prefixed_replace
