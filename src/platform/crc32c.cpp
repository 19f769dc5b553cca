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

// Products of polynomials modulo the CRC's, bits reflected as the register holds them:
// appending n zero bytes to a message multiplies its CRC's register by x^(8n).
std::uint32_t multiply_modulo(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = std::uint32_t{1} << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ reflected_polynomial : b >> 1;
  }
  return product;
}

// powers[k]: x^(2^k) modulo the polynomial (x^1 is bit 30 in reflected order), for k up to
// 3 + 63: a length of up to 2^64 bytes is 2^67 bits.
constexpr std::array<std::uint32_t, 67> make_powers() {
  std::array<std::uint32_t, 67> powers{};
  powers[0] = std::uint32_t{1} << 30;
  for (std::size_t k = 1; k < powers.size(); ++k) {
    std::uint32_t a = powers[k - 1], b = powers[k - 1], product = 0;
    for (std::uint32_t m = std::uint32_t{1} << 31; m != 0; m >>= 1) {
      if ((a & m) != 0) product ^= b;
      b = (b & 1) != 0 ? (b >> 1) ^ reflected_polynomial : b >> 1;
    }
    powers[k] = product;
  }
  return powers;
}

constexpr auto powers = make_powers();

}  // namespace

std::uint32_t crc32c_shift(std::uint32_t state, std::uint64_t length) {
  // x^(8 * length), from the powers of x^(2^k) that the bits of 8 * length name.
  std::uint32_t shift = std::uint32_t{1} << 31;  // x^0
  for (std::size_t k = 3; length != 0; length >>= 1, ++k) {
    if ((length & 1) != 0) shift = multiply_modulo(powers[k], shift);
  }
  return multiply_modulo(shift, state);
}

std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  return crc32c_shift(crc_a, length_b) ^ crc_b;
}

std::uint32_t crc32c_portable(std::uint32_t crc, ByteView bytes) {
  return ~advance_portable(~crc, bytes);
}

std::uint32_t crc32c(std::uint32_t crc, ByteView bytes) {
  static const bool by_instruction = crc32c_instruction_available();
  if (by_instruction) return ~crc32c_by_instruction(~crc, bytes);
  return ~advance_portable(~crc, bytes);
}

}  // namespace prefixed_replace
