#pragma once

// The output of the rewriter's answers on its way to the sink (see string_layout.hpp): what a
// step emits, gathered into few, long pieces. Internal to the rewriter.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/copy_bytes.hpp"
#include "base/uninitialized_bytes.hpp"
#include "rewriter/big_endian.hpp"
#include "rewriter/rewriter.hpp"

namespace prefixed_replace {

// Room for the output of a step on its way to the sink, many pieces a `put`: the unchanged
// runs between occurrences as copies with their input offsets, the new bytes of each rewritten
// string (its count and the replacement) as new bytes. Short runs are copied into a scratch
// area beside the new bytes, and a piece that lies right after the one before it in memory
// joins it, so that a dense stretch of the input reaches the sink as a few long pieces, not as
// two small ones an occurrence. Longer runs stay views of the window, each a piece of its own.
// The batch is always handed over before the step returns, while the window still holds the
// runs.
//
// Where the replacement is as long as the search text and the window may be changed, nothing is
// copied: the replacement is written over the occurrence in the window (its count stays as it
// is), and the window itself, patched, is the output.
class OutputBatch {
 public:
  explicit OutputBatch(ByteView replacement)
      : replacement_(replacement),
        pieces_(std::make_unique<OutputPiece[]>(max_pieces)),
        scratch_(uninitialized_bytes(first_scratch_size)) {}

  // Where the next pieces go. A step keeps it in a local while it runs, so that the compiler
  // keeps it in registers: a byte stored into the scratch area could be any member, as far as
  // the compiler knows, and every member would be read again after each.
  class Writer {
   public:
    // Room for one more rewritten string and the run before it (or one more length, or one more
    // replacement, and the run before it), and one run more after it.
    bool full() const { return next_piece_ > last_piece_ || next_byte_ > last_byte_; }

    // An unchanged run, with `readable` bytes of the window from its start on (the run and
    // whatever follows it).
    void copy(ByteView bytes, std::uint64_t input_offset, std::size_t readable) {
      if (bytes.size() >= (patched_ != nullptr ? joined_run : copied_run)) {
        close();
        *next_piece_++ = {bytes, input_offset};
        return;
      }
      if (patched_ == nullptr) {
        std::uint8_t* const at = next_byte_;
        if (bytes.size() <= 64 && readable >= 64) {
          // A whole 64 bytes, the run and what follows it in the window: the next piece goes
          // over the rest. The runs of a dense file are of every length, and a copy that
          // chose its method by length would mispredict that choice about every other run.
          std::memcpy(at, bytes.data(), 64);
        } else {
          copy_bytes(at, bytes.data(), bytes.size());
        }
        next_byte_ += bytes.size();
        bytes = {at, bytes.size()};
      }
      add(bytes, input_offset);
    }

    // The new bytes of a rewritten string whose count field lies at `count_index` in the
    // window: `count`, then the replacement.
    void rewritten(std::uint16_t count, std::size_t count_index) {
      if (patched_ != nullptr) {
        // As long as the search text: the count is already right.
        std::uint8_t* const count_at = patched_ + count_index;
        copy_bytes(count_at + 2, replacement_.data(), replacement_.size());
        add({count_at, 2 + replacement_.size()});
        return;
      }
      std::uint8_t* const at = next_byte_;
      write_u16_be(at, count);
      std::size_t size = 2;
      if (inline_) {
        copy_bytes(at + 2, replacement_.data(), replacement_.size());
        size += replacement_.size();
      }
      next_byte_ += size;
      add({at, size});
      if (!inline_) {
        close();
        *next_piece_++ = {replacement_, OutputPiece::new_bytes};
      }
    }

    // The two bytes of a string's corrected length, new bytes (where the replacement is as long
    // as the search text the length stays, and is not written).
    void length(std::uint16_t value) {
      std::uint8_t* const at = next_byte_;
      write_u16_be(at, value);
      next_byte_ += 2;
      add({at, 2});
    }

    // The replacement of the occurrence at `index` in the window, the count in front of the
    // string written already (by `length`, or as part of a run).
    void replacement(std::size_t index) {
      if (patched_ != nullptr) {
        std::uint8_t* const at = patched_ + index;
        copy_bytes(at, replacement_.data(), replacement_.size());
        add({at, replacement_.size()});
        return;
      }
      if (inline_) {
        std::uint8_t* const at = next_byte_;
        copy_bytes(at, replacement_.data(), replacement_.size());
        next_byte_ += replacement_.size();
        add({at, replacement_.size()});
        return;
      }
      close();
      *next_piece_++ = {replacement_, OutputPiece::new_bytes};
    }

    // For a step's fast path over a run of plain occurrences, which writes the scratch area
    // itself: where the next byte goes, and the last place from which one more rewritten
    // string and the run before it still fit (with the slack of the wide stores below).
    std::uint8_t* scratch_next() const { return next_byte_; }
    const std::uint8_t* scratch_last() const { return last_byte_; }
    // The window when the replacement goes over each occurrence in it; else none.
    std::uint8_t* patched() const { return patched_; }
    // Whether the fast path may write the count and the replacement as one store of
    // `widest_new_bytes` bytes, the bytes past them to be overwritten by the next piece.
    bool new_bytes_fit_one_store() const { return inline_ && replacement_.size() + 2 <= widest_new_bytes; }
    // The bytes from `start` to `end`, all new bytes or runs joined with them, written by the
    // fast path: in the scratch area up to where `end` moves the next byte, or in the patched
    // window.
    void stretch(std::uint8_t* start, std::uint8_t* end) {
      if (patched_ == nullptr) next_byte_ = end;
      if (end != start) add({start, static_cast<std::size_t>(end - start)});
    }

