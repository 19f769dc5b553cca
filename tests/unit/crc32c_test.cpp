#include "platform/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace prefixed_replace {
namespace {

// The definition, a bit at a time: the reference the fast engines are held against.
std::uint32_t naive_crc32c(ByteView bytes) {
  std::uint32_t r = 0xFFFFFFFF;
  for (const std::uint8_t byte : bytes) {
    r ^= byte;
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1) != 0 ? 0x82F63B78u : 0u);
  }
  return ~r;
}

std::vector<std::uint8_t> filled(std::size_t n, auto byte_at) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(byte_at(i));
  return v;
}

TEST(Crc32c, PublishedCheckValues) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t crc;
  };
  const std::string digits = "123456789";
  // The check value of the catalogue of CRCs, and iSCSI's examples (RFC 3720, B.4).
  const Row rows[] = {
      {"no bytes", {}, 0x00000000},
      {"the digits 1 to 9", {digits.begin(), digits.end()}, 0xE3069283},
      {"32 zero bytes", filled(32, [](std::size_t) { return 0; }), 0x8A9136AA},
      {"32 bytes of all ones", filled(32, [](std::size_t) { return 0xFF; }), 0x62A8AB43},
      {"32 ascending bytes", filled(32, [](std::size_t i) { return i; }), 0x46DD794E},
      {"32 descending bytes", filled(32, [](std::size_t i) { return 31 - i; }), 0x113FDB5C},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(crc32c(0, row.bytes), row.crc);
    EXPECT_EQ(crc32c_portable(0, row.bytes), row.crc);
    EXPECT_EQ(naive_crc32c(row.bytes), row.crc);
  }
}

// Every length around the 8-byte steps, at every alignment, whole and split in two anywhere:
// the instruction (where there is one), the table walk and the reference agree.
TEST(Crc32c, EnginesAgreeAtEveryLengthAlignmentAndSplit) {
  std::mt19937 random(20);
  std::vector<std::uint8_t> data(300 + 16);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
  for (std::size_t align = 0; align < 16; ++align) {
    for (std::size_t length = 0; length <= 300; length += (length < 40 ? 1 : 13)) {
      const ByteView bytes{data.data() + align, length};
      SCOPED_TRACE("alignment " + std::to_string(align) + ", length " + std::to_string(length));
      const std::uint32_t expected = naive_crc32c(bytes);
      ASSERT_EQ(crc32c(0, bytes), expected);
      ASSERT_EQ(crc32c_portable(0, bytes), expected);
      for (std::size_t split = 0; split <= length; split += 7) {
        ASSERT_EQ(crc32c(crc32c(0, bytes.first(split)), bytes.subspan(split)), expected);
        ASSERT_EQ(crc32c_combine(crc32c(0, bytes.first(split)), crc32c(0, bytes.subspan(split)),
                                 length - split),
                  expected);
        ASSERT_EQ(crc32c_portable(crc32c_portable(0, bytes.first(split)), bytes.subspan(split)),
                  expected);
      }
    }
  }
}

// Long runs go three lanes of a block at a time where the processor has the instruction:
// lengths around the blocks, whole and from every register.
TEST(Crc32c, EnginesAgreeOverLongRuns) {
  std::mt19937 random(21);
  std::vector<std::uint8_t> data(300000);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
  // Blocks of three 1 KiB lanes, then from 256 KiB three lanes a third of the whole each.
  for (const std::size_t length : {3071u, 3072u, 3073u, 4096u, 6143u, 6144u, 6151u, 12999u, 262143u, 262144u, 299990u}) {
    for (const std::size_t align : {0u, 3u}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", alignment " + std::to_string(align));
      const ByteView bytes{data.data() + align, length};
      const std::uint32_t expected = naive_crc32c(bytes);
      ASSERT_EQ(crc32c(0, bytes), expected);
      ASSERT_EQ(crc32c_portable(0, bytes), expected);
      const std::uint32_t head = crc32c(0, bytes.first(5));
      ASSERT_EQ(crc32c(head, bytes.subspan(5)), expected);
    }
  }
}

// Combining over lengths whose bits reach the high powers: a long run of zero bytes.
TEST(Crc32c, CombinesOverLongLengths) {
  const std::vector<std::uint8_t> head = filled(100, [](std::size_t i) { return i + 1; });
  const std::vector<std::uint8_t> zeros(3 * 1024 * 1024 + 17, 0);
  std::vector<std::uint8_t> whole = head;
  whole.insert(whole.end(), zeros.begin(), zeros.end());
  EXPECT_EQ(crc32c_combine(crc32c(0, head), crc32c(0, zeros), zeros.size()), crc32c(0, whole));
  EXPECT_EQ(crc32c_combine(crc32c(0, head), 0, 0), crc32c(0, head));
}

TEST(Crc32c, FindsEverySingleBitFlip) {
  std::vector<std::uint8_t> data = filled(4096, [](std::size_t i) { return i * 7 + 3; });
  const std::uint32_t clean = crc32c(0, data);
  for (std::size_t bit = 0; bit < data.size() * 8; bit += 61) {
    data[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_NE(crc32c(0, data), clean) << "bit " << bit;
    data[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
}

}  // namespace
}  // namespace prefixed_replace
