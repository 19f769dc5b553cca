#include "rewriter/rewriter.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/uninitialized_bytes.hpp"
#include "rewriter/big_endian.hpp"

namespace prefixed_replace {
namespace {

// The rules applied to a window of the input. All offsets are absolute (from the start of the
// input). Each `step` takes the buffered bytes from `kept_from()` on; it passes every byte that
// can no longer change to the sink and returns, so that the caller may drop those bytes and
// append more. Rule 4 needs to know whether p + c lies within the input: until the input's end
// is known, an occurrence is decided only once max_count bytes after it are buffered.
class Core {
 public:
  explicit Core(const RewriteRequest& request) : request_(request) {}

  struct Step {
    bool sink_failed = false;
    std::optional<CountOverflow> overflow;
  };

  std::uint64_t kept_from() const { return copied_to_; }
  const RewriteStats& stats() const { return stats_; }

  // `window` holds the input from kept_from() on; `at_end` when nothing follows it.
  Step step(ByteView window, bool at_end, ByteSink& sink) {
    const std::uint64_t base = copied_to_;
    const std::uint64_t end = base + window.size();
    const std::size_t m = request_.searcher.needle_size();
    const auto at = [&](std::uint64_t offset) { return window.data() + (offset - base); };
    const auto emit_to = [&](std::uint64_t offset) {
      if (offset <= copied_to_) return true;
      const bool ok = sink.copy({at(copied_to_), static_cast<std::size_t>(offset - copied_to_)}, copied_to_);
      copied_to_ = offset;
      return ok;
    };

    if (m == 0) return {!emit_to(end), {}};
    for (;;) {
      const ByteView rest{at(search_from_), static_cast<std::size_t>(end - search_from_)};
      const std::optional<std::size_t> found = request_.searcher.find(rest);
      if (!found) {
        if (at_end) return {!emit_to(end), {}};
        // An occurrence found later starts at `next` or after, so its count field at next - 2
        // or after; every byte before that is final.
        const std::uint64_t next = std::max<std::uint64_t>(search_from_, end >= m ? end - m + 1 : 0);
        search_from_ = next;
        return {!emit_to(std::max<std::uint64_t>(copied_to_, next >= 2 ? next - 2 : 0)), {}};
      }

      const std::uint64_t p = search_from_ + *found;
      const bool count_available = p >= occurrence_end_ + 2 && p - 2 >= text_end_;  // rules 1, 2
      const std::uint32_t count = count_available ? read_u16_be(at(p - 2)) : 0;
      bool rewrite = count_available && count >= m;  // rule 3
      if (rewrite && p + count > end) {
        if (!at_end) {
          // Rule 4 cannot be decided yet: come back to this occurrence with more input.
          search_from_ = p;
          return {!emit_to(p - 2), {}};
        }
        rewrite = false;
      }

      if (!rewrite) {
        if (stats_.left == 0) stats_.first_left_offset = p;
        ++stats_.left;
      } else {
        const std::int64_t needed = static_cast<std::int64_t>(count) + request_.length_delta;
        if (needed > static_cast<std::int64_t>(max_count)) {  // rule 5
          return {false, CountOverflow{p - 2, count, needed}};
        }
        std::uint8_t corrected[2];
        write_u16_be(corrected, static_cast<std::uint16_t>(needed));
        if (!emit_to(p - 2) || !sink.write({corrected, 2}) || !sink.write(request_.replacement)) {
          return {true, {}};
        }
        copied_to_ = p + m;
        text_end_ = p + count;
        ++stats_.rewritten;
      }
      occurrence_end_ = p + m;
      search_from_ = p + m;
    }
  }

 private:
  const RewriteRequest& request_;
  std::uint64_t search_from_ = 0;    // where the next search starts
  std::uint64_t copied_to_ = 0;      // input before this has been passed to the sink
  std::uint64_t occurrence_end_ = 0; // end of the previous occurrence, rewritten or left
  std::uint64_t text_end_ = 0;       // end of the text of the string rewritten last
  RewriteStats stats_;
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
  Core core(request);
  const Core::Step step = core.step(input, true, sink);
  result.stats = core.stats();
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
  Core core(request);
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
    const std::uint64_t base = core.kept_from();
    const Core::Step step = core.step({buffer.get(), filled}, at_end, sink);
    if (step.sink_failed || step.overflow) {
      outcome.sink_failed = step.sink_failed;
      outcome.overflow = step.overflow;
      break;
    }
    if (at_end) break;
    const auto dropped = static_cast<std::size_t>(core.kept_from() - base);
    std::memmove(buffer.get(), buffer.get() + dropped, filled - dropped);
    filled -= dropped;
  }
  outcome.stats = core.stats();
  return outcome;
}

}  // namespace prefixed_replace
