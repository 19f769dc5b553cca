#include "rewriter/class_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "rewriter/big_endian.hpp"
#include "rewriter/modified_utf8.hpp"
#include "rewriter/output_batch.hpp"

namespace prefixed_replace::class_file {
namespace {

constexpr std::uint8_t utf8_tag = 1;
// The magic, the minor and major versions, the constant pool's count.
constexpr std::size_t header_size = 10;

// What the first reading learns of each pool entry, by index.
enum EntryFlag : std::uint8_t {
  is_utf8 = 1,
  says_code = 2,    // the text "Code": as an attribute's name in a method, it holds attributes
  says_record = 4,  // the text "Record": as a class attribute's name, it holds attributes
  is_structure = 8  // names an attribute somewhere (rule C2)
};

// The bytes after the tag of a constant that is not a string; 0 for a tag no class file has.
std::size_t constant_size(std::uint8_t tag) {
  switch (tag) {
    case 7:   // Class
    case 8:   // String
    case 16:  // MethodType
    case 19:  // Module
    case 20:  // Package
      return 2;
    case 15:  // MethodHandle: a kind byte and an index
      return 3;
    case 3:   // Integer
    case 4:   // Float
    case 9:   // Fieldref
    case 10:  // Methodref
    case 11:  // InterfaceMethodref
    case 12:  // NameAndType
    case 17:  // Dynamic
    case 18:  // InvokeDynamic
      return 4;
    case 5:  // Long
    case 6:  // Double
      return 8;
    default:
      return 0;
  }
}

// A Long and a Double take two slots of the pool: the index after theirs is unused.
bool takes_two_slots(std::uint8_t tag) { return tag == 5 || tag == 6; }

bool says(ByteView text, std::string_view word) {
  return text.size() == word.size() && std::memcmp(text.data(), word.data(), word.size()) == 0;
}

// What the first reading leaves for the rewrite.
struct Plan {
  std::vector<std::uint8_t> flags;  // `EntryFlag`s by pool index; index 0 is none
  std::uint64_t pool_end = 0;
  std::uint64_t size = 0;
};

// The first reading: the whole class, to its last byte, every length checked against what
// holds it. Where the file breaks, `damage` says what is wrong and `damage_offset` where.
class StructureReader {
 public:
  explicit StructureReader(InputReader& in) : in_(in) {}

  // False when the class is damaged, or the source failed (`InputReader::failed`).
  bool read(Plan& plan) {
    flags_ = &plan.flags;
    if (!need(header_size)) return false;
    const std::uint16_t count = read_u16_be(in_.next() + 8);
    in_.consume(header_size);
    if (count == 0) return fail("a constant-pool count of 0", 8);
    plan.flags.assign(count, 0);
    for (std::uint32_t index = 1; index < count;) {
      const std::uint64_t at = in_.offset();
      std::uint8_t tag = 0;
      if (!u8(tag)) return false;
      if (tag == utf8_tag) {
        std::uint16_t length = 0;
        if (!u16(length) || !need(length)) return false;
        const ByteView text{in_.next(), length};
        if (const std::optional<std::size_t> bad = first_bad_modified_utf8(text)) {
          return fail("a string that is not modified UTF-8", at + 3 + *bad);
        }
        plan.flags[index++] =
            static_cast<std::uint8_t>(is_utf8 | (says(text, "Code") ? says_code : 0) |
                                      (says(text, "Record") ? says_record : 0));
        in_.consume(length);
        continue;
      }
      const std::size_t size = constant_size(tag);
      if (size == 0) return fail("an unknown constant-pool tag", at);
      if (takes_two_slots(tag) && index + 1 >= count) {
        return fail("a long or double constant in the pool's last slot", at);
      }
      if (!skip(size)) return false;
      index += takes_two_slots(tag) ? 2 : 1;
    }
    plan.pool_end = in_.offset();

    // Access flags, this class, its super class (0 for java/lang/Object and module-info).
    if (!skip(6)) return false;
    std::uint16_t interfaces = 0;
    if (!u16(interfaces) || !skip(2 * std::uint64_t{interfaces})) return false;
    for (const Holder holder : {Holder::field, Holder::method}) {
      std::uint16_t members = 0;
      if (!u16(members)) return false;
      for (std::uint32_t i = 0; i < members; ++i) {
        // Access flags, name, descriptor; then the attributes.
        if (!skip(6) || !attributes(holder)) return false;
      }
    }
    if (!attributes(Holder::class_file)) return false;
    if (in_.ensure(1)) return fail("bytes after the end of the class", in_.offset());
    if (in_.failed()) return false;
    plan.size = in_.offset();
    return true;
  }

  const char* damage = nullptr;
  std::uint64_t damage_offset = 0;

