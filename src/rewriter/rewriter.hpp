#pragma once

// Rewriting of length-prefixed strings: a two-byte big-endian count, then that many bytes of
// text. This is the only code that knows the file formats; it works on memory and on abstract
// byte streams, never on files or consoles.
//
// Where the strings of a file are is told in one of two ways.
//
// A data file (any file but a class file) says nothing of its structure: every occurrence of the
// search bytes that can begin a stored string is replaced by the replacement bytes, and the count
// in front of it is corrected by the difference in length:
//
//   00 03 "abc"      search "abc", replacement "abcd"  ->  00 04 "abcd"
//   00 06 "abcdef"   search "abc", replacement "xy"    ->  00 05 "xydef"
//   00 FF "abc..."   search "abc", replacement "abcd"  ->  01 00 "abcd..."
//
// Occurrences are looked for in the input only, from its start to its end, each exactly once;
// they never overlap, and replacement bytes are never searched again ("a" -> "aa" gives "aa").
// An occurrence at offset p, with count c = the two bytes before it, is left unchanged when
//   1. its count field p-2..p-1 overlaps the previous occurrence or lies before the input,
//   2. its count field lies inside the text of the string rewritten last,
//   3. c is less than the search length (the string could not hold the occurrence), or
//   4. p + c is past the end of the input (the string would run off the end);
// and the rewrite stops with a `CountOverflow` when
//   5. c + length_delta exceeds 65,535 (a count cannot hold it).
// Left occurrences are counted so that the caller can tell the user.
//
// A Java class file (the magic CA FE BA BE, then a major version of 45 or more at offset 6)
// lists its strings in its constant pool: each CONSTANT_Utf8 entry is the tag 01, a two-byte
// length, then that many bytes of modified UTF-8 (modified_utf8.hpp). Its whole structure is
// read first (the pool, every entry of a known tag and inside the file; the fields, methods and
// attributes after it, with the attributes inside Code and Record, every length checked, up to
// the last byte of the file), then
//   C1. in each Utf8 entry every occurrence wholly inside the entry is replaced, left to right
//       and not overlapping, the search starting afresh at the entry's first byte, and the
//       entry's length is corrected by the sum of the differences:
//         01 00 0F "Lcom/acme/Main;"  search "com/acme", replacement "org/x"  ->  01 00 0C "Lorg/x/Main;"
//       a match never reaches into the tag or length of the next entry;
//   C2. an entry that names an attribute (at any depth) and the entries "<init>" and "<clinit>"
//       are structure, not names: their occurrences are left, and counted apart;
//   C3. occurrences outside the Utf8 entries (other constants, bytecode, attribute contents)
//       are left and counted: each stretch between two entries' texts is searched on its own;
//   C4. nothing else changes: pool indices, the order of entries, every other byte;
//   C5. the rewrite stops with a `CountOverflow` (the entry's length field, its length, the new
//       one) when an entry's new length exceeds 65,535;
//   C6. the search and replacement bytes are matched and written in modified UTF-8 (`to_modified_utf8`).
// A file with the magic and a major version of 45 or more that does not read as a class to its
// last byte is a damaged class file: it is left as it is (`input_kept`), never rewritten as a data
// file, and the stats say where it broke. The magic with a major version under 45 is a data file
// (a fat Mach-O binary holds its number of architectures there), and the stats say so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_buffer.hpp"
#include "rewriter/searcher.hpp"

