/*
 * Rewrites the strings of a Java class file held in memory. The input is first screened by its
 * leading bytes, then ClassModel parses all of it, and only then is output put together, because
 * attributes found late in the file decide which pool strings must keep their text. Part reads
 * bounded stretches and throws Damaged when something does not fit; naive_class_rewrite catches it
 * and reports the input as damaged. Search and replacement are first turned into modified UTF-8,
 * the encoding of the pool's strings, so that they compare byte for byte.
 */
#include "naive_class_file.hpp"

#include <algorithm>
#include <string>

#include "naive_rewriter.hpp"

namespace prefixed_replace::testing {
namespace {

struct Damaged {};

// Expects a unit under 0x10000; a larger one would spill into the marker bits of the first byte.
// 0x20AC becomes E2 82 AC. Surrogates pass through like other units, which is how modified UTF-8
// stores them.
void put_three_bytes(Bytes& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(0xE0 | (unit >> 12)));
  out.push_back(static_cast<std::uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<std::uint8_t>(0x80 | (unit & 0x3F)));
}

// Gives the one accepted form of a unit: the shortest, except that zero takes two bytes so that no
// encoded text holds a 00 byte.
Bytes encode(std::uint32_t unit) {
  Bytes out;
  if (unit == 0) return {0xC0, 0x80};
  if (unit < 0x80) return {static_cast<std::uint8_t>(unit)};
  if (unit < 0x800) {
    return {static_cast<std::uint8_t>(0xC0 | (unit >> 6)),
            static_cast<std::uint8_t>(0x80 | (unit & 0x3F))};
  }
  put_three_bytes(out, unit);
  return out;
}

struct Entry {
  // Stays 0 for index 0 and for the second slot of an eight-byte constant, so neither can pass for
  // a Utf8 entry (tag 1).
  std::uint8_t tag = 0;
  std::size_t text = 0;  // Utf8: where its text begins
  std::size_t length = 0;
  // Set once an attribute takes its name from this entry; changing the text would then change what
  // the attribute is.
  bool structure = false;
};

// Reads a part of the file, [pos, end); whatever does not fit in it throws.
struct Part {
  const Bytes& bytes;
  std::size_t pos;
  // Offsets count from the start of the file, also in a nested part, so a position can be stored
  // in the pool as it is.
  std::size_t end;

  void need(std::size_t n) const {
    // Compares with what remains instead of adding to pos, so a huge length cannot wrap around.
    // This relies on pos never passing end.
    if (n > end - pos) throw Damaged{};
  }
  std::uint32_t u1() {
    need(1);
    return bytes[pos++];
  }
  std::uint32_t u2() {
    // Read in a statement of its own: the operands of | have no fixed order of evaluation, and the
    // high byte comes first.
    const std::uint32_t high = u1();
    return high << 8 | u1();
  }
  std::uint32_t u4() {
    const std::uint32_t high = u2();
    return high << 16 | u2();
  }
  void skip(std::size_t n) {
    need(n);
    pos += n;
  }
};

struct ClassModel {
  const Bytes& bytes;
  std::vector<Entry> pool;  // by index; 0 is none

  std::string text_of(std::size_t index) const {
    const Entry& e = pool[index];
    return {bytes.begin() + static_cast<std::ptrdiff_t>(e.text),
            bytes.begin() + static_cast<std::ptrdiff_t>(e.text + e.length)};
  }

  // Tells where an attribute list sits, since "Code" is opened only in a method and "Record" only
  // at class level.
  enum class Holder { class_file, member, method, code, component };

  // Walks one attribute list and marks the name entry of each attribute. It calls itself for the
  // lists nested in Code and Record, whose attribute names need marking too; other bodies are
  // stepped over unread.
  void attributes(Part& part, Holder holder) {
    const std::uint32_t count = part.u2();
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t name = part.u2();
      const std::uint32_t length = part.u4();
      if (name == 0 || name >= pool.size() || pool[name].tag != 1) throw Damaged{};
      pool[name].structure = true;
      // Checked before the body is formed, so a nested part cannot reach past the one around it.
      part.need(length);
      Part body{bytes, part.pos, part.pos + length};
      part.pos += length;
      if (holder == Holder::method && text_of(name) == "Code") {
        // Steps over the stack and local limits, the bytecode with its four-byte length, and the
        // exception table of eight bytes a row, to reach the nested attributes.
        body.skip(4);
        body.skip(body.u4());
        body.skip(8 * std::size_t{body.u2()});
        attributes(body, Holder::code);
        // The nested list has to end exactly where the declared length does; bytes left over count
        // as damage.
        if (body.pos != body.end) throw Damaged{};
      } else if (holder == Holder::class_file && text_of(name) == "Record") {
        const std::uint32_t components = body.u2();
        for (std::uint32_t c = 0; c < components; ++c) {
          // The name and descriptor indexes of the component.
          body.skip(4);
          attributes(body, Holder::component);
        }
        if (body.pos != body.end) throw Damaged{};
      }
    }
  }

