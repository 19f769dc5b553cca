// Java class files: each constant-pool string rewritten exactly, the rest left as it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "class_file_builder.hpp"
#include "naive_class_file.hpp"
#include "naive_rewriter.hpp"
#include "random_class_file.hpp"
#include "rewriter/modified_utf8.hpp"
#include "rewriter/rewriter.hpp"
#include "test_bytes.hpp"

namespace prefixed_replace::testing {
namespace {

Bytes to_bytes(ByteView view) { return {view.begin(), view.end()}; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes repeated(std::size_t size, std::uint8_t byte) { return Bytes(size, byte); }

// A class whose pool holds `texts` (after a few entries of its own), with a method <init> whose
// Code holds a LineNumberTable, and a SourceFile attribute: the structure javac writes around
// the strings. The same texts give the same layout, so that the expected file is the same
// class built from the expected texts.
Bytes class_with_texts(const std::vector<Bytes>& texts) {
  ClassBuilder c;
  const std::uint16_t code = c.utf8("Code");
  const std::uint16_t lines = c.utf8("LineNumberTable");
  const std::uint16_t source = c.utf8("SourceFile");
  const std::uint16_t init = c.utf8("<init>");
  const std::uint16_t descriptor = c.utf8("()V");
  c.this_class_ = c.class_ref("Main");
  for (const Bytes& text : texts) c.utf8(text);
  c.method(init, descriptor,
           {code_attribute(code, {0x2A, 0xB7, 0x00, 0x01, 0xB1}, {{lines, {0, 1, 0, 0, 0, 3}}})});
  c.attribute({source, {0, 5}});
  return c.build();
}

struct Outcome {
  Bytes output;
  RewriteStats stats;
  std::optional<CountOverflow> overflow;
  bool input_kept = false;
};

Outcome rewrite(const Bytes& input, std::string_view search, std::string_view replacement) {
  const RewriteRequest request = make_rewrite_request(bytes_of(search), bytes_of(replacement));
  RewriteResult result = rewrite_prefixed_strings(ByteView(input), request);
  return {to_bytes(result.output), result.stats, result.overflow, result.input_kept};
}

// ---- Rule C1: every occurrence inside an entry, its length corrected by their sum ----------

struct EntryCase {
  const char* name;
  std::vector<Bytes> texts;
  std::string_view search;
  std::string_view replacement;
  std::vector<Bytes> expected;
  std::uint64_t rewritten;
};

std::vector<EntryCase> entry_cases() {
  const Bytes b = text_bytes("");
  return {
      {"at the start",
       {text_bytes("com/acme/Main")},
       "com/acme",
       "org/x",
       {text_bytes("org/x/Main")},
       1},
      {"in the middle (a descriptor)",
       {text_bytes("Lcom/acme/Main;")},
       "com/acme",
       "org/x",
       {text_bytes("Lorg/x/Main;")},
       1},
      {"at the end",
       {text_bytes("see com/acme")},
       "com/acme",
       "org/x",
       {text_bytes("see org/x")},
       1},
      {"the whole entry", {text_bytes("com/acme")}, "com/acme", "org/x", {text_bytes("org/x")}, 1},
      {"several times in one entry (a method descriptor)",
       {text_bytes("(Lcom/acme/A;Lcom/acme/B;)Lcom/acme/C;")},
       "com/acme",
       "org/x",
       {text_bytes("(Lorg/x/A;Lorg/x/B;)Lorg/x/C;")},
       3},
      {"a generic signature",
       {text_bytes("Ljava/util/Map<Ljava/lang/String;Lcom/acme/Item;>;")},
       "com/acme/",
       "org/sample/long/",
       {text_bytes("Ljava/util/Map<Ljava/lang/String;Lorg/sample/long/Item;>;")},
       1},
      {"in some entries, not others",
       {text_bytes("com/acme/A"), text_bytes("other"), text_bytes("com/acme/B")},
       "com/acme",
       "org/x",
       {text_bytes("org/x/A"), text_bytes("other"), text_bytes("org/x/B")},
       2},
      {"occurrences do not overlap", {text_bytes("aaaaa")}, "aa", "b", {text_bytes("bba")}, 2},
      {"a replacement holding the search is not searched again",
       {text_bytes("qz")},
       "q",
       "qq",
       {text_bytes("qqz")},
       1},
      {"an empty replacement",
       {text_bytes("com/acme/Main")},
       "com/acme/",
       "",
       {text_bytes("Main")},
       1},
      {"a length carried into its high byte",
       {concat({text_bytes("com/acme"), repeated(247, 'z')})},
       "com/acme",
       "org/sample/x",
       {concat({text_bytes("org/sample/x"), repeated(247, 'z')})},
       1},
      {"a length borrowed from its high byte",
       {concat({text_bytes("com/acme"), repeated(250, 'z')})},
       "com/acme",
       "x",
       {concat({text_bytes("x"), repeated(250, 'z')})},
       1},
      {"an entry shorter than the search",
       {text_bytes("com/acm")},
       "com/acme",
       "x",
       {text_bytes("com/acm")},
       0},
      {"an empty entry", {b, text_bytes("com/acme")}, "com/acme", "x", {b, text_bytes("x")}, 1},
      // The first entry ends in "y", the next has the tag 01 and a length of 0x0141 (01 'A'),
      // and its text begins with the search text: a search through the whole file would find
      // "y 01 01 A y" across the two entries first, and then miss the second entry's own.
      {"a match never reaches into the next entry's tag and length",
       {text_bytes("xy"), concat({text_bytes("y\x01\x01"
                                             "Ay"),
                                  repeated(0x0141 - 5, 'f')})},
       "y\x01\x01"
       "Ay",
       "Q",
       {text_bytes("xy"), concat({text_bytes("Q"), repeated(0x0141 - 5, 'f')})},
       1},
      {"the same length: only the text changes",
       {text_bytes("Lcom/acme/A;"), text_bytes("com/acme")},
       "com/acme",
       "org/acme",
       {text_bytes("Lorg/acme/A;"), text_bytes("org/acme")},
       2},
  };
}

TEST(ClassFile, RewritesEveryOccurrenceInsideEachEntry) {
  for (const EntryCase& c : entry_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes input = class_with_texts(c.texts);
    const Outcome got = rewrite(input, c.search, c.replacement);
    ASSERT_FALSE(got.overflow);
    EXPECT_FALSE(got.input_kept);
    EXPECT_EQ(got.stats.format, InputFormat::class_file);
    EXPECT_EQ(got.stats.class_version, 52u);
    EXPECT_EQ(got.output, class_with_texts(c.expected));
    EXPECT_EQ(got.stats.rewritten, c.rewritten);
    EXPECT_EQ(got.stats.left, 0u);
    const NaiveClassResult naive =
        naive_class_rewrite(input, bytes(c.search), bytes(c.replacement));
    EXPECT_EQ(naive.output, got.output) << "the naive model";
  }
}

// ---- Rule C6: the texts as modified UTF-8 ----------------------------------------------------

TEST(ClassFile, SearchAndReplacementAreModifiedUtf8) {
  const Bytes smile = {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80};  // U+1F600 as two surrogates
  struct Row {
    const char* name;
    Bytes text;
    std::string search;
    std::string replacement;
    Bytes expected;
  };
  const Row rows[] = {
      {"U+0000 in the search is C0 80", concat({text_bytes("a"), {0xC0, 0x80}, text_bytes("b")}),
       std::string("a\0b", 3), "x", text_bytes("x")},
      {"U+0000 in the replacement is written C0 80", text_bytes("nul"), "nul",
       std::string("[\0]", 3), concat({text_bytes("["), {0xC0, 0x80}, text_bytes("]")})},
      {"an emoji typed is found as its surrogates", concat({text_bytes("hi "), smile}),
       "\xF0\x9F\x98\x80", "!", text_bytes("hi !")},
      {"an emoji in the replacement is written as its surrogates", text_bytes("smile"), "smile",
       "\xF0\x9F\x98\x80", smile},
      {"two-byte and three-byte characters are the same as in UTF-8",
       text_bytes("caf\xC3\xA9 \xE4\xB8\xAD"), "\xC3\xA9 \xE4\xB8\xAD", "e", text_bytes("cafe")},
      {"a lone surrogate is a valid entry", concat({{0xED, 0xB0, 0x80}, text_bytes("com/acme")}),
       "com/acme", "x", concat({{0xED, 0xB0, 0x80}, text_bytes("x")})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome got = rewrite(class_with_texts({row.text}), row.search, row.replacement);
    EXPECT_EQ(got.stats.format, InputFormat::class_file);
    EXPECT_EQ(got.output, class_with_texts({row.expected}));
    EXPECT_EQ(got.stats.rewritten, 1u);
  }
  // A data file takes the answers as they are, as before.
  const Outcome data = rewrite(bytes({0, 3, "a", 0, "b"}), std::string("a\0b", 3), "x");
  EXPECT_EQ(data.output, bytes({0, 1, "x"}));
}

TEST(ModifiedUtf8, ConvertsAndValidates) {
  EXPECT_EQ(to_bytes(to_modified_utf8(bytes_of("plain"))), text_bytes("plain"));
  EXPECT_EQ(to_bytes(to_modified_utf8(bytes_of(std::string_view("\0", 1)))), (Bytes{0xC0, 0x80}));
  EXPECT_EQ(to_bytes(to_modified_utf8(bytes_of("\xF4\x8F\xBF\xBF"))),  // U+10FFFF
            (Bytes{0xED, 0xAF, 0xBF, 0xED, 0xBF, 0xBF}));
  // What is not UTF-8 stays as it is (the answers never hold it).
  EXPECT_EQ(to_bytes(to_modified_utf8(bytes_of("\xF0\x9F\x98"))), (Bytes{0xF0, 0x9F, 0x98}));

  struct Row {
    const char* name;
    Bytes text;
    std::optional<std::size_t> bad;
  };
  const Row rows[] = {
      {"ASCII", text_bytes("java/lang/Object"), std::nullopt},
      {"U+0000 as C0 80", {'a', 0xC0, 0x80}, std::nullopt},
      {"two and three bytes",
       {0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF},
       std::nullopt},
      {"surrogates", {0xED, 0xA0, 0x80, 0xED, 0xBF, 0xBF}, std::nullopt},
      {"a zero byte", {'a', 0x00}, 1},
      {"a four-byte sequence", {'a', 0xF0, 0x9F, 0x98, 0x80}, 1},
      {"an overlong two-byte form", {0xC1, 0x81}, 0},
      {"C0 with anything but 80", {0xC0, 0x81}, 0},
      {"an overlong three-byte form", {'x', 0xE0, 0x9F, 0xBF}, 1},
      {"a continuation without a lead", {'a', 0x80}, 1},
      {"a three-byte sequence cut short", {'a', 0xE4, 0xB8}, 1},
      {"a two-byte sequence cut short", {0xC3}, 0},
      {"a lead where a continuation belongs", {0xC3, 0xC3, 0xA9}, 0},
      // Runs of eight bytes and more, which are checked eight at a time while they are ASCII.
      {"a zero byte among ASCII", concat({text_bytes("java/lang/Obj"), {0x00}, text_bytes("ect;")}), 13},
      {"a zero byte last of eight", concat({text_bytes("abcdefg"), {0x00}, text_bytes("abcdefgh")}), 7},
      {"a zero byte first of eight", concat({text_bytes("abcdefgh"), {0x00}, text_bytes("abcdefg")}), 8},
      {"two-byte characters amid ASCII", concat({text_bytes("caf"), {0xC3, 0xA9}, text_bytes(" au lait, caf"),
                                                 {0xC3, 0xA9}, text_bytes(" noir")}),
       std::nullopt},
      {"a byte from F0 on amid ASCII", concat({text_bytes("abcdefghij"), {0xF8}, text_bytes("abcdefghij")}), 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_bad_modified_utf8(ByteView(row.text)), row.bad);
    EXPECT_EQ(naive_is_modified_utf8(row.text), !row.bad.has_value()) << "the naive model";
  }
}

// ---- Rules C2 and C3: structure names and what lies outside the strings ---------------------

TEST(ClassFile, StructureNamesAreLeftAndCounted) {
  // A class where "acme" stands in an attribute's name at every depth, and in <init> and
  // <clinit> ("init"), beside names that are rewritten.
  const auto build = [](std::string_view name_text, std::string_view descriptor_text) {
    ClassBuilder c;
    const std::uint16_t code = c.utf8("Code");
    c.constant(8, {0, static_cast<std::uint8_t>(code)});  // the literal "Code", sharing the entry
    const std::uint16_t record = c.utf8("Record");
    const std::uint16_t name = c.utf8(name_text);
    const std::uint16_t descriptor = c.utf8(descriptor_text);
    const std::uint16_t on_class = c.utf8("acme.ClassAttribute");
    const std::uint16_t on_field = c.utf8("acme.FieldAttribute");
    const std::uint16_t in_code = c.utf8("acme.InCode");
    const std::uint16_t on_component = c.utf8("acme.OnComponent");
    const std::uint16_t init = c.utf8("<init>");
    const std::uint16_t clinit = c.utf8("<clinit>");
    c.field(name, descriptor, {{on_field, text_bytes("acme")}});
    c.method(init, descriptor, {code_attribute(code, {0xB1}, {{in_code, {}}})});
    c.method(clinit, descriptor, {code_attribute(code, {0xB1}, {})});
    c.attribute(record_attribute(record, {{name, descriptor, {{on_component, {1, 2}}}}}));
    c.attribute({on_class, {}});
    return c.build(61);
  };
  const Bytes input = build("acme_init", "()Lacme/init/X;");
  struct Row {
    const char* name;
    std::string_view search;
    std::string_view replacement;
    Bytes expected;
    std::uint64_t rewritten;
    std::uint64_t left;
    std::uint64_t in_structure_names;
  };
  const Row rows[] = {
      // Both names are rewritten; the four attribute names, and the field attribute's bytes
      // (outside the strings), are left.
      {"attribute names at every depth", "acme", "sample",
       build("sample_init", "()Lsample/init/X;"), 2, 5, 4},
      {"<init> and <clinit>", "init", "INIT", build("acme_INIT", "()Lacme/INIT/X;"), 2, 2, 2},
      // "Code" and "acme.InCode" name attributes; the literal "Code" shares the first entry.
      {"a literal that shares an attribute name's entry", "Code", "Kode", Bytes(input), 0, 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome got = rewrite(input, row.search, row.replacement);
    EXPECT_EQ(got.output, row.expected);
    EXPECT_EQ(got.stats.rewritten, row.rewritten);
    EXPECT_EQ(got.stats.left, row.left);
    EXPECT_EQ(got.stats.left_in_structure_names, row.in_structure_names);
    const NaiveClassResult naive =
        naive_class_rewrite(input, bytes(row.search), bytes(row.replacement));
    EXPECT_EQ(naive.output, row.expected) << "the naive model";
    EXPECT_EQ(naive.left_in_structure_names, row.in_structure_names) << "the naive model";
  }
}

TEST(ClassFile, OccurrencesOutsideTheStringsAreLeftAndCounted) {
  ClassBuilder c;
  const std::uint16_t code = c.utf8("Code");
  const std::uint16_t debug = c.utf8("SourceDebugExtension");
  c.constant(3, text_bytes("abcd"));               // an Integer
  c.constant(5, text_bytes("xxabcdxx"));           // a Long
  const std::uint16_t text = c.utf8("abcd/abcd");  // two, rewritten
  c.constant(6, text_bytes("abcdabcd"));           // a Double: two more
  c.method(text, text,
           {code_attribute(code,
                           text_bytes("\x10"
                                      "abcd\xB1"),
                           {})});
  c.attribute({debug, text_bytes("abcd")});
  const Bytes input = c.build();
  const Outcome got = rewrite(input, "abcd", "XYZ");
  EXPECT_EQ(got.stats.rewritten, 2u);
  EXPECT_EQ(got.stats.left, 6u);
  EXPECT_EQ(got.stats.left_in_structure_names, 0u);
  EXPECT_EQ(got.stats.first_left_offset, c.offset_of(3) + 1);
  const NaiveClassResult naive = naive_class_rewrite(input, bytes("abcd"), bytes("XYZ"));
  EXPECT_EQ(naive.output, got.output);
  EXPECT_EQ(naive.left, 6u);
  // Everything but that entry is as it was.
  const std::size_t at = c.offset_of(text);
  ASSERT_EQ(got.output.size(), input.size() - 2);
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(at + 1),
                         got.output.begin()));
  EXPECT_TRUE(std::equal(input.begin() + static_cast<std::ptrdiff_t>(at + 12), input.end(),
                         got.output.begin() + static_cast<std::ptrdiff_t>(at + 10)));
}

// ---- The pool: every tag, two slots, the last slot -------------------------------------------

TEST(ClassFile, EveryTagIsWalked) {
  struct Tag {
    std::uint8_t tag;
    std::size_t size;
  };
  // 17 (Dynamic) and 19, 20 (Module, Package) too, which the classes javac writes here hold
  // only in module-info or not at all.
  const Tag tags[] = {{3, 4},  {4, 4},  {5, 8},  {6, 8},  {7, 2},  {8, 2},  {9, 4},  {10, 4},
                      {11, 4}, {12, 4}, {15, 3}, {16, 2}, {17, 4}, {18, 4}, {19, 2}, {20, 2}};
  for (const Tag& t : tags) {
    SCOPED_TRACE("tag " + std::to_string(t.tag));
    // The entry between two strings, and an attribute naming the string after it by index:
    // a Long or Double that took one slot would put that index on the wrong entry.
    const auto build = [&](std::string_view first, std::string_view after) {
      ClassBuilder c;
      c.utf8(first);
      c.constant(t.tag, Bytes(t.size, 0x01));
      const std::uint16_t named = c.utf8("com/acme.Attr");
      c.utf8(after);
      c.attribute({named, {}});
      return c.build();
    };
    const Outcome got = rewrite(build("com/acme/A", "Lcom/acme/B;"), "com/acme", "x");
    EXPECT_EQ(got.stats.format, InputFormat::class_file);
    EXPECT_EQ(got.output, build("x/A", "Lx/B;"));
    EXPECT_EQ(got.stats.rewritten, 2u);
    EXPECT_EQ(got.stats.left_in_structure_names, 1u);
  }
  for (const int unknown : {0, 2, 13, 14, 21, 255}) {
    SCOPED_TRACE("unknown tag " + std::to_string(unknown));
    ClassBuilder c;
    c.utf8("com/acme/A");
    const std::uint16_t bad = c.constant(static_cast<std::uint8_t>(unknown), Bytes(2, 0x01));
    const Outcome got = rewrite(c.build(), "com/acme", "x");
    EXPECT_EQ(got.stats.format, InputFormat::damaged_class_file);
    EXPECT_STREQ(got.stats.damage, "an unknown constant-pool tag");
    EXPECT_EQ(got.stats.damage_offset, c.offset_of(bad));
  }
}

// ---- Damaged class files: left as they are ----------------------------------------------------

struct DamagedCase {
  const char* name;
  Bytes input;
  const char* damage;
  std::uint64_t offset;
};

std::vector<DamagedCase> damaged_cases() {
  std::vector<DamagedCase> cases;
  const Bytes good = class_with_texts({text_bytes("com/acme/A")});
  {
    Bytes trailing = good;
    trailing.push_back(0);
    cases.push_back({"a byte after the end of the class", trailing,
                     "bytes after the end of the class", good.size()});
  }
  {
    ClassBuilder c;
    c.utf8("com/acme/A");
    cases.push_back({"a pool count of 0", c.build(52, 0), "a constant-pool count of 0", 8});
    // The count says one entry more than there are: the access flags read as a tag (00 21).
    cases.push_back({"a pool count past its entries", c.build(52, 3),
                     "an unknown constant-pool tag", c.offset_of(1) + 13});
  }
  for (const std::uint8_t tag : {std::uint8_t{5}, std::uint8_t{6}}) {
    ClassBuilder c;
    c.utf8("com/acme/A");
    const std::uint16_t wide = c.constant(tag, Bytes(8, 0));
    cases.push_back(
        {tag == 5 ? "a long in the pool's last slot" : "a double in the pool's last slot",
         c.build(52, wide + 1), "a long or double constant in the pool's last slot",
         c.offset_of(wide)});
  }
  struct Text {
    const char* name;
    Bytes text;
    std::size_t bad;
  };
  for (const Text& t : {Text{"a zero byte in a string", {'a', 0, 'b'}, 1},
                        Text{"a four-byte sequence in a string", {'a', 0xF0, 0x9F, 0x98, 0x80}, 1},
                        Text{"an overlong form in a string", {0xC1, 0x81}, 0},
                        Text{"a string cut inside a character", {'a', 'b', 0xE4, 0xB8}, 2}}) {
    ClassBuilder c;
    c.utf8("com/acme/A");
    const std::uint16_t bad = c.utf8(t.text);
    cases.push_back(
        {t.name, c.build(), "a string that is not modified UTF-8", c.offset_of(bad) + 3 + t.bad});
  }
  struct Name {
    const char* name;
    std::uint16_t index;
  };
  for (const Name& n :
       {Name{"an attribute named by index 0", 0}, Name{"an attribute named past the pool", 9},
        Name{"an attribute named by a Class entry", 2}}) {
    ClassBuilder c;
    c.utf8("com/acme/A");
    c.constant(7, {0, 1});
    c.attribute({n.index, {}});
    const Bytes file = c.build();
    cases.push_back(
        {n.name, file, "an attribute name that is not a string of the pool", file.size() - 6});
  }
  {
    ClassBuilder c;
    const std::uint16_t code = c.utf8("Code");
    const std::uint16_t name = c.utf8("m");
    Attribute longer = code_attribute(code, {0xB1}, {});
    longer.body.push_back(0);  // one byte past the attributes inside it
    c.method(name, name, {longer});
    const Bytes file = c.build();
    cases.push_back({"a Code attribute longer than its parts", file,
                     "an attribute longer than its parts", file.size() - 3});
  }
  {
    ClassBuilder c;
    const std::uint16_t code = c.utf8("Code");
    const std::uint16_t name = c.utf8("m");
    Attribute shorter = code_attribute(code, {0xB1}, {{name, {1, 2, 3}}});
    shorter.body.pop_back();  // the attribute inside runs past the end of Code
    c.method(name, name, {shorter});
    const Bytes file = c.build();
    cases.push_back({"an attribute inside Code longer than Code", file,
                     "an attribute whose parts run past its length", file.size() - 4});
  }
  {
    ClassBuilder c;
    const std::uint16_t record = c.utf8("Record");
    const std::uint16_t name = c.utf8("x");
    Attribute shorter = record_attribute(record, {{name, name, {}}});
    shorter.body.pop_back();
    c.attribute(shorter);
    const Bytes file = c.build();
    cases.push_back({"a Record attribute shorter than its components", file,
                     "an attribute whose parts run past its length", file.size() - 1});
  }
  {
    ClassBuilder c;
    const std::uint16_t name = c.utf8("x");
    c.attribute({name, Bytes(10, 'a')});
    Bytes file = c.build();
    file[file.size() - 11] = 11;  // a length one past the file's end
    cases.push_back({"an attribute running past the end of the file", file,
                     "the file ends before the class does", file.size()});
  }
  cases.push_back({"the magic and no version",
                   {0xCA, 0xFE, 0xBA, 0xBE, 0, 0},
                   "the file ends before its version",
                   6});
  return cases;
}

TEST(ClassFile, DamagedFilesAreLeftAsTheyAre) {
  for (const DamagedCase& c : damaged_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome got = rewrite(c.input, "com/acme", "x");
    EXPECT_TRUE(got.input_kept);
    EXPECT_TRUE(got.output.empty());
    EXPECT_EQ(got.stats.format, InputFormat::damaged_class_file);
    EXPECT_STREQ(got.stats.damage, c.damage);
    EXPECT_EQ(got.stats.damage_offset, c.offset);
    EXPECT_EQ(naive_class_rewrite(c.input, bytes("com/acme"), bytes("x")).kind,
              NaiveClassResult::Kind::damaged);
  }
}

TEST(ClassFile, EveryCutOfAClassIsDamaged) {
  const Bytes whole = class_with_texts({text_bytes("com/acme/A"), text_bytes("Lcom/acme/B;")});
  for (std::size_t size = 4; size < whole.size(); ++size) {
    SCOPED_TRACE("cut at " + std::to_string(size));
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    const Outcome got = rewrite(cut, "com/acme", "x");
    EXPECT_TRUE(got.input_kept);
    EXPECT_EQ(got.stats.format, InputFormat::damaged_class_file);
  }
}

// ---- What is not a class file -----------------------------------------------------------------

TEST(ClassFile, TheMagicWithAVersionUnder45IsADataFile) {
  // A fat Mach-O binary: the magic, then its number of architectures (2) where a class has its
  // versions, then data with length-prefixed strings.
  const Bytes input =
      concat({{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}, bytes({0, 0, 0, 5, "abcde", 9, 0, 3, "abc"})});
  const Outcome got = rewrite(input, "abc", "xy");
  EXPECT_FALSE(got.input_kept);
  EXPECT_EQ(got.stats.format, InputFormat::data_file_with_class_magic);
  EXPECT_EQ(got.stats.class_version, 2u);
  const NaiveResult naive = naive_rewrite(input, bytes("abc"), bytes("xy"));
  EXPECT_EQ(got.output, naive.output);
  EXPECT_EQ(got.stats.rewritten, 2u);
  EXPECT_EQ(naive_class_rewrite(input, bytes("abc"), bytes("xy")).kind,
            NaiveClassResult::Kind::not_a_class);

  // Version 44 is the last of them, 45 the first class.
  Bytes class_45 = class_with_texts({text_bytes("abc")});
  class_45[7] = 45;
  EXPECT_EQ(rewrite(class_45, "abc", "xy").stats.format, InputFormat::class_file);
  Bytes data_44 = class_45;
  data_44[7] = 44;
  EXPECT_EQ(rewrite(data_44, "abc", "xy").stats.format, InputFormat::data_file_with_class_magic);
  // Shorter than the magic: a data file.
  EXPECT_EQ(rewrite({0xCA, 0xFE, 0xBA}, "abc", "x").stats.format, InputFormat::data_file);
}

// ---- Rule C5: the 65,535 overflow ------------------------------------------------------------

TEST(ClassFile, ALengthPast65535StopsTheRewrite) {
  struct Row {
    const char* name;
    std::size_t length;
    std::size_t occurrences;
    std::optional<std::int64_t> needed;  // none: it fits
  };
  const Row rows[] = {
      {"one occurrence, two bytes over", 65534, 1, 65536},
      {"three occurrences that together go over", 65530, 3, 65536},
      {"just fits", 65533, 1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes text;
    for (std::size_t i = 0; i < row.occurrences; ++i) text.insert(text.end(), {'a', 'b', 'c'});
    text.resize(row.length, 'z');
    ClassBuilder c;
    c.utf8("abc");
    const std::uint16_t big = c.utf8(text);
    const Outcome got = rewrite(c.build(), "abc", "abcde");
    const NaiveClassResult naive = naive_class_rewrite(c.build(), bytes("abc"), bytes("abcde"));
    if (!row.needed) {
      EXPECT_FALSE(got.overflow);
      EXPECT_EQ(got.output, naive.output);
      continue;
    }
    ASSERT_TRUE(got.overflow);
    EXPECT_EQ(got.overflow->count_offset, c.offset_of(big) + 1);
    EXPECT_EQ(got.overflow->count, row.length);
    EXPECT_EQ(got.overflow->needed_count, *row.needed);
    EXPECT_EQ(naive.overflow_at, c.offset_of(big) + 1);
  }
}

// ---- Streaming: two readings, windows, a source that changes ---------------------------------

// Hands out the input in reads of 1 to `most` bytes (varying), and starts over when asked;
// `second` is what it gives after starting over, when set. Each read is a step of the rewrite,
// so the reads cut the input into windows.
class RestartableSource final : public ByteSource {
 public:
  RestartableSource(const Bytes& input, std::size_t most, const Bytes* second = nullptr)
      : input_(&input), second_(second), most_(most) {}
  std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override {
    step_ = (step_ * 7 + 3) % most_ + 1;
    const std::size_t n = std::min({step_, space.size(), input_->size() - at_});
    std::copy_n(input_->begin() + static_cast<std::ptrdiff_t>(at_), n, space.begin());
    at_ += n;
    return n;
  }
  bool start_over() override {
    ++starts;
    at_ = 0;
    if (second_ != nullptr) input_ = second_;
    return true;
  }
  int starts = 0;

 private:
  const Bytes* input_;
  const Bytes* second_;
  std::size_t most_;
  std::size_t step_ = 0;
  std::size_t at_ = 0;
};

// Collects the output, and counts copies that are not the input's own bytes at their offset.
class CheckingSink final : public ByteSink {
 public:
  explicit CheckingSink(const Bytes& input) : input_(input) {}
  bool write(ByteView bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool copy(ByteView bytes, std::uint64_t input_offset) override {
    if (input_offset + bytes.size() > input_.size() ||
        !std::equal(bytes.begin(), bytes.end(),
                    input_.begin() + static_cast<std::ptrdiff_t>(input_offset))) {
      ++wrong_copies;
    }
    return write(bytes);
  }
  Bytes out;
  int wrong_copies = 0;

 private:
  const Bytes& input_;
};

// A class of about 2.4 MiB: 40 strings of 60,000 bytes with the search text at their first
// and last bytes and between, short strings and constants between them, and a method whose
// bytecode holds it 100 times: entries and occurrences straddle the edges of every window.
Bytes large_class() {
  ClassBuilder c;
  const std::uint16_t code = c.utf8("Code");
  for (int i = 0; i < 40; ++i) {
    Bytes text = text_bytes("com/acme/");
    text.resize(60000 - 8, static_cast<std::uint8_t>('a' + i % 26));
    std::memcpy(text.data() + 20000 + static_cast<std::size_t>(i) * 37, "com/acme", 8);
    const Bytes end = text_bytes("com/acme");
    text.insert(text.end(), end.begin(), end.end());
    c.utf8(text);
    c.constant(3, text_bytes("com/"));
    c.utf8("Lcom/acme/Small;");
    c.constant(6, text_bytes("com/acme"));
  }
  Bytes bytecode;
  for (int i = 0; i < 100; ++i) {
    const Bytes piece = concat({repeated(1000, 0x00), text_bytes("com/acme")});
    bytecode.insert(bytecode.end(), piece.begin(), piece.end());
  }
  const std::uint16_t name = c.utf8("run");
  c.method(name, name, {code_attribute(code, bytecode, {})});
  return c.build();
}

struct LargeClassRow {
  const char* name;  // also the test's name
  std::string_view search;
  std::string_view replacement;
};

void PrintTo(const LargeClassRow& row, std::ostream* out) { *out << row.name; }

// One test a replacement, so that they run side by side.
class ALargeClassThroughWindowsOfEverySize : public ::testing::TestWithParam<LargeClassRow> {};

TEST_P(ALargeClassThroughWindowsOfEverySize, StreamsAsInMemory) {
  const auto& [name, search, replacement] = GetParam();
  const Bytes input = large_class();
  ASSERT_GT(input.size(), 2 * default_window_size);
  const RewriteRequest request = make_rewrite_request(bytes_of(search), bytes_of(replacement));
  const RewriteResult whole = rewrite_prefixed_strings(ByteView(input), request);
  const NaiveClassResult naive = naive_class_rewrite(input, bytes(search), bytes(replacement));
  ASSERT_EQ(whole.stats.format, InputFormat::class_file);
  ASSERT_TRUE(to_bytes(whole.output) == naive.output);
  ASSERT_EQ(whole.stats.rewritten, naive.rewritten);
  ASSERT_EQ(whole.stats.rewritten, 40u * 4);
  ASSERT_EQ(whole.stats.left, naive.left);
  ASSERT_EQ(whole.stats.left, 40u + 100);
  for (const std::size_t window : {std::size_t{1}, std::size_t{777}, std::size_t{65536}, default_window_size}) {
    for (const std::size_t step : {std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE("window " + std::to_string(window) + ", reads up to " + std::to_string(step));
      RestartableSource source(input, step);
      CheckingSink sink(input);
      const StreamOutcome outcome = rewrite_stream(source, sink, request, window);
      ASSERT_TRUE(outcome.complete());
      EXPECT_EQ(source.starts, 1);
      EXPECT_EQ(sink.wrong_copies, 0);
      ASSERT_TRUE(sink.out == naive.output);
      EXPECT_EQ(outcome.stats.rewritten, whole.stats.rewritten);
      EXPECT_EQ(outcome.stats.left, whole.stats.left);
      EXPECT_EQ(outcome.stats.first_left_offset, whole.stats.first_left_offset);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ClassFile, ALargeClassThroughWindowsOfEverySize,
                         ::testing::Values(LargeClassRow{"Longer", "com/acme", "org/sample/x"},
                                           LargeClassRow{"SameLength", "com/acme", "org/acmx"},
                                           LargeClassRow{"Shorter", "com/acme", "x"}),
                         [](const ::testing::TestParamInfo<LargeClassRow>& row) { return std::string(row.param.name); });

// Entries full of occurrences: the output goes to the sink in many batches within one entry,
// with every length of replacement the batch treats apart (none, as long, a byte longer, as
// long as it keeps beside the lengths, longer), in memory and through small windows.
TEST(ClassFile, DenseEntriesWithReplacementsOfEveryLength) {
  const auto dense = [](std::size_t pairs) {
    Bytes text;
    for (std::size_t i = 0; i < pairs; ++i) text.insert(text.end(), {'a', '/'});
    return text;
  };
  struct Row {
    const char* name;
    std::size_t replacement_size;
    bool with_a_long_entry;  // 20,000 occurrences in one entry, where its length allows them
  };
  const Row rows[] = {{"empty", 0, true},      {"as long", 2, true},    {"a byte longer", 3, true},
                      {"64 bytes", 64, false}, {"65 bytes", 65, false}, {"300 bytes", 300, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClassBuilder c;
    for (int i = 0; i < 400; ++i) c.utf8(dense(50));
    if (row.with_a_long_entry) c.utf8(dense(20000));
    const Bytes input = c.build();
    std::string replacement(row.replacement_size, 'R');
    for (std::size_t i = 0; i < replacement.size(); ++i)
      replacement[i] = static_cast<char>('A' + i % 26);
    const RewriteRequest request = make_rewrite_request(bytes_of("a/"), bytes_of(replacement));
    const NaiveClassResult naive = naive_class_rewrite(input, bytes("a/"), bytes(replacement));
    ASSERT_FALSE(naive.overflow_at);
    const RewriteResult whole = rewrite_prefixed_strings(ByteView(input), request);
    ASSERT_TRUE(to_bytes(whole.output) == naive.output);
    ASSERT_EQ(whole.stats.rewritten, 400u * 50 + (row.with_a_long_entry ? 20000 : 0));
    for (const std::size_t most_read : {std::size_t{100}, std::size_t{1} << 20}) {
      SCOPED_TRACE("reads up to " + std::to_string(most_read));
      RestartableSource source(input, most_read);
      CheckingSink sink(input);
      const StreamOutcome outcome = rewrite_stream(source, sink, request, 4096);
      ASSERT_TRUE(outcome.complete());
      ASSERT_TRUE(sink.out == naive.output);
      ASSERT_EQ(sink.wrong_copies, 0);
    }
  }
}

// A class no larger than the buffer is read once, and rewritten from the buffer; a larger one
// is read again from its start, which a source must allow, and must give the same bytes.
TEST(ClassFile, ALargerClassIsReadTwiceAndMustBeTheSameBothTimes) {
  const RewriteRequest request = make_rewrite_request(bytes_of("com/acme"), bytes_of("x"));
  const std::size_t window = 16;  // a buffer of 16 + 8 + 65,537 bytes
  const Bytes small = class_with_texts({text_bytes("com/acme/A"), repeated(40000, 'q')});
  const Bytes large = class_with_texts({text_bytes("com/acme/A"), repeated(40000, 'q'), repeated(40000, 'r')});
  for (const Bytes* input : {&small, &large}) {
    SCOPED_TRACE(input == &small ? "smaller than the buffer" : "larger than the buffer");
    RestartableSource source(*input, 1000);
    CheckingSink sink(*input);
    const StreamOutcome outcome = rewrite_stream(source, sink, request, window);
    ASSERT_TRUE(outcome.complete());
    EXPECT_EQ(source.starts, input == &small ? 0 : 1);
    EXPECT_EQ(sink.out, naive_class_rewrite(*input, bytes("com/acme"), bytes("x")).output);
  }
  {
    SCOPED_TRACE("a source that cannot start over");
    struct Once final : ByteSource {
      const Bytes& input;
      std::size_t at = 0;
      explicit Once(const Bytes& bytes) : input(bytes) {}
      std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override {
        const std::size_t n = std::min(space.size(), input.size() - at);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        at += n;
        return n;
      }
    } source(large);
    CheckingSink sink(large);
    const StreamOutcome outcome = rewrite_stream(source, sink, request, window);
    EXPECT_TRUE(outcome.source_failed);
    EXPECT_TRUE(sink.out.empty());
  }
  struct Change {
    const char* name;
    Bytes second;
  };
  Bytes longer = large;
  longer.push_back(0);
  Bytes retagged = large;
  retagged[10] = 3;  // the first entry (a Utf8) is an Integer now
  for (const Change& change :
       {Change{"the file cut short", Bytes(large.begin(), large.end() - 3)},
        Change{"the file grown", longer}, Change{"an entry of another kind", retagged}}) {
    SCOPED_TRACE(change.name);
    RestartableSource source(large, 5000, &change.second);
    CheckingSink sink(large);
    const StreamOutcome outcome = rewrite_stream(source, sink, request, window);
    EXPECT_EQ(source.starts, 1);
    EXPECT_TRUE(outcome.input_changed);
    EXPECT_FALSE(outcome.complete());
  }
}

TEST(ClassFile, ADamagedClassStreamsNothing) {
  for (const DamagedCase& c : damaged_cases()) {
    SCOPED_TRACE(c.name);
    const RewriteRequest request = make_rewrite_request(bytes_of("com/acme"), bytes_of("x"));
    RestartableSource source(c.input, 3);
    CheckingSink sink(c.input);
    const StreamOutcome outcome = rewrite_stream(source, sink, request, 8);
    EXPECT_TRUE(outcome.complete());
    EXPECT_TRUE(outcome.input_kept);
    EXPECT_TRUE(sink.out.empty());
    EXPECT_EQ(source.starts, 0);
    EXPECT_EQ(outcome.stats.format, InputFormat::damaged_class_file);
    EXPECT_STREQ(outcome.stats.damage, c.damage);
    EXPECT_EQ(outcome.stats.damage_offset, c.offset);
  }
}

// ---- Against the naive model ------------------------------------------------------------------

TEST(ClassFile, AgreesWithTheNaiveModelOnRandomClasses) {
  std::mt19937 random(19);
  const auto pick = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  int classes = 0;
  int damaged = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes input = random_class(pick);
    random_fault(pick, input);
    Bytes search = random_class_text(pick, 3);
    if (search.empty()) search.push_back('a');
    const Bytes replacement = random_class_text(pick, 5);
    // The answers as the user types them: UTF-8, which the class form is made from.
    const auto utf8_of = [](const Bytes& modified) {
      Bytes out;
      for (std::size_t i = 0; i < modified.size(); ++i) {
        if (modified[i] == 0xC0 && modified[i + 1] == 0x80) {
          out.push_back(0);
          ++i;
        } else if (modified[i] == 0xED && i + 5 < modified.size() && modified[i + 3] == 0xED &&
                   modified[i + 1] == 0xA0) {
          out.insert(out.end(), {0xF0, 0x9F, 0x98, 0x80});
          i += 5;
        } else {
          out.push_back(modified[i]);
        }
      }
      return out;
    };
    const Bytes search_utf8 = utf8_of(search);
    const Bytes replacement_utf8 = utf8_of(replacement);
    const RewriteRequest request =
        make_rewrite_request(ByteView(search_utf8), ByteView(replacement_utf8));
    const RewriteResult got = rewrite_prefixed_strings(ByteView(input), request);
    const NaiveClassResult naive = naive_class_rewrite(input, search_utf8, replacement_utf8);
    if (naive.kind == NaiveClassResult::Kind::not_a_class) {
      // Cut before the end of its magic: a data file.
      ASSERT_EQ(got.stats.format, InputFormat::data_file);
      ASSERT_EQ(to_bytes(got.output), naive_rewrite(input, search_utf8, replacement_utf8).output);
      continue;
    }
    if (naive.kind == NaiveClassResult::Kind::damaged) {
      ++damaged;
      ASSERT_EQ(got.stats.format, InputFormat::damaged_class_file);
      ASSERT_TRUE(got.input_kept);
      continue;
    }
    ++classes;
    ASSERT_EQ(got.stats.format, InputFormat::class_file);
    ASSERT_EQ(got.overflow.has_value(), naive.overflow_at.has_value());
    if (naive.overflow_at) {
      ASSERT_EQ(got.overflow->count_offset, *naive.overflow_at);
      continue;
    }
    ASSERT_EQ(to_bytes(got.output), naive.output);
    ASSERT_EQ(got.stats.rewritten, naive.rewritten);
    ASSERT_EQ(got.stats.left, naive.left);
    ASSERT_EQ(got.stats.left_in_structure_names, naive.left_in_structure_names);
    if (naive.left > 0) {
      ASSERT_EQ(got.stats.first_left_offset, naive.first_left_offset);
    }
    // Streamed through a small window, read in small pieces: the same.
    RestartableSource source(input, 1 + pick(40));
    CheckingSink sink(input);
    const StreamOutcome streamed = rewrite_stream(source, sink, request, 1 + pick(100));
    ASSERT_TRUE(streamed.complete());
    ASSERT_EQ(sink.out, naive.output);
    ASSERT_EQ(sink.wrong_copies, 0);
    ASSERT_EQ(streamed.stats.left, naive.left);
    ASSERT_EQ(streamed.stats.left_in_structure_names, naive.left_in_structure_names);
  }
  // Both kinds came up often enough to mean something.
  EXPECT_GT(classes, 1500);
  EXPECT_GT(damaged, 300);
}

}  // namespace
}  // namespace prefixed_replace::testing