 private:
  // What an attribute list belongs to: a Code attribute holds attributes in a method only, and
  // a Record attribute in a class only; elsewhere they are opaque, as the JVM takes them.
  enum class Holder { class_file, field, method, code, record_component };

  bool fail(const char* problem, std::uint64_t at) {
    damage = problem;
    damage_offset = at;
    return false;
  }

  // The next `n` bytes readable, within the attribute being read.
  bool need(std::uint64_t n) {
    if (n > limit_ - in_.offset())
      return fail("an attribute whose parts run past its length", in_.offset());
    if (!in_.ensure(static_cast<std::size_t>(n))) {
      return fail("the file ends before the class does", in_.offset() + in_.available());
    }
    return true;
  }

  bool skip(std::uint64_t n) {
    if (n > limit_ - in_.offset())
      return fail("an attribute whose parts run past its length", in_.offset());
    if (!in_.skip(n))
      return fail("the file ends before the class does", in_.offset() + in_.available());
    return true;
  }

  bool u8(std::uint8_t& value) {
    if (!need(1)) return false;
    value = *in_.next();
    in_.consume(1);
    return true;
  }

  bool u16(std::uint16_t& value) {
    if (!need(2)) return false;
    value = read_u16_be(in_.next());
    in_.consume(2);
    return true;
  }

  bool u32(std::uint32_t& value) {
    if (!need(4)) return false;
    const std::uint8_t* const b = in_.next();
    value = std::uint32_t{read_u16_be(b)} << 16 | read_u16_be(b + 2);
    in_.consume(4);
    return true;
  }

  bool attributes(Holder holder) {
    std::uint16_t count = 0;
    if (!u16(count)) return false;
    std::vector<std::uint8_t>& flags = *flags_;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = in_.offset();
      std::uint16_t name = 0;
      std::uint32_t length = 0;
      if (!u16(name) || !u32(length)) return false;
      if (name >= flags.size() || (flags[name] & is_utf8) == 0) {
        return fail("an attribute name that is not a string of the pool", at);
      }
      flags[name] |= is_structure;
      const std::uint64_t end = in_.offset() + length;
      if (holder == Holder::method && (flags[name] & says_code) != 0) {
        if (!within(end, [&] { return code(); })) return false;
      } else if (holder == Holder::class_file && (flags[name] & says_record) != 0) {
        if (!within(end, [&] { return record(); })) return false;
      } else if (!skip(length)) {
        return false;
      }
    }
    return true;
  }

  // Reads the parts of an attribute that ends at `end`, which must end exactly there.
  template <typename Parts>
  bool within(std::uint64_t end, Parts parts) {
    if (end > limit_) return fail("an attribute whose parts run past its length", in_.offset());
    const std::uint64_t outer = std::exchange(limit_, end);
    if (!parts()) return false;
    if (in_.offset() != end) return fail("an attribute longer than its parts", in_.offset());
    limit_ = outer;
    return true;
  }

  bool code() {
    std::uint32_t code_length = 0;
    std::uint16_t handlers = 0;
    // The most stack and locals, the bytecode, the exception handlers (8 bytes each).
    return skip(4) && u32(code_length) && skip(code_length) && u16(handlers) &&
           skip(8 * std::uint64_t{handlers}) && attributes(Holder::code);
  }

  bool record() {
    std::uint16_t components = 0;
    if (!u16(components)) return false;
    for (std::uint32_t i = 0; i < components; ++i) {
      // Name and descriptor, then the attributes.
      if (!skip(4) || !attributes(Holder::record_component)) return false;
    }
    return true;
  }

  InputReader& in_;
  std::vector<std::uint8_t>* flags_ = nullptr;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
};

// The rewrite, once the first reading has found a class: the pool is walked again, each Utf8
// entry held until its end and rewritten whole (rules C1, C2, C5), and the stretches between
// the entries' texts searched for the occurrences left there (rule C3).
class PoolCursor final : public StringCursor {
 public:
  PoolCursor(Plan plan, const RewriteRequest& request)
      : plan_(std::move(plan)),
        searcher_(request.class_searcher),
        length_delta_(request.class_length_delta),
        batch_(request.class_replacement) {
    stats_.format = InputFormat::class_file;
  }

  std::uint64_t kept_from() const override { return kept_from_; }
  const RewriteStats& stats() const override { return stats_; }

