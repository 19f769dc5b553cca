#pragma once

// Byte strings for tests, written as in the documentation: hexadecimal bytes and quoted text.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

namespace prefixed_replace::testing {

/// A piece of a byte string: a number is one byte, text is its ASCII bytes.
using Piece = std::variant<int, std::string_view>;

inline std::vector<std::uint8_t> bytes(std::initializer_list<Piece> pieces) {
  std::vector<std::uint8_t> out;
  for (const Piece& piece : pieces) {
    if (const int* byte = std::get_if<int>(&piece)) {
      out.push_back(static_cast<std::uint8_t>(*byte));
    } else {
      const std::string_view text = std::get<std::string_view>(piece);
      out.insert(out.end(), text.begin(), text.end());
    }
  }
  return out;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace prefixed_replace::testing
