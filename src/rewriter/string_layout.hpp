#pragma once

// Where the strings of an input lie: the one question whose answer differs between the formats
// the rewriter knows. Everything around it is shared: the window that slides over the input,
// the searcher, the output pieces and the sink, the stats and the overflow.
//
// An answer is a `StringCursor`: it walks the input window by window, decides which occurrences
// are replaced and which are left, and puts the output into the sink. `choose_layout` picks the
// answer from the input's first bytes. A format whose strings are known only once the input has
// been read to its end (a class file names its attributes after its strings) reads it first,
// through the `InputReader`, and the rewrite then starts again at the first byte.
//
// The answers: a data file (the two bytes in front of an occurrence are its count;
// data_file.cpp) and a Java class file (its constant pool; class_file.cpp). Another format is
// one more answer and one more case in `choose_layout`. Internal to the rewriter.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "rewriter/occurrence_list.hpp"
#include "rewriter/rewriter.hpp"

namespace prefixed_replace {

/// One format's walk over an input, window by window. All offsets are absolute (from the start
/// of the input).
class StringCursor {
 public:
  struct Step {
    bool sink_failed = false;
    std::optional<CountOverflow> overflow;
    /// The input is not what the answer read before the rewrite (it changed meanwhile).
    bool input_changed = false;
  };

  virtual ~StringCursor() = default;

  /// Input before this offset has been passed to the sink and is not needed again.
  virtual std::uint64_t kept_from() const = 0;

  /// Takes `window`, the input from `kept_from()` on (`at_end` when nothing follows it), passes
  /// every byte that can no longer change to the sink and returns, so that the caller may drop
  /// those bytes and append more. `patchable` is the window's own bytes when the step may change
  /// them: a replacement as long as the search text is then written over each occurrence in
  /// place. The bytes a step keeps are at most the search length plus 65,537. `listed`, where
  /// there is one, holds the occurrences of the window's last read (occurrence_list.hpp).
  virtual Step step(ByteView window, bool at_end, ByteSink& sink, std::uint8_t* patchable,
                    const ListedOccurrences* listed) = 0;

  /// Whether `step` takes the occurrences of a read from a list, which its follow-up then
  /// makes. By default it searches the window itself.
  virtual bool takes_listed() const { return false; }

  virtual const RewriteStats& stats() const = 0;
};

/// The input read once from its start, for an answer that must see all of it before it
/// rewrites: over a whole input in memory, or over a source through a buffer.
class InputReader {
 public:
  explicit InputReader(ByteView input);
  /// `buffer` holds `capacity` bytes, at least the longest stretch an answer asks for at once.
  InputReader(ByteSource& source, std::uint8_t* buffer, std::size_t capacity);

  /// Makes the next `n` bytes readable at `next()` (n at most the capacity); false when the
  /// input ends before them, or the source fails (`failed()`).
  bool ensure(std::size_t n);
  const std::uint8_t* next() const { return data_ + begin_; }
  std::size_t available() const { return end_ - begin_; }
  /// Moves past `n` of the available bytes.
  void consume(std::size_t n) {
    begin_ += n;
    offset_ += n;
  }
  /// Moves past `n` bytes, read through; false as for `ensure`.
  bool skip(std::uint64_t n);
  /// The offset of `next()` in the input.
  std::uint64_t offset() const { return offset_; }
  bool failed() const { return failed_; }
  /// Whether the input's end has been read.
  bool at_end() const { return at_end_; }
  /// Over a source: how many bytes of the input the buffer holds from its first byte on, 0 once
  /// the buffer has moved on from it. All of the input when `at_end()`.
  std::size_t held_from_start() const { return buffer_offset_ == 0 ? end_ : 0; }

 private:
  ByteSource* source_ = nullptr;
  std::uint8_t* buffer_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t buffer_offset_ = 0;  // the input offset of the buffer's first byte
  bool at_end_ = false;
  bool failed_ = false;
};

/// The answer for one input.
struct Layout {
  /// None when the input is to stay as it is (a damaged class file).
  std::unique_ptr<StringCursor> cursor;
  /// The reader went past the first bytes: the rewrite starts again at the input's start.
  bool read_whole = false;
  /// What the input was taken for (`format` and what goes with it); the cursor's stats add the
  /// counts.
  RewriteStats verdict;
};

/// Chooses the answer from the input's first bytes, reading it whole where the answer needs to.
/// On a source failure (`reader.failed()`) the layout is not to be used.
Layout choose_layout(InputReader& reader, const RewriteRequest& request);

/// The data-file answer: rules 1 to 5 of rewriter.hpp.
std::unique_ptr<StringCursor> make_data_file_cursor(const RewriteRequest& request);

}  // namespace prefixed_replace
