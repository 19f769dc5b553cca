#pragma once

// Rewriting of length-prefixed strings: a two-byte big-endian count, then that many bytes of
// text. This is the only code that knows the data format; it works on memory and on abstract
// byte streams, never on files or consoles.
//
// Every occurrence of the search bytes that can begin a stored string is replaced by the
// replacement bytes, and the count in front of it is corrected by the difference in length:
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
};

/// Builds a request. An empty `search` has no count field in front of any of its occurrences,
/// so it rewrites nothing: the output is the input, and no occurrence is counted.
RewriteRequest make_rewrite_request(ByteView search, ByteView replacement);

struct RewriteStats {
  std::uint64_t rewritten = 0;
  std::uint64_t left = 0;
  /// Offset of the first left occurrence; meaningful when `left > 0`.
  std::uint64_t first_left_offset = 0;
};

/// Rule 5: the string whose count field starts at `count_offset` would need `needed_count`.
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
};

/// Rewrites a whole input held in memory. `input` is not changed. O(input) time.
RewriteResult rewrite_prefixed_strings(ByteView input, const RewriteRequest& request);

/// Where `rewrite_stream` takes its input from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `space.size()` bytes; returns how many (0 at the end of the input), or none on
  /// a failure, which the source keeps for its caller.
  virtual std::optional<std::size_t> read_some(std::span<std::uint8_t> space) = 0;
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
  bool complete() const { return !overflow && !source_failed && !sink_failed; }
};

/// The window used by `rewrite_stream` unless told otherwise.
inline constexpr std::size_t default_window_size = std::size_t{1} << 20;

/// Rewrites everything `source` delivers into `sink`, holding at most about `window_size` +
/// search length + 64 KiB of input at a time, whatever the input's size. Gives the same bytes
/// and stats as `rewrite_prefixed_strings` on the whole input, however the source splits its
/// reads. Stops at the first failure or overflow; the sink has then received a prefix of the
/// output only.
StreamOutcome rewrite_stream(ByteSource& source, ByteSink& sink, const RewriteRequest& request,
                             std::size_t window_size = default_window_size);

}  // namespace prefixed_replace
