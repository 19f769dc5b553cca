#pragma once

// Class-shaped inputs from a stream of choices, for the differential tests and the fuzzer: a
// pool of every kind of entry (texts over a small alphabet that holds the search texts, modified
// UTF-8 of two and three bytes, structure names, constants whose bytes hold the search texts
// too), fields, methods with Code and attributes inside it, a Record; then, at times, a fault.

#include <array>
#include <cstdint>
#include <vector>

#include "class_file_builder.hpp"

namespace prefixed_replace::testing {

/// The pieces texts are made of: ASCII that search texts are made of, and characters of two
/// and three bytes in modified UTF-8 (U+0000, U+00E9, U+1F600 as two surrogates, a lone one).
inline const std::array<Bytes, 8>& text_pieces() {
  static const std::array<Bytes, 8> pieces{Bytes{'a'},
                                           Bytes{'b'},
                                           Bytes{'c'},
                                           Bytes{'/'},
                                           Bytes{0xC0, 0x80},
                                           Bytes{0xC3, 0xA9},
                                           Bytes{0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80},
                                           Bytes{0xED, 0xB0, 0x80}};
  return pieces;
}

/// `pick(n)` returns a number below n (n > 0).
template <typename Pick>
Bytes random_class_text(Pick& pick, std::size_t most_pieces) {
  Bytes text;
  for (std::size_t n = pick(static_cast<std::uint32_t>(most_pieces + 1)); n > 0; --n) {
    // ASCII most of the time, so that search texts are found.
    const Bytes& piece = text_pieces()[pick(5) != 0 ? pick(4) : 4 + pick(4)];
    text.insert(text.end(), piece.begin(), piece.end());
  }
  return text;
}

template <typename Pick>
Bytes random_opaque_bytes(Pick& pick, std::size_t size) {
  static constexpr std::uint8_t alphabet[] = {'a', 'b', 'c', '/', 0x00, 0x01};
  Bytes bytes(size);
  for (auto& b : bytes) b = alphabet[pick(6)];
  return bytes;
}

template <typename Pick>
std::vector<Attribute> random_attributes(Pick& pick, const std::vector<std::uint16_t>& names,
                                         std::uint16_t code, std::uint16_t record,
                                         int holder /* 0 class, 1 field, 2 method, 3 inner */) {
  std::vector<Attribute> attributes;
  for (std::uint32_t n = pick(3); n > 0; --n) {
    const std::uint32_t choice = pick(4);
    if (choice == 0 && holder == 2) {
      attributes.push_back(code_attribute(code, random_opaque_bytes(pick, pick(12)),
                                          random_attributes(pick, names, code, record, 3),
                                          static_cast<std::uint16_t>(pick(2))));
    } else if (choice == 0 && holder == 0) {
      std::vector<RecordComponent> components;
      for (std::uint32_t c = pick(3); c > 0; --c) {
        components.push_back({names[pick(static_cast<std::uint32_t>(names.size()))],
                              names[pick(static_cast<std::uint32_t>(names.size()))],
                              random_attributes(pick, names, code, record, 3)});
      }
      attributes.push_back(record_attribute(record, components));
    } else {
      attributes.push_back({names[pick(static_cast<std::uint32_t>(names.size()))],
                            random_opaque_bytes(pick, pick(10))});
    }
  }
  return attributes;
}

template <typename Pick>
Bytes random_class(Pick& pick) {
  ClassBuilder c;
  const std::uint16_t code = c.utf8("Code");
  const std::uint16_t record = c.utf8("Record");
  std::vector<std::uint16_t> names{code, record};
  static constexpr std::uint8_t tags[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20};
  static constexpr std::size_t sizes[] = {4, 4, 8, 8, 2, 2, 4, 4, 4, 4, 3, 2, 4, 4, 2, 2};
  for (std::uint32_t n = pick(14); n > 0; --n) {
    switch (pick(5)) {
      case 0:
      case 1:
        names.push_back(c.utf8(random_class_text(pick, 12)));
        break;
      case 2: {
        const std::uint32_t t = pick(16);
        c.constant(tags[t], random_opaque_bytes(pick, sizes[t]));
        break;
      }
      case 3:
        names.push_back(c.utf8(pick(2) == 0 ? "<init>" : "<clinit>"));
        break;
      default:
        // Long enough for a count that reads as a small one, or one past 255.
        names.push_back(c.utf8(random_class_text(pick, 300)));
        break;
    }
  }
  for (std::uint32_t n = pick(3); n > 0; --n) {
    c.field(names[pick(static_cast<std::uint32_t>(names.size()))],
            names[pick(static_cast<std::uint32_t>(names.size()))],
            random_attributes(pick, names, code, record, 1));
  }
  for (std::uint32_t n = pick(3); n > 0; --n) {
    c.method(names[pick(static_cast<std::uint32_t>(names.size()))],
             names[pick(static_cast<std::uint32_t>(names.size()))],
             random_attributes(pick, names, code, record, 2));
  }
  for (const Attribute& a : random_attributes(pick, names, code, record, 0)) c.attribute(a);
  return c.build(static_cast<std::uint16_t>(45 + pick(25)));
}

/// At times a fault: the file cut short, one byte changed, or one byte more at its end.
template <typename Pick>
void random_fault(Pick& pick, Bytes& file) {
  switch (pick(8)) {
    case 0:
      file.resize(pick(static_cast<std::uint32_t>(file.size())));
      break;
    case 1:
      file[8 + pick(static_cast<std::uint32_t>(file.size() - 8))] =
          static_cast<std::uint8_t>(pick(256));
      break;
    case 2:
      file.push_back(static_cast<std::uint8_t>(pick(256)));
      break;
    default:
      break;
  }
}

}  // namespace prefixed_replace::testing
