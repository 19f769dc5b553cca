#pragma once

// A deliberately plain model of the class-file rules for differential tests: the file parsed by
// recursive descent (a part that does not fit throws), the Utf8 entries and the stretches
// between them each searched byte by byte, the output put together from copies.

#include <cstdint>
#include <optional>
#include <vector>

namespace prefixed_replace::testing {

using Bytes = std::vector<std::uint8_t>;

struct NaiveClassResult {
  enum class Kind { not_a_class, class_file, damaged };
  Kind kind = Kind::not_a_class;
  Bytes output;
  std::uint64_t rewritten = 0;
  std::uint64_t left = 0;
  std::uint64_t left_in_structure_names = 0;
  std::uint64_t first_left_offset = 0;
  std::optional<std::uint64_t> overflow_at;  // offset of the length that cannot hold it
};

/// `search` and `replacement` are UTF-8, as the user typed them. `not_a_class` for an input
/// without the magic or with a version under 45, which the data-file model takes.
NaiveClassResult naive_class_rewrite(const Bytes& input, const Bytes& search,
                                     const Bytes& replacement);

/// UTF-8 as modified UTF-8: U+0000 as C0 80, characters past U+FFFF as two surrogates.
Bytes naive_modified_utf8(const Bytes& utf8);

/// Whether every character of `text` is written as modified UTF-8 writes it: decoded, encoded
/// again in the one form allowed, and compared.
bool naive_is_modified_utf8(const Bytes& text);

}  // namespace prefixed_replace::testing
