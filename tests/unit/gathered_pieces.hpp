#pragma once

// Layouts of pieces for a gathered write, the same for every platform's test: the system's
// limit on pieces a call, empty pieces, long pieces that go as they are between short ones.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_buffer.hpp"

namespace prefixed_replace::testing {

struct GatheredLayout {
  const char* name;
  std::vector<std::size_t> sizes;
};

inline std::vector<GatheredLayout> gathered_layouts() {
  std::vector<std::size_t> many(3000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 1 + i % 9;
  return {
      {"one piece", {1000}},
      {"empty pieces among them", {0, 5, 0, 0, 7, 0}},
      {"more pieces than one system call takes", many},
      {"long pieces between short ones", {70000, 3, 300000, 1, 65536, 2}},
      {"more short pieces than a buffer holds", std::vector<std::size_t>(600, 1000)},
  };
}

/// The bytes of each piece, different from piece to piece, so that an order mixed up shows.
inline std::vector<std::string> gathered_contents(const GatheredLayout& layout) {
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < layout.sizes.size(); ++i) {
    std::string piece(layout.sizes[i], '\0');
    for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>('A' + (i * 7 + k) % 53);
    contents.push_back(std::move(piece));
  }
  return contents;
}

inline std::vector<ByteView> gathered_views(const std::vector<std::string>& contents) {
  std::vector<ByteView> views;
  for (const std::string& piece : contents) views.push_back(bytes_of(piece));
  return views;
}

}  // namespace prefixed_replace::testing
