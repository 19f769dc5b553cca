#include "rewriter/rewriter.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "base/copy_bytes.hpp"
#include "base/uninitialized_bytes.hpp"
#include "rewriter/big_endian.hpp"

namespace prefixed_replace {
namespace {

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
        scratch_(uninitialized_bytes(scratch_size)) {}

  // Where the next pieces go. A step keeps it in a local while it runs, so that the compiler
  // keeps it in registers: a byte stored into the scratch area could be any member, as far as
  // the compiler knows, and every member would be read again after each.
  class Writer {
   public:
    // Room for one more rewritten string and the run before it, and one run more after it.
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
    // What one more rewritten string and the runs around it may take of the scratch area
    // (each run up to 64 bytes, whatever its length).
    const std::size_t most_bytes = 2 * std::max<std::size_t>(copied_run, 64) + 2 +
                                   (inline_replacement ? replacement_.size() : 0);
    Writer writer;
    writer.open_at_ = nullptr;
    writer.open_size_ = 0;
    writer.open_offset_ = OutputPiece::new_bytes;
    writer.next_piece_ = pieces_.get();
    writer.last_piece_ = pieces_.get() + (max_pieces - 4);
    writer.next_byte_ = scratch_.get();
    writer.last_byte_ = scratch_.get() + (scratch_size - most_bytes);
    writer.replacement_ = replacement_;
    writer.inline_ = inline_replacement;
    writer.patched_ = patched;
    return writer;
  }

  // Hands over what `writer` has put into the batch; the writer starts again at its start.
  bool flush(Writer& writer, ByteSink& sink) {
    writer.close();
    const auto used = static_cast<std::size_t>(writer.next_piece_ - pieces_.get());
    writer.next_piece_ = pieces_.get();
    writer.next_byte_ = scratch_.get();
    return used == 0 || sink.put({pieces_.get(), used});
  }

 private:
  static constexpr std::size_t max_pieces = 1024;
  static constexpr std::size_t scratch_size = 16 * 1024;
  // Runs shorter than this are copied into the scratch area; longer ones stay pieces of their
  // own, with their input offset.
  static constexpr std::size_t copied_run = 256;
  // When patching, nothing is copied, and runs shorter than a block join the new bytes around
  // them: a sink over a clone writes so short a run with its neighbours rather than patch
  // around it, and a window where the search text is common goes to the sink in a few pieces.
  static constexpr std::size_t joined_run = 4096;
  // A longer replacement goes as a piece of its own, a view of the request's bytes.
  static constexpr std::size_t longest_inline_replacement = 64;

  ByteView replacement_;
  std::unique_ptr<OutputPiece[]> pieces_;
  std::unique_ptr<std::uint8_t[]> scratch_;
};

// The rules applied to a window of the input, one occurrence after another. All offsets are
// absolute (from the start of the input). Each `step` takes the buffered bytes from
// `kept_from()` on; it passes every byte that can no longer change to the sink and returns, so
// that the caller may drop those bytes and append more. Rule 4 needs to know whether p + c lies
// within the input: until the input's end is known, an occurrence is decided only once
// max_count bytes after it are buffered.
class RuleCursor {
 public:
  explicit RuleCursor(const RewriteRequest& request)
      : request_(request), batch_(request.replacement) {}

  struct Step {
    bool sink_failed = false;
    std::optional<CountOverflow> overflow;
  };

  std::uint64_t kept_from() const { return state_.copied_to; }
  const RewriteStats& stats() const { return state_.stats; }

