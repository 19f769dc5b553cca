#include <array>
#include <string_view>

#include "rewriter/simd/pair_scan.hpp"

namespace prefixed_replace {
namespace {

// Bytes from the most common down, as they come in English text, source code and identifier
// tables, and in binary files full of small integers (whose high bytes are zero).
constexpr char by_frequency_bytes[] = "\0 etaoinsrhldcumfpgwybvk\n_.,01x2\xff\t-3/:ETASIORNCLDjqz()=\"'";
constexpr std::string_view by_frequency(by_frequency_bytes, sizeof by_frequency_bytes - 1);

constexpr std::array<std::uint8_t, 256> ranks = [] {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    // Unlisted: digits and capitals a little above punctuation, controls and high bytes low.
    if ((b >= '4' && b <= '9') || (b >= 'A' && b <= 'Z')) {
      table[static_cast<std::size_t>(b)] = 120;
    } else if (b >= 0x20 && b < 0x7F) {
      table[static_cast<std::size_t>(b)] = 100;
    } else {
      table[static_cast<std::size_t>(b)] = 60;
    }
  }
  for (std::size_t i = 0; i < by_frequency.size(); ++i) {
    table[static_cast<std::uint8_t>(by_frequency[i])] = static_cast<std::uint8_t>(255 - 2 * i);
  }
  return table;
}();

}  // namespace

std::uint8_t byte_rank(std::uint8_t byte) { return ranks[byte]; }

}  // namespace prefixed_replace