namespace prefixed_replace {

/// The largest value a count field holds.
inline constexpr std::uint32_t max_count = 0xFFFF;

/// What to replace with what; built once per run and read by every rewrite.
struct RewriteRequest {
  ByteBuffer search;
  ByteBuffer replacement;
  /// replacement length minus search length, in bytes.
  std::int64_t length_delta = 0;
  Searcher searcher;
  /// The same texts as a class file stores them (rule C6), and their searcher.
  ByteBuffer class_search;
  ByteBuffer class_replacement;
  std::int64_t class_length_delta = 0;
  Searcher class_searcher;
};

/// Builds a request. An empty `search` has no count field in front of any of its occurrences,
/// so it rewrites nothing: the output is the input, and no occurrence is counted.
RewriteRequest make_rewrite_request(ByteView search, ByteView replacement);

/// The first major version of a class file (JDK 1.0.2 wrote 45). Below it, the class-file magic
/// is a fat Mach-O binary's, whose next four bytes count its architectures.
inline constexpr std::uint16_t first_class_file_version = 45;

/// What an input was taken for.
enum class InputFormat {
  data_file,
  /// The class-file magic, but a major version under 45: rewritten as a data file.
  data_file_with_class_magic,
  class_file,
  /// The class-file magic and a major version of 45 or more, but not a class to its last byte:
  /// left as it is.
  damaged_class_file,
};

struct RewriteStats {
  InputFormat format = InputFormat::data_file;
  /// Occurrences replaced.
  std::uint64_t rewritten = 0;
  /// Occurrences left, of every kind.
  std::uint64_t left = 0;
  /// Offset of the first left occurrence; meaningful when `left > 0`.
  std::uint64_t first_left_offset = 0;
  /// Class files: how many of `left` lie in entries that are structure (rule C2); the rest lie
  /// outside the pool's strings (rule C3).
  std::uint64_t left_in_structure_names = 0;
  /// The major version, where the class-file magic is there with one.
  std::uint16_t class_version = 0;
  /// A damaged class file: where it stops reading as a class, and what is wrong there, a
  /// phrase such as "an unknown constant-pool tag".
  std::uint64_t damage_offset = 0;
  const char* damage = nullptr;
};

/// Rule 5 (C5): the string whose count field starts at `count_offset` would need `needed_count`.
struct CountOverflow {
  std::uint64_t count_offset = 0;
  std::uint32_t count = 0;
  std::int64_t needed_count = 0;
};

struct RewriteResult {
  ByteBuffer output;
  RewriteStats stats;
  /// Set when rule 5 stopped the rewrite; `output` is then incomplete and must not be used.
  std::optional<CountOverflow> overflow;
  /// The input is to stay as it is (a damaged class file): `output` is empty, and is not its
  /// new content.
  bool input_kept = false;
};

/// Rewrites a whole input held in memory. `input` is not changed. O(input) time.
RewriteResult rewrite_prefixed_strings(ByteView input, const RewriteRequest& request);

/// Work on the bytes of a read, handed to the source with the read: a source that reads on
/// another thread runs it there, right after the read and before the read is finished, so that
/// it is done by the time its caller takes the bytes. It must not throw, allocate or wait.
class ReadFollowUp {
 public:
  /// Takes the bytes the read delivered (none at the end of the input); called once a read at
  /// most, and not where the read fails.
  virtual void after_read(ByteView bytes) noexcept = 0;

 protected:
  ~ReadFollowUp() = default;
};

/// Where `rewrite_stream` takes its input from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `space.size()` bytes; returns how many (0 at the end of the input), or none on
  /// a failure, which the source keeps for its caller.
  virtual std::optional<std::size_t> read_some(std::span<std::uint8_t> space) = 0;
  /// Goes back to the input's first byte, for a second reading of it (a class file is read
  /// whole before it is rewritten); false on a failure, kept for the caller as for a read, or
  /// where the source cannot. By default it cannot.
  virtual bool start_over() { return false; }

  /// The next read in two halves: `start_read` names its space, and a source that can read
  /// ahead (on another thread) may fill it from then on while its caller works on other bytes;
  /// `finish_read` completes it and returns what `read_some` of that space would. The caller
  /// leaves `space` alone and calls nothing else of the source in between, and finishes every
  /// read it starts, also when it stops early. By default the read happens at `finish_read`.
  /// `follow_up`, where there is one, is run on the bytes read by a source that reads on another
  /// thread, and may be left out by any other (its caller then does that work itself).
  virtual void start_read(std::span<std::uint8_t> space, ReadFollowUp* follow_up) {
    (void)follow_up;
    started_ = space;
  }
  virtual std::optional<std::size_t> finish_read() { return read_some(started_); }
  /// Whether a read from here on may run its follow-up: where none will (the default), the
  /// caller makes no room for what a follow-up would leave.
  virtual bool may_run_follow_ups() const { return false; }