  // `window` holds the input from kept_from() on; `at_end` when nothing follows it.
  // `patchable` is the window's own bytes when the step may change them: a replacement as long
  // as the search text is then written over each occurrence in place.
  Step step(ByteView window, bool at_end, ByteSink& sink, std::uint8_t* patchable = nullptr) {
    // In locals while the step runs, for the reason the batch's writer is; stored back on
    // every return.
    State s = state_;
    OutputBatch::Writer out =
        batch_.writer(request_.length_delta == 0 ? patchable : nullptr);
    const std::uint64_t base = s.copied_to;
    const std::uint64_t end = base + window.size();
    const std::size_t m = request_.searcher.needle_size();
    const auto at = [&](std::uint64_t offset) { return window.data() + (offset - base); };
    const auto copy_to = [&](std::uint64_t offset) {
      if (offset <= s.copied_to) return;
      out.copy({at(s.copied_to), static_cast<std::size_t>(offset - s.copied_to)}, s.copied_to,
               static_cast<std::size_t>(end - s.copied_to));
      s.copied_to = offset;
    };
    // Every return hands the batch over: its runs are views of this window.
    const auto finish = [&](std::optional<CountOverflow> overflow = std::nullopt) {
      state_ = s;
      return Step{!batch_.flush(out, sink), overflow};
    };

    if (m == 0) {
      copy_to(end);
      return finish();
    }
    // Occurrences come from the pass many at a time. They do not overlap, each past the end of
    // the one before, which is where the search goes on after any occurrence.
    Searcher::Scan scan = request_.searcher.scan(window);
    std::size_t found[64];
    std::size_t taken = 0;
    std::size_t found_count = 0;
    bool more = true;
    for (;;) {
      if (taken == found_count && more) {
        found_count = scan.find_all_from(static_cast<std::size_t>(s.search_from - base), found);
        taken = 0;
        more = found_count == std::size(found);
      }
      if (taken == found_count) {
        if (at_end) {
          copy_to(end);
          return finish();
        }
        // An occurrence found later starts at `next` or after, so its count field at next - 2
        // or after; every byte before that is final.
        const std::uint64_t next =
            std::max<std::uint64_t>(s.search_from, end >= m ? end - m + 1 : 0);
        s.search_from = next;
        copy_to(next >= 2 ? next - 2 : 0);
        return finish();
      }

      const std::uint64_t p = base + found[taken++];
      const bool count_available = p >= s.occurrence_end + 2 && p - 2 >= s.text_end;  // rules 1, 2
      const std::uint32_t count = count_available ? read_u16_be(at(p - 2)) : 0;
      bool rewrite = count_available && count >= m;  // rule 3
      if (rewrite && p + count > end) {
        if (!at_end) {
          // Rule 4 cannot be decided yet: come back to this occurrence with more input.
          s.search_from = p;
          copy_to(p - 2);
          return finish();
        }
        rewrite = false;
      }

      if (!rewrite) {
        if (s.stats.left == 0) s.stats.first_left_offset = p;
        ++s.stats.left;
      } else {
        const std::int64_t needed = static_cast<std::int64_t>(count) + request_.length_delta;
        if (needed > static_cast<std::int64_t>(max_count)) {  // rule 5
          return finish(CountOverflow{p - 2, count, needed});
        }
        if (out.full() && !batch_.flush(out, sink)) {
          state_ = s;
          return {true, {}};
        }
        copy_to(p - 2);
        out.rewritten(static_cast<std::uint16_t>(needed), static_cast<std::size_t>(p - 2 - base));
        s.copied_to = p + m;
        s.text_end = p + count;
        ++s.stats.rewritten;
      }
      s.occurrence_end = p + m;
      s.search_from = p + m;
    }
  }

 private:
  struct State {
    std::uint64_t search_from = 0;     // where the next search starts
    std::uint64_t copied_to = 0;       // input before this has been passed to the batch
    std::uint64_t occurrence_end = 0;  // end of the previous occurrence, rewritten or left
    std::uint64_t text_end = 0;        // end of the text of the string rewritten last
    RewriteStats stats;
  };

  const RewriteRequest& request_;
  State state_;
  OutputBatch batch_;
};

class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(ByteBuffer& buffer) : buffer_(buffer) {}
  bool write(ByteView bytes) override {
    buffer_.append(bytes);
    return true;
  }

 private:
  ByteBuffer& buffer_;
};

}  // namespace

RewriteRequest make_rewrite_request(ByteView search, ByteView replacement) {
  RewriteRequest request{ByteBuffer{}, ByteBuffer{},
                         static_cast<std::int64_t>(replacement.size()) -
                             static_cast<std::int64_t>(search.size()),
                         Searcher(search)};
  request.search.append(search);
  request.replacement.append(replacement);
  return request;
}

RewriteResult rewrite_prefixed_strings(ByteView input, const RewriteRequest& request) {
  RewriteResult result;
  if (request.length_delta <= 0) result.output.reserve(input.size());
  BufferSink sink(result.output);
  RuleCursor cursor(request);
  const RuleCursor::Step step = cursor.step(input, true, sink);
  result.stats = cursor.stats();
  result.overflow = step.overflow;
  return result;
}

StreamOutcome rewrite_stream(ByteSource& source, ByteSink& sink, const RewriteRequest& request,
                             std::size_t window_size) {
  // Room for a whole window plus what a step may keep: the bytes of a possible occurrence
  // that straddles the window's end, its count field, and the text it may begin.
  const std::size_t capacity =
      std::max<std::size_t>(window_size, 1) + request.searcher.needle_size() + max_count + 2;
  const auto buffer = uninitialized_bytes(capacity);
  std::size_t filled = 0;
  bool at_end = false;
  RuleCursor cursor(request);
  StreamOutcome outcome;
  while (true) {
    const std::optional<std::size_t> got =
        source.read_some({buffer.get() + filled, capacity - filled});
    if (!got) {
      outcome.source_failed = true;
      break;
    }
    at_end = *got == 0;
    filled += *got;
    const std::uint64_t base = cursor.kept_from();
    const RuleCursor::Step step = cursor.step({buffer.get(), filled}, at_end, sink, buffer.get());
    if (step.sink_failed || step.overflow) {
      outcome.sink_failed = step.sink_failed;
      outcome.overflow = step.overflow;
      break;
    }
    if (at_end) break;
    const auto dropped = static_cast<std::size_t>(cursor.kept_from() - base);
    std::memmove(buffer.get(), buffer.get() + dropped, filled - dropped);
    filled -= dropped;
  }
  outcome.stats = cursor.stats();
  return outcome;
}

}  // namespace prefixed_replace