  // Reads from just after the magic and version, so the caller must have made sure of eight bytes.
  // The pool has to be complete before any attribute is read, as attribute names are looked up in
  // it.
  void parse() {
    Part part{bytes, 8, bytes.size()};
    const std::uint32_t count = part.u2();
    // The stored count is one more than the highest index: 1 means an empty pool, and 0 is
    // impossible.
    if (count == 0) throw Damaged{};
    pool.assign(count, Entry{});
    for (std::uint32_t index = 1; index < count; ++index) {
      Entry& entry = pool[index];
      entry.tag = static_cast<std::uint8_t>(part.u1());
      switch (entry.tag) {
        case 1: {
          entry.length = part.u2();
          entry.text = part.pos;
          part.skip(entry.length);
          const Bytes text(bytes.begin() + static_cast<std::ptrdiff_t>(entry.text),
                           bytes.begin() + static_cast<std::ptrdiff_t>(entry.text + entry.length));
          if (!naive_is_modified_utf8(text)) throw Damaged{};
          break;
        }
        // From here the tags are grouped by the size of their contents, which are skipped without
        // checking the indexes in them.
        case 7:
        case 8:
        case 16:
        case 19:
        case 20:
          part.skip(2);
          break;
        case 15:
          part.skip(3);
          break;
        case 3:
        case 4:
        case 9:
        case 10:
        case 11:
        case 12:
        case 17:
        case 18:
          part.skip(4);
          break;
        case 5:
        case 6:
          part.skip(8);
          ++index;  // the next slot is unused, and must be inside the pool
          if (index >= count) throw Damaged{};
          break;
        default:
          throw Damaged{};
      }
    }
    // Access flags, this class and superclass, followed by the interface table of two bytes an
    // entry.
    part.skip(6);
    part.skip(2 * std::size_t{part.u2()});
    // Fields come first, then methods. Both have the same layout, but only a method's Code
    // attribute is opened.
    for (const Holder holder : {Holder::member, Holder::method}) {
      const std::uint32_t members = part.u2();
      for (std::uint32_t i = 0; i < members; ++i) {
        part.skip(6);
        attributes(part, holder);
      }
    }
    attributes(part, Holder::class_file);
    if (part.pos != bytes.size()) throw Damaged{};
  }
};

}  // namespace

// Works on bytes and copies whatever it does not recognise. U+1F600 (F0 9F 98 80) leaves 0xF600
// after subtracting 0x10000, giving the surrogates D83D and DE00, written ED A0 BD ED B8 80.
Bytes naive_modified_utf8(const Bytes& utf8) {
  Bytes out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const std::uint8_t b = utf8[i];
    if (b == 0) {
      out.push_back(0xC0);
      out.push_back(0x80);
      continue;
    }
    if (b >= 0xF0 && b <= 0xF4 && i + 3 < utf8.size() && (utf8[i + 1] & 0xC0) == 0x80 &&
        (utf8[i + 2] & 0xC0) == 0x80 && (utf8[i + 3] & 0xC0) == 0x80) {
      const std::uint32_t c = (b & 0x07u) << 18 | (utf8[i + 1] & 0x3Fu) << 12 |
                              (utf8[i + 2] & 0x3Fu) << 6 | (utf8[i + 3] & 0x3Fu);
      // Overlong forms and values past U+10FFFF fail here, and their bytes are then copied one at
      // a time.
      if (c >= 0x10000 && c <= 0x10FFFF) {
        put_three_bytes(out, 0xD800 + ((c - 0x10000) >> 10));
        put_three_bytes(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        i += 3;
        continue;
      }
    }
    out.push_back(b);
  }
  return out;
}

bool naive_is_modified_utf8(const Bytes& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t b = text[i];
    // Refuses a raw zero, a lead byte of a four-byte form, and a continuation byte with no lead
    // before it.
    if (b == 0 || b >= 0xF0 || (b & 0xC0) == 0x80) return false;
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    if (i + length > text.size()) return false;
    std::uint32_t unit = length == 1 ? b : length == 2 ? b & 0x1Fu : b & 0x0Fu;
    for (std::size_t k = 1; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      unit = unit << 6 | (text[i + k] & 0x3Fu);
    }
    // Catches overlong forms: C1 81 decodes to 0x41, which encodes as the single byte 41 and so
    // differs.
    const Bytes again = encode(unit);
    if (!std::equal(again.begin(), again.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                    text.begin() + static_cast<std::ptrdiff_t>(i + length)) ||
        again.size() != length) {
      return false;
    }
    i += length;
  }
  return true;
}

