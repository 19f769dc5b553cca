// SSE4.2's crc32 instruction, which computes CRC-32C (and only that polynomial) 8 bytes a step.
// Each step waits for the one before (3 cycles), but a new one can start every cycle: three
// chains over three lanes run side by side, near three times one chain's speed (17 against 7
// GiB/s over a window in the cache here), and are joined by shifting the first two past the
// lanes after them (appending zero bytes multiplies the register by a fixed polynomial, a linear
// map: four table look-ups for the blocks' fixed lanes).

#include <immintrin.h>

#include <array>
#include <cstring>

#include "platform/crc32c_kernel.hpp"

namespace prefixed_replace {
namespace {

// Short enough that a 4 KiB piece of the journal is mostly done three chains at a time, long
// enough that the join costs little beside the lanes.
constexpr std::size_t lane = 1024;
// From here on the lanes are thirds of the whole: three blocks side by side 1 KiB apart are
// three streams that restart every 3 KiB, which reading from memory (not the cache) pays for.
constexpr std::size_t long_run = std::size_t{256} << 10;

// The raw register after a fixed number of zero bytes, byte by byte of the register.
class Shift {
 public:
  explicit Shift(std::uint64_t length) {
    std::array<std::uint32_t, 32> bit{};
    for (std::size_t i = 0; i < 32; ++i) bit[i] = crc32c_shift(std::uint32_t{1} << i, length);
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t b = 0; b < 256; ++b) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) {
          if ((b >> i & 1) != 0) v ^= bit[8 * k + i];
        }
        table_[k][b] = v;
      }
    }
  }
  std::uint32_t operator()(std::uint32_t r) const {
    return table_[0][r & 0xFF] ^ table_[1][(r >> 8) & 0xFF] ^ table_[2][(r >> 16) & 0xFF] ^ table_[3][r >> 24];
  }

 private:
  std::array<std::array<std::uint32_t, 256>, 4> table_{};
};

std::uint64_t word_at(const std::uint8_t* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);  // x86 is little-endian, as the CRC's byte order wants
  return word;
}

// The raw registers after three lanes of `length` bytes from `p`, side by side: the first from
// `state`, the others from zero, to be joined by the caller's shifts.
struct Lanes {
  std::uint32_t first, second, third;
};
__attribute__((target("sse4.2"))) Lanes three_lanes(std::uint32_t state, const std::uint8_t* p, std::size_t length) {
  std::uint64_t a = state;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < length; i += 8) {
    a = _mm_crc32_u64(a, word_at(p + i));
    b = _mm_crc32_u64(b, word_at(p + length + i));
    c = _mm_crc32_u64(c, word_at(p + 2 * length + i));
  }
  return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)};
}

}  // namespace

bool crc32c_instruction_available() { return __builtin_cpu_supports("sse4.2"); }

__attribute__((target("sse4.2"))) std::uint32_t crc32c_by_instruction(std::uint32_t state,
                                                                         ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  if (left >= long_run) {
    // Three long lanes, each read in one stream as the processor's prefetcher likes, joined
    // by shifts of their own length (a few hundred cycles, once).
    const std::size_t third = left / 3 / 8 * 8;
    const Lanes lanes = three_lanes(state, p, third);
    state = crc32c_shift(lanes.first, 2 * third) ^ crc32c_shift(lanes.second, third) ^ lanes.third;
    p += 3 * third;
    left -= 3 * third;
  }
  if (left >= 3 * lane) {
    static const Shift past_one(lane);
    static const Shift past_two(2 * lane);
    for (; left >= 3 * lane; p += 3 * lane, left -= 3 * lane) {
      const Lanes lanes = three_lanes(state, p, lane);
      state = past_two(lanes.first) ^ past_one(lanes.second) ^ lanes.third;
    }
  }
  std::uint64_t wide = state;
  for (; left >= 8; p += 8, left -= 8) wide = _mm_crc32_u64(wide, word_at(p));
  auto narrow = static_cast<std::uint32_t>(wide);
  while (left-- > 0) narrow = _mm_crc32_u8(narrow, *p++);
  return narrow;
}

}  // namespace prefixed_replace
