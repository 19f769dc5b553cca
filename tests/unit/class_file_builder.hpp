#pragma once

// Class files made by hand for tests: a constant pool of any entries (any tag, any bytes),
// fields, methods and attributes, Code and Record with attributes inside them.
//
//   ClassBuilder c;
//   const std::uint16_t code = c.utf8("Code");
//   c.method(c.utf8("<init>"), c.utf8("()V"), {code_attribute(code, {0xB1}, {})});
//   Bytes file = c.build();

#include <cstdint>
#include <string_view>
#include <vector>

namespace prefixed_replace::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_u16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

inline void put_u32(Bytes& out, std::uint32_t value) {
  put_u16(out, value >> 16);
  put_u16(out, value & 0xFFFF);
}

inline Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct Attribute {
  std::uint16_t name = 0;
  Bytes body;
};

inline void put_attributes(Bytes& out, const std::vector<Attribute>& attributes) {
  put_u16(out, static_cast<std::uint32_t>(attributes.size()));
  for (const Attribute& attribute : attributes) {
    put_u16(out, attribute.name);
    put_u32(out, static_cast<std::uint32_t>(attribute.body.size()));
    out.insert(out.end(), attribute.body.begin(), attribute.body.end());
  }
}

/// A Code attribute: stack and locals, the bytecode, `handlers` exception handlers of 8 bytes,
/// then `attributes`.
inline Attribute code_attribute(std::uint16_t name, const Bytes& bytecode,
                                const std::vector<Attribute>& attributes,
                                std::uint16_t handlers = 0) {
  Bytes body;
  put_u16(body, 2);
  put_u16(body, 1);
  put_u32(body, static_cast<std::uint32_t>(bytecode.size()));
  body.insert(body.end(), bytecode.begin(), bytecode.end());
  put_u16(body, handlers);
  for (std::uint16_t i = 0; i < handlers; ++i) put_u32(body, 0x00000001), put_u32(body, 0x00020000);
  put_attributes(body, attributes);
  return {name, body};
}

struct RecordComponent {
  std::uint16_t name = 0;
  std::uint16_t descriptor = 0;
  std::vector<Attribute> attributes;
};

inline Attribute record_attribute(std::uint16_t name,
                                  const std::vector<RecordComponent>& components) {
  Bytes body;
  put_u16(body, static_cast<std::uint32_t>(components.size()));
  for (const RecordComponent& component : components) {
    put_u16(body, component.name);
    put_u16(body, component.descriptor);
    put_attributes(body, component.attributes);
  }
  return {name, body};
}

class ClassBuilder {
 public:
  /// A CONSTANT_Utf8 entry of these bytes as they are (tests give modified UTF-8, or not).
  std::uint16_t utf8(const Bytes& text) {
    Bytes entry{1};
    put_u16(entry, static_cast<std::uint32_t>(text.size()));
    entry.insert(entry.end(), text.begin(), text.end());
    return add(entry, 1);
  }
  std::uint16_t utf8(std::string_view text) { return utf8(text_bytes(text)); }

  /// An entry of any tag and body; a Long or Double (5, 6) takes two slots unless told otherwise.
  std::uint16_t constant(std::uint8_t tag, const Bytes& body) {
    Bytes entry{tag};
    entry.insert(entry.end(), body.begin(), body.end());
    return add(entry, tag == 5 || tag == 6 ? 2 : 1);
  }

  /// A Class entry naming a new Utf8 entry.
  std::uint16_t class_ref(std::string_view name) {
    const std::uint16_t text = utf8(name);
    Bytes body;
    put_u16(body, text);
    return constant(7, body);
  }

  void field(std::uint16_t name, std::uint16_t descriptor,
             const std::vector<Attribute>& attributes = {}) {
    member(fields_, name, descriptor, attributes);
    ++field_count_;
  }
  void method(std::uint16_t name, std::uint16_t descriptor,
              const std::vector<Attribute>& attributes = {}) {
    member(methods_, name, descriptor, attributes);
    ++method_count_;
  }
  void attribute(const Attribute& attribute) { attributes_.push_back(attribute); }
  void interface(std::uint16_t class_index) { interfaces_.push_back(class_index); }

  /// The whole file. `pool_count` overrides the pool's count (for damaged files).
  Bytes build(std::uint16_t major = 52, int pool_count = -1) const {
    Bytes out{0xCA, 0xFE, 0xBA, 0xBE};
    put_u16(out, 0);
    put_u16(out, major);
    put_u16(out, pool_count < 0 ? next_index_ : static_cast<std::uint32_t>(pool_count));
    out.insert(out.end(), pool_.begin(), pool_.end());
    put_u16(out, 0x0021);
    put_u16(out, this_class_);
    put_u16(out, 0);
    put_u16(out, static_cast<std::uint32_t>(interfaces_.size()));
    for (const std::uint16_t i : interfaces_) put_u16(out, i);
    put_u16(out, field_count_);
    out.insert(out.end(), fields_.begin(), fields_.end());
    put_u16(out, method_count_);
    out.insert(out.end(), methods_.begin(), methods_.end());
    put_attributes(out, attributes_);
    return out;
  }

  /// The offset in `build()`'s output of the pool entry `index` (its tag).
  std::size_t offset_of(std::uint16_t index) const { return 10 + offsets_.at(index - 1); }

  std::uint16_t this_class_ = 0;

 private:
  std::uint16_t add(const Bytes& entry, std::uint16_t slots) {
    const std::uint16_t index = next_index_;
    for (std::uint16_t i = 0; i < slots; ++i) offsets_.push_back(pool_.size());
    pool_.insert(pool_.end(), entry.begin(), entry.end());
    next_index_ = static_cast<std::uint16_t>(next_index_ + slots);
    return index;
  }

  static void member(Bytes& out, std::uint16_t name, std::uint16_t descriptor,
                     const std::vector<Attribute>& attributes) {
    put_u16(out, 0x0001);
    put_u16(out, name);
    put_u16(out, descriptor);
    put_attributes(out, attributes);
  }

  Bytes pool_;
  std::vector<std::size_t> offsets_;
  std::uint16_t next_index_ = 1;
  std::vector<std::uint16_t> interfaces_;
  Bytes fields_;
  Bytes methods_;
  std::vector<Attribute> attributes_;
  std::uint16_t field_count_ = 0;
  std::uint16_t method_count_ = 0;
};

}  // namespace prefixed_replace::testing