NaiveClassResult naive_class_rewrite(const Bytes& input, const Bytes& search,
                                     const Bytes& replacement) {
  NaiveClassResult result;
  if (input.size() < 4 || input[0] != 0xCA || input[1] != 0xFE || input[2] != 0xBA ||
      input[3] != 0xBE) {
    return result;
  }
  if (input.size() < 8) {
    result.kind = NaiveClassResult::Kind::damaged;
    return result;
  }
  // The major version, high byte first.
  if (input[6] * 256 + input[7] < 45) return result;
  ClassModel model{input, {}};
  try {
    model.parse();
  } catch (const Damaged&) {
    result.kind = NaiveClassResult::Kind::damaged;
    return result;
  }
  result.kind = NaiveClassResult::Kind::class_file;

  const Bytes s = naive_modified_utf8(search);
  const Bytes r = naive_modified_utf8(replacement);
  const auto slice = [&](std::size_t from, std::size_t to) {
    return Bytes(input.begin() + static_cast<std::ptrdiff_t>(from),
                 input.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<std::uint64_t> left_at;
  const auto find = [&](std::size_t from, std::size_t to) {
    // An empty search must find nothing here, whereas naive_find_all would report every offset.
    return s.empty() ? std::vector<std::size_t>{} : naive_find_all(slice(from, to), s);
  };
  // Input before this offset is already in the output. It stays behind when a string is left
  // alone, so that string goes out with the next copied stretch.
  std::size_t copied = 0;
  std::size_t outside = 0;  // the stretch outside the strings begins here
  for (std::size_t index = 1; index < model.pool.size(); ++index) {
    const Entry& e = model.pool[index];
    if (e.tag != 1) continue;
    // Strings and the stretches between them are searched separately, so a match straddling a
    // border is not counted.
    for (const std::size_t q : find(outside, e.text)) left_at.push_back(outside + q);
    outside = e.text + e.length;
    const std::vector<std::size_t> found = find(e.text, e.text + e.length);
    if (found.empty()) continue;
    const std::string text = model.text_of(index);
    // The JVM gives these two method names a special meaning, so they are kept like attribute
    // names. Such matches count both in left and in left_in_structure_names.
    if (e.structure || text == "<init>" || text == "<clinit>") {
      for (const std::size_t q : found) left_at.push_back(e.text + q);
      result.left_in_structure_names += found.size();
      continue;
    }
    // Signed, because the replacement may be shorter: 10 bytes with two matches of 5 replaced by 3
    // give 10 + 2 * (3 - 5) = 6.
    const long long length =
        static_cast<long long>(e.length) +
        static_cast<long long>(found.size()) *
            (static_cast<long long>(r.size()) - static_cast<long long>(s.size()));
    // The length field has two bytes. On overflow the result goes back at once, with partial
    // output and left not yet filled in.
    if (length > 65535) {
      result.overflow_at = e.text - 2;
      return result;
    }
    // Stops before the old length field, which the two bytes pushed next replace; the tag before
    // it is copied.
    const Bytes before = slice(copied, e.text - 2);
    result.output.insert(result.output.end(), before.begin(), before.end());
    result.output.push_back(static_cast<std::uint8_t>(length >> 8));
    result.output.push_back(static_cast<std::uint8_t>(length & 0xFF));
    std::size_t at = e.text;
    for (const std::size_t q : found) {
      const Bytes run = slice(at, e.text + q);
      result.output.insert(result.output.end(), run.begin(), run.end());
      result.output.insert(result.output.end(), r.begin(), r.end());
      at = e.text + q + s.size();
    }
    const Bytes rest = slice(at, e.text + e.length);
    result.output.insert(result.output.end(), rest.begin(), rest.end());
    copied = e.text + e.length;
    result.rewritten += found.size();
  }
  for (const std::size_t q : find(outside, input.size())) left_at.push_back(outside + q);
  const Bytes tail = slice(copied, input.size());
  result.output.insert(result.output.end(), tail.begin(), tail.end());
  result.left = left_at.size();
  if (!left_at.empty())
    result.first_left_offset = *std::min_element(left_at.begin(), left_at.end());
  return result;
}

}  // namespace prefixed_replace::testing