    static constexpr std::size_t widest_new_bytes = 32;

   private:
    friend class OutputBatch;

    // New bytes, or a short run (with its input offset) that goes with them: they join the open
    // piece when they begin where it ends, which makes it new bytes, else they open the next
    // one. A short run that nothing joins stays a run, which a sink over a clone need not
    // write. The open piece is kept in the writer, not in the batch, until it is closed:
    // growing it in memory would make each occurrence wait for the store of the one before.
    void add(ByteView bytes, std::uint64_t input_offset = OutputPiece::new_bytes) {
      if (open_at_ + open_size_ == bytes.data() && open_size_ != 0) {
        open_size_ += bytes.size();
        open_offset_ = OutputPiece::new_bytes;
        return;
      }
      close();
      open_at_ = bytes.data();
      open_size_ = bytes.size();
      open_offset_ = input_offset;
    }

    // The open piece goes into the batch.
    void close() {
      if (open_size_ != 0) *next_piece_++ = {{open_at_, open_size_}, open_offset_};
      open_size_ = 0;
    }

    const std::uint8_t* open_at_;
    std::size_t open_size_;
    std::uint64_t open_offset_;
    OutputPiece* next_piece_;
    OutputPiece* last_piece_;  // full past this
    std::uint8_t* next_byte_;
    std::uint8_t* last_byte_;  // full past this
    ByteView replacement_;
    bool inline_;
    // The window, when the replacement goes over each occurrence in it; else none.
    std::uint8_t* patched_;
  };

  // A writer at the start of the empty batch; `patched` is the window when it writes the
  // replacement over each occurrence there, else none.
  Writer writer(std::uint8_t* patched) {
    const bool inline_replacement = replacement_.size() <= longest_inline_replacement;
    Writer writer;
    writer.open_at_ = nullptr;
    writer.open_size_ = 0;
    writer.open_offset_ = OutputPiece::new_bytes;
    writer.next_piece_ = pieces_.get();
    writer.last_piece_ = pieces_.get() + (max_pieces - 4);
    writer.next_byte_ = scratch_.get();
    writer.last_byte_ = scratch_.get() + (scratch_size_ - most_bytes());
    writer.replacement_ = replacement_;
    writer.inline_ = inline_replacement;
    writer.patched_ = patched;
    return writer;
  }

  // Hands over what `writer` has put into the batch; the writer starts again at its start.
  // A scratch area that filled is replaced by a larger one while it is not the largest (once
  // handed over, nothing refers to it).
  bool flush(Writer& writer, ByteSink& sink) {
    writer.close();
    const bool filled = writer.next_byte_ > writer.last_byte_;
    const auto used = static_cast<std::size_t>(writer.next_piece_ - pieces_.get());
    const bool handed = used == 0 || sink.put({pieces_.get(), used});
    if (filled && scratch_size_ < largest_scratch_size) {
      scratch_size_ = std::min(4 * scratch_size_, largest_scratch_size);
      scratch_ = uninitialized_bytes(scratch_size_);
    }
    writer.next_piece_ = pieces_.get();
    writer.next_byte_ = scratch_.get();
    writer.last_byte_ = scratch_.get() + (scratch_size_ - most_bytes());
    return handed;
  }

 private:
  static constexpr std::size_t max_pieces = 1024;
  // The scratch area grows from the first size to the largest while an input keeps filling
  // it: a small file needs no more, and a large area for every one of many small files would
  // cost the heap a mapping a file. The largest is large enough that a full area, a dense
  // window's rewritten stretch, is one piece of more than 256 KiB, which a file's sink writes
  // from where it lies instead of copying it into its own buffer first (a 16 KiB area had
  // every byte of a dense rewrite copied twice).
  static constexpr std::size_t first_scratch_size = 16 * 1024;
  static constexpr std::size_t largest_scratch_size = 320 * 1024;
  // Runs shorter than this are copied into the scratch area; longer ones stay pieces of their
  // own, with their input offset.
  static constexpr std::size_t copied_run = 256;
  // When patching, nothing is copied, and runs shorter than a block join the new bytes around
  // them: a sink over a clone writes so short a run with its neighbours rather than patch
  // around it, and a window where the search text is common goes to the sink in a few pieces.
  static constexpr std::size_t joined_run = 4096;
  // A longer replacement goes as a piece of its own, a view of the request's bytes.
  static constexpr std::size_t longest_inline_replacement = 64;

 public:
  // The longest runs the fast path copies into the scratch area, and joins in a patched
  // window, as `copy` would.
  static constexpr std::size_t longest_copied_run = copied_run - 1;
  static constexpr std::size_t longest_joined_run = joined_run - 1;

 private:
  // What one more rewritten string and the runs around it may take of the scratch area (each
  // run up to 64 bytes, whatever its length, and the fast path's wide store of new bytes).
  std::size_t most_bytes() const {
    const bool inline_replacement = replacement_.size() <= longest_inline_replacement;
    return 2 * std::max<std::size_t>(copied_run, 64) + 2 +
           std::max<std::size_t>(inline_replacement ? replacement_.size() : 0,
                                 Writer::widest_new_bytes);
  }

  ByteView replacement_;
  std::unique_ptr<OutputPiece[]> pieces_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratch_size_ = first_scratch_size;
};

}  // namespace prefixed_replace