  Step step(ByteView window, bool at_end, ByteSink& sink, std::uint8_t* patchable,
            const ListedOccurrences* /*listed*/) override {
    // As long as the search text: each entry keeps its length, and the replacement goes over
    // the occurrence in the window.
    const bool patching = length_delta_ == 0 && patchable != nullptr;
    Pass pass{window.data(),
              kept_from_,
              kept_from_ + window.size(),
              batch_.writer(patching ? patchable : nullptr),
              sink,
              patching};
    Step step = walk(pass, at_end);
    // Every return hands the batch over: its runs are views of this window.
    if (!batch_.flush(pass.out, sink)) step.sink_failed = true;
    kept_from_ =
        std::min({copied_to_, outside_from_, index_ < plan_.flags.size() ? pos_ : pass.end});
    return step;
  }

 private:
  struct Pass {
    const std::uint8_t* data;
    std::uint64_t base;  // the offset of data[0]
    std::uint64_t end;   // the offset after the window
    OutputBatch::Writer out;
    ByteSink& sink;
    bool patching;
    const std::uint8_t* at(std::uint64_t offset) const { return data + (offset - base); }
  };

  Step walk(Pass& pass, bool at_end) {
    const auto count = static_cast<std::uint32_t>(plan_.flags.size());
    const Step changed{false, std::nullopt, true};
    while (index_ < count) {
      if (pos_ >= pass.end) return need_more(pass, at_end);
      const std::uint8_t tag = *pass.at(pos_);
      if ((tag == utf8_tag) != ((plan_.flags[index_] & is_utf8) != 0)) return changed;
      if (tag == utf8_tag) {
        if (pos_ + 3 > pass.end) return need_more(pass, at_end);
        const std::uint16_t length = read_u16_be(pass.at(pos_ + 1));
        const std::uint64_t text = pos_ + 3;
        // The stretch before the text ends here, whether the text is in the window or not.
        search_outside(pass, text, true);
        if (text + length > pass.end) return need_more(pass, at_end);
        Step step = rewrite_entry(pass, length);
        if (step.sink_failed || step.overflow) return step;
        pos_ = text + length;
        outside_from_ = pos_;
        ++index_;
        continue;
      }
      const std::size_t size = constant_size(tag);
      const std::uint32_t slots = takes_two_slots(tag) ? 2 : 1;
      if (size == 0 || index_ + slots > count) return changed;
      if (pos_ + 1 + size > pass.end) return need_more(pass, at_end);
      pos_ += 1 + size;
      index_ += slots;
    }
    if (pos_ != plan_.pool_end) return changed;
    // After the pool, no string: the rest of the file is one stretch outside them.
    if (at_end && pass.end != plan_.size) return changed;
    search_outside(pass, pass.end, at_end);
    copy_to(pass, pass.end);
    return {};
  }

  // The walk needs bytes past the window: everything before `pos_` is passed on, and what lies
  // outside the strings there is searched as far as an occurrence cannot reach past it.
  Step need_more(Pass& pass, bool at_end) {
    if (at_end) return {false, std::nullopt, true};
    const std::uint64_t known = std::min(pos_, pass.end);
    search_outside(pass, known, false);
    copy_to(pass, known);
    return {};
  }

  // Counts the occurrences from `outside_from_` to `limit`, which lies outside the strings
  // (rule C3). When the stretch goes on past `limit` (`!final`), an occurrence that could
  // reach past it is left for later.
  void search_outside(Pass& pass, std::uint64_t limit, bool final) {
    const std::uint64_t from = outside_from_;
    if (from >= limit) return;
    const std::size_t m = searcher_.needle_size();
    if (m == 0) {
      outside_from_ = limit;
      return;
    }
    std::uint64_t next = from;
    each_occurrence({pass.at(from), static_cast<std::size_t>(limit - from)},
                    [&](std::size_t found) {
                      count_left(from + found, false);
                      next = from + found + m;
                      return true;
                    });
    outside_from_ = final ? limit : std::max(next, limit - std::min<std::uint64_t>(limit, m - 1));
  }

  // The Utf8 entry at `pos_`, whole in the window.
  Step rewrite_entry(Pass& pass, std::uint16_t length) {
    const std::size_t m = searcher_.needle_size();
    const std::uint64_t text = pos_ + 3;
    const ByteView body{pass.at(text), length};
    if (m == 0 || length < m) return {};
    if ((plan_.flags[index_] & is_structure) != 0 || says(body, "<init>") ||
        says(body, "<clinit>")) {
      each_occurrence(body, [&](std::size_t found) {
        count_left(text + found, true);
        return true;
      });
      return {};
    }
    std::uint64_t found_count = 0;
    each_occurrence(body, [&](std::size_t) {
      ++found_count;
      return true;
    });
    if (found_count == 0) return {};
    const std::int64_t needed =
        std::int64_t{length} + static_cast<std::int64_t>(found_count) * length_delta_;
    if (needed > static_cast<std::int64_t>(max_count))
      return {false, CountOverflow{pos_ + 1, length, needed}, false};

    const Step sink_failed{true, std::nullopt, false};
    if (!pass.patching) {
      if (!room(pass)) return sink_failed;
      copy_to(pass, pos_ + 1);
      pass.out.length(static_cast<std::uint16_t>(needed));
      copied_to_ = text;
    }
    const bool written = each_occurrence(body, [&](std::size_t found) {
      if (!room(pass)) return false;
      copy_to(pass, text + found);
      pass.out.replacement(static_cast<std::size_t>(text + found - pass.base));
      copied_to_ = text + found + m;
      return true;
    });
    if (!written) return sink_failed;
    stats_.rewritten += found_count;
    return {};
  }