 private:
  std::span<std::uint8_t> started_;
};

/// A piece of output: new bytes (a corrected count, the replacement), or a run of the input's
/// own bytes, unchanged, with the offset they have in the input.
struct OutputPiece {
  static constexpr std::uint64_t new_bytes = ~std::uint64_t{0};

  ByteView bytes;
  /// The input offset of `bytes` when they are the input's own; `new_bytes` otherwise.
  std::uint64_t input_offset = new_bytes;

  bool unchanged() const { return input_offset != new_bytes; }
};

/// Where `rewrite_stream` puts its output.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Takes all of `bytes`, or returns false on a failure, which the sink keeps for its caller.
  virtual bool write(ByteView bytes) = 0;
  /// Takes `bytes`, which are the input's own, unchanged, from `input_offset` on: a sink that
  /// already holds the input where they go (a clone of it) need not copy them. By default they
  /// are written like any other bytes.
  virtual bool copy(ByteView bytes, std::uint64_t input_offset) {
    (void)input_offset;
    return write(bytes);
  }
  /// Takes `pieces` in order, each as `copy` takes it when it is unchanged input and as `write`
  /// otherwise; stops at the first failure. The rewriter hands its output over this way, many
  /// pieces a call: a dense input has a few dozen bytes between occurrences, and a call per
  /// piece would cost more than the bytes. The bytes are valid during the call only. By default
  /// piece by piece.
  virtual bool put(std::span<const OutputPiece> pieces) {
    for (const OutputPiece& piece : pieces) {
      if (!(piece.unchanged() ? copy(piece.bytes, piece.input_offset) : write(piece.bytes)))
        return false;
    }
    return true;
  }
};

struct StreamOutcome {
  RewriteStats stats;
  std::optional<CountOverflow> overflow;
  bool source_failed = false;
  bool sink_failed = false;
  /// A class file read twice was not the same both times: another program changed it.
  bool input_changed = false;
  /// As for `RewriteResult`: the sink received nothing, and the input is to stay as it is.
  bool input_kept = false;
  bool complete() const { return !overflow && !source_failed && !sink_failed && !input_changed; }
};

/// The window used by `rewrite_stream` unless told otherwise. With the next window read on
/// another thread, 512 KiB, 1, 2 and 4 MiB windows measured alike on tmpfs and on disk; the
/// larger ones only cost memory (4 MiB: 12 MiB resident).
inline constexpr std::size_t default_window_size = std::size_t{1} << 20;

/// Rewrites everything `source` delivers into `sink`, in two buffers of about `window_size` +
/// search length + 64 KiB each, whatever the input's size: the next read (`start_read`) goes
/// into one while the bytes in the other are rewritten; no read is started once one has found
/// the end, and none is left unfinished when this returns or unwinds. Gives the same bytes
/// and stats as `rewrite_prefixed_strings` on the whole input, however the source splits its
/// reads. A class file is read whole first to learn its structure (nothing is written); one
/// larger than the buffer is then read again from `start_over` for the rewrite (a source that
/// cannot start over fails there), a smaller one is rewritten from the buffer. That first
/// reading goes through `read_some`, and `start_over` comes with no read started.
/// Stops at the first failure or overflow; the sink has then received a prefix of the output
/// only.
///
/// A data file's occurrences in each read are looked for by the read's follow-up (where the
/// source runs it, on its own thread), into a list of `list_room` offsets a read (0: one for
/// each 8 bytes of the window); where the list fills, the rest of the read is searched on this
/// thread, as where the source does not run the follow-up.
StreamOutcome rewrite_stream(ByteSource& source, ByteSink& sink, const RewriteRequest& request,
                             std::size_t window_size = default_window_size,
                             std::size_t list_room = 0);

}  // namespace prefixed_replace
