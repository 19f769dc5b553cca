// The data-file answer to where strings are: the two bytes in front of an occurrence are the
// count of the string it begins (rules 1 to 5 of rewriter.hpp).

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/copy_bytes.hpp"
#include "rewriter/output_batch.hpp"
#include "rewriter/string_layout.hpp"

namespace prefixed_replace {
namespace {

// The rules applied to a window of the input, one occurrence after another. All offsets are
// absolute (from the start of the input). Each `step` takes the buffered bytes from
// `kept_from()` on; it passes every byte that can no longer change to the sink and returns, so
// that the caller may drop those bytes and append more. Rule 4 needs to know whether p + c lies
// within the input: until the input's end is known, an occurrence is decided only once
// max_count bytes after it are buffered.
class RuleCursor final : public StringCursor {
 public:
  explicit RuleCursor(const RewriteRequest& request)
      : request_(request), batch_(request.replacement) {
    const ByteBuffer& replacement = request.replacement;
    std::memset(new_bytes_, 0, sizeof new_bytes_);
    if (!replacement.empty() && replacement.size() + 2 <= sizeof new_bytes_) {
      std::memcpy(new_bytes_ + 2, replacement.data(), replacement.size());
    }
  }

  std::uint64_t kept_from() const override { return state_.copied_to; }
  bool takes_listed() const override { return request_.searcher.needle_size() > 0; }
  const RewriteStats& stats() const override { return state_.stats; }

  // `window` holds the input from kept_from() on; `at_end` when nothing follows it.
  // `patchable` is the window's own bytes when the step may change them: a replacement as long
  // as the search text is then written over each occurrence in place.
  Step step(ByteView window, bool at_end, ByteSink& sink, std::uint8_t* patchable,
            const ListedOccurrences* listed) override {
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
      return Step{!batch_.flush(out, sink), overflow, false};
    };

    if (m == 0) {
      copy_to(end);
      return finish();
    }
    // Occurrences come from the pass many at a time, or from the list of the read where the
    // source made one. They do not overlap, each past the end of the one before, which is
    // where the search goes on after any occurrence.
    OccurrenceFeed scan(request_.searcher, window, listed);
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

      if (!out.full()) {
        const std::size_t plain = take_plain(window, base, found, taken, found_count, s, out);
        if (plain != taken) {
          taken = plain;
          if (out.full() && !batch_.flush(out, sink)) {
            state_ = s;
            return {true, {}, false};
          }
          continue;
        }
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
          return {true, {}, false};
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
  struct State;

  // The fast path of a dense input: rewrites the occurrences found[from..count) (offsets in
  // `window`, which holds the input from `base` on) one after another for as long as each
  // is plain: its count field free (rules 1, 2), its string long enough and inside the window
  // (rules 3, 4), its new count within reach (rule 5), the run before it short enough to go
  // with the new bytes (as `copy` would join it), and room in the batch. Returns the index of
  // the first occurrence it leaves to the general path, which decides it (and every case the
  // fast path does not know) as the rules say. The output is the same bytes as the general
  // path's, as fewer pieces: a run of rewritten strings and the runs between them is one
  // stretch of new bytes, without the bookkeeping of a piece per run and per string.
  std::size_t take_plain(ByteView window, std::uint64_t base, const std::size_t* found,
                         std::size_t from, std::size_t count, State& s, OutputBatch::Writer& out) {
    std::uint8_t* const patched = out.patched();
    if (patched == nullptr && !out.new_bytes_fit_one_store()) return from;
    const std::uint8_t* const data = window.data();
    const std::size_t size = window.size();
    const std::size_t m = request_.searcher.needle_size();
    const std::int64_t delta = request_.length_delta;
    auto copied = static_cast<std::size_t>(s.copied_to - base);  // bytes of the window passed on
    // The first offset whose count field is free of the last occurrence and of the text of the
    // last string rewritten, and lies in the window past what has been passed on.
    const std::uint64_t blocked = std::max(s.occurrence_end, s.text_end) + 2;
    std::size_t free_from = blocked > base ? static_cast<std::size_t>(blocked - base) : 0;
    free_from = std::max(free_from, copied + 2);
    const std::size_t stretch_from = copied;
    std::size_t i = from;
    std::uint32_t last_count = 0;
    if (patched != nullptr) {
      const std::uint8_t* const replacement = request_.replacement.data();
      for (; i < count; ++i) {
        const std::size_t p = found[i];
        if (p < free_from) break;
        const std::uint32_t c = read_u16_be(data + p - 2);
        if (c < m || p + c > size || p - 2 - copied > OutputBatch::longest_joined_run) break;
        copy_bytes(patched + p, replacement, m);
        copied = p + m;
        free_from = p + c + 2;
        last_count = c;
      }
      if (i == from) return from;
      out.stretch(patched + stretch_from, patched + copied);
    } else {
      std::uint8_t* const start = out.scratch_next();
      std::uint8_t* at = start;
      const std::uint8_t* const last = out.scratch_last();
      const std::size_t r = request_.replacement.size();
      for (; i < count; ++i) {
        const std::size_t p = found[i];
        if (p < free_from) break;
        const std::uint32_t c = read_u16_be(data + p - 2);
        const std::int64_t needed = static_cast<std::int64_t>(c) + delta;
        const std::size_t run = p - 2 - copied;
        if (c < m || p + c > size || needed > static_cast<std::int64_t>(max_count) ||
            run > OutputBatch::longest_copied_run || at > last) {
          break;
        }
        // Whole 64 bytes where the window has them, for the reason `copy` gives; the new bytes
        // in one store of the count's placeholder and the replacement, the count then written
        // over its placeholder. The bytes stored past either are overwritten by the next.
        if (run <= 64 && size - copied >= 64) {
          std::memcpy(at, data + copied, 64);
        } else {
          copy_bytes(at, data + copied, run);
        }
        at += run;
        std::memcpy(at, new_bytes_, sizeof new_bytes_);
        write_u16_be(at, static_cast<std::uint16_t>(needed));
        at += 2 + r;
        copied = p + m;
        free_from = p + c + 2;
        last_count = c;
      }
      if (i == from) return from;
      out.stretch(start, at);
    }
    const std::uint64_t last_at = base + found[i - 1];
    s.copied_to = base + copied;
    s.search_from = last_at + m;
    s.occurrence_end = last_at + m;
    s.text_end = last_at + last_count;
    s.stats.rewritten += i - from;
    return i;
  }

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
  // A rewritten string's new bytes as the fast path stores them: a placeholder for the count,
  // then the replacement, where it fits.
  std::uint8_t new_bytes_[OutputBatch::Writer::widest_new_bytes];
};

}  // namespace

std::unique_ptr<StringCursor> make_data_file_cursor(const RewriteRequest& request) {
  return std::make_unique<RuleCursor>(request);
}

}  // namespace prefixed_replace