  // Calls `found` with each occurrence in `haystack`, left to right and not overlapping, until
  // it returns false; returns false then. The search text is not empty.
  template <typename Found>
  bool each_occurrence(ByteView haystack, Found found) {
    const std::size_t m = searcher_.needle_size();
    if (haystack.size() < m) return true;
    if (haystack.size() < short_haystack) {
      // Most entries are this short, where the searcher's vector scan has no block to scan and
      // hands over to its two-way search at once: a memchr for the first byte and a compare
      // cost less (at most this many bytes compared a byte).
      const std::uint8_t* const h = haystack.data();
      const std::uint8_t* const needle = searcher_.needle().data();
      for (std::size_t from = 0; from + m <= haystack.size();) {
        const void* hit = std::memchr(h + from, needle[0], haystack.size() - m + 1 - from);
        if (hit == nullptr) return true;
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - h);
        if (std::memcmp(h + at + 1, needle + 1, m - 1) != 0) {
          from = at + 1;
          continue;
        }
        if (!found(at)) return false;
        from = at + m;
      }
      return true;
    }
    Searcher::Scan scan = searcher_.scan(haystack);
    std::size_t at[64];
    for (std::size_t from = 0;;) {
      const std::size_t n = scan.find_all_from(from, at);
      for (std::size_t i = 0; i < n; ++i) {
        if (!found(at[i])) return false;
      }
      if (n < std::size(at)) return true;
      from = at[n - 1] + m;
    }
  }

  void count_left(std::uint64_t offset, bool in_structure) {
    if (stats_.left == 0) stats_.first_left_offset = offset;
    ++stats_.left;
    if (in_structure) ++stats_.left_in_structure_names;
  }

  // Room in the batch for a run, then a length or a replacement.
  bool room(Pass& pass) { return !pass.out.full() || batch_.flush(pass.out, pass.sink); }

  // The input up to `offset` goes out unchanged.
  void copy_to(Pass& pass, std::uint64_t offset) {
    if (offset <= copied_to_) return;
    pass.out.copy({pass.at(copied_to_), static_cast<std::size_t>(offset - copied_to_)}, copied_to_,
                  static_cast<std::size_t>(pass.end - copied_to_));
    copied_to_ = offset;
  }

  static constexpr std::size_t short_haystack = 64;

  Plan plan_;
  const Searcher& searcher_;
  std::int64_t length_delta_;
  OutputBatch batch_;
  RewriteStats stats_;
  std::uint64_t pos_ = header_size;  // the next pool entry to walk
  std::uint32_t index_ = 1;          // its index
  std::uint64_t outside_from_ = 0;   // the stretch outside the strings is searched from here
  std::uint64_t copied_to_ = 0;      // input before this has gone to the batch
  std::uint64_t kept_from_ = 0;
};

}  // namespace

bool has_magic(ByteView first_bytes) {
  return first_bytes.size() >= magic_size && first_bytes[0] == 0xCA && first_bytes[1] == 0xFE &&
         first_bytes[2] == 0xBA && first_bytes[3] == 0xBE;
}

Layout read_layout(InputReader& reader, const RewriteRequest& request) {
  Layout layout;
  if (!reader.ensure(8)) {
    layout.verdict.format = InputFormat::damaged_class_file;
    layout.verdict.damage = "the file ends before its version";
    layout.verdict.damage_offset = reader.available();
    return layout;
  }
  layout.verdict.class_version = read_u16_be(reader.next() + 6);
  if (layout.verdict.class_version < first_class_file_version) {
    layout.verdict.format = InputFormat::data_file_with_class_magic;
    return layout;
  }
  layout.read_whole = true;
  Plan plan;
  StructureReader structure(reader);
  if (!structure.read(plan)) {
    layout.verdict.format = InputFormat::damaged_class_file;
    layout.verdict.damage = structure.damage;
    layout.verdict.damage_offset = structure.damage_offset;
    return layout;
  }
  layout.verdict.format = InputFormat::class_file;
  layout.cursor = std::make_unique<PoolCursor>(std::move(plan), request);
  return layout;
}

}  // namespace prefixed_replace::class_file
