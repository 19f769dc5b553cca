// The data-file answer to where strings are: the two bytes in front of an occurrence are the
// count of the string it begins (rules 1 to 5 of rewriter.hpp).

#include <algorithm>
#include <iterator>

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
      : request_(request), batch_(request.replacement) {}

  std::uint64_t kept_from() const override { return state_.copied_to; }
  const RewriteStats& stats() const override { return state_.stats; }

  // `window` holds the input from kept_from() on; `at_end` when nothing follows it.
  // `patchable` is the window's own bytes when the step may change them: a replacement as long
  // as the search text is then written over each occurrence in place.
  Step step(ByteView window, bool at_end, ByteSink& sink, std::uint8_t* patchable) override {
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

}  // namespace

std::unique_ptr<StringCursor> make_data_file_cursor(const RewriteRequest& request) {
  return std::make_unique<RuleCursor>(request);
}

}  // namespace prefixed_replace
