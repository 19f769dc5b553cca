#include "replacement_sink.hpp"

#include <algorithm>

#include "base/copy_bytes.hpp"
#include "base/uninitialized_bytes.hpp"

namespace prefixed_replace {
namespace {

// The buffer grows from the first size to the largest while a file keeps filling it: a
// small file needs no more, and a 1 MiB buffer for every one of many small files costs the
// heap a trim and a growth a file; a large file is best written as the rewriter's window,
// 1 MiB a call, as each write call costs the file system more than its bytes (64 KiB writes
// took a dense file's rewrite a fifth longer).
constexpr std::size_t first_capacity = 64 * 1024;
constexpr std::size_t largest_capacity = 1024 * 1024;
// Shorter unchanged runs are cheaper written with their neighbours than patched around.
constexpr std::size_t kept_copy = 4096;
// From a block on, an unchanged run costs less as one more vector of a gathered write than
// copied into the buffer. Shorter vectors cost the system more than the copy saves: a file
// written as 512-byte runs between 7-byte pieces took 30-40% more CPU time gathered than
// copied, as 2 KiB runs about the same, as 8 and 32 KiB runs 5-13% less.
constexpr std::size_t gathered_as_is = 4096;
// A stretch of new bytes this long (a window's worth of output, patched where it changed) is
// written from where it lies: a write this large costs the system little more a byte than
// one of the whole buffer, and the copy would cost more than that.
constexpr std::size_t written_as_is = 256 * 1024;
// A stretch that is copied fits the buffer once it has been made room for.
static_assert(written_as_is <= 4 * first_capacity && written_as_is <= largest_capacity);
// Vectors held at most before they are written (the system's limit on one call).
constexpr std::size_t most_held = 1024;

}  // namespace

ReplacementSink::ReplacementSink(FileReplacement& out)
    : out_(out), capacity_(first_capacity), buffer_(uninitialized_bytes(first_capacity)) {
  held_.reserve(most_held);
}

bool ReplacementSink::put(std::span<const OutputPiece> pieces) {
  // Asked once a call, and again only after a copy, the one call that can end it.
  copies_are_free_ = out_.copies_are_free();
  for (std::size_t i = 0; i < pieces.size();) {
    if (copies_are_free_) {
      if (!take_one(pieces[i++])) return false;
      continue;
    }
    const std::uint8_t* const start = pieces[i].bytes.data();
    std::size_t size = pieces[i].bytes.size();
    bool unchanged = pieces[i].unchanged();
    for (++i; i < pieces.size() && pieces[i].bytes.data() == start + size; ++i) {
      size += pieces[i].bytes.size();
      unchanged = unchanged && pieces[i].unchanged();
    }
    if (!take({start, size}, unchanged)) return false;
  }
  // The runs held are views of the window, which moves once this returns.
  return held_.empty() || flush();
}

bool ReplacementSink::write(ByteView bytes) {
  const OutputPiece piece{bytes, OutputPiece::new_bytes};
  return put({&piece, 1});
}

bool ReplacementSink::copy(ByteView bytes, std::uint64_t input_offset) {
  const OutputPiece piece{bytes, input_offset};
  return put({&piece, 1});
}

bool ReplacementSink::flush() {
  hold_buffered();
  if (held_.empty()) return true;
  Result<void> written = held_.size() == 1 ? out_.write(held_[0]) : out_.write_gathered(held_);
  held_.clear();
  used_ = 0;
  held_to_ = 0;
  return succeeded(written);
}

// Over a clone: a copy kept in place costs nothing; a short one amid new bytes is cheaper
// gathered with them into one write than patched around.
bool ReplacementSink::take_one(const OutputPiece& piece) {
  if (piece.unchanged() && !piece.bytes.empty() &&
      ((used_ == 0 && held_.empty()) || piece.bytes.size() >= kept_copy)) {
    const bool copied = flush() && succeeded(out_.copy(piece.bytes, piece.input_offset));
    copies_are_free_ = out_.copies_are_free();
    return copied;
  }
  return take(piece.bytes, piece.unchanged());
}

bool ReplacementSink::take(ByteView bytes, bool unchanged) {
  if (bytes.empty()) return true;  // an empty replacement has no bytes to copy
  if ((unchanged && bytes.size() >= gathered_as_is) || bytes.size() >= written_as_is) {
    if (held_.size() + 2 > most_held && !flush()) return false;
    hold_buffered();
    held_.push_back(bytes);
    return true;
  }
  if (used_ + bytes.size() > capacity_ && !make_room()) return false;
  copy_bytes(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return true;
}

// Writes the full buffer, and replaces it by a larger one while it is not the largest (once
// written, nothing refers to it).
bool ReplacementSink::make_room() {
  if (!flush()) return false;
  if (capacity_ < largest_capacity) {
    capacity_ = std::min(4 * capacity_, largest_capacity);
    buffer_ = uninitialized_bytes(capacity_);
  }
  return true;
}

// The bytes buffered since the last vector become a vector of their own, so that what
// follows keeps its place after them.
void ReplacementSink::hold_buffered() {
  if (used_ == held_to_) return;
  held_.push_back({buffer_.get() + held_to_, used_ - held_to_});
  held_to_ = used_;
}

bool ReplacementSink::succeeded(const Result<void>& done) {
  if (!done.ok()) error = done.error();
  return done.ok();
}

}  // namespace prefixed_replace
