#include "rewriter/rewriter.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/uninitialized_bytes.hpp"
#include "rewriter/class_file.hpp"
#include "rewriter/modified_utf8.hpp"
#include "rewriter/string_layout.hpp"

namespace prefixed_replace {
namespace {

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

// The cursor's counts, with what the layout said the input is.
RewriteStats stats_of(const Layout& layout) {
  RewriteStats stats = layout.cursor ? layout.cursor->stats() : RewriteStats{};
  stats.format = layout.verdict.format;
  stats.class_version = layout.verdict.class_version;
  stats.damage_offset = layout.verdict.damage_offset;
  stats.damage = layout.verdict.damage;
  return stats;
}

}  // namespace

InputReader::InputReader(ByteView input)
    : data_(input.data()), capacity_(input.size()), end_(input.size()), at_end_(true) {}

InputReader::InputReader(ByteSource& source, std::uint8_t* buffer, std::size_t capacity)
    : source_(&source), buffer_(buffer), data_(buffer), capacity_(capacity) {}

bool InputReader::ensure(std::size_t n) {
  while (available() < n) {
    if (at_end_ || failed_ || n > capacity_) return false;
    if (capacity_ - begin_ < n) {
      std::memmove(buffer_, buffer_ + begin_, available());
      end_ -= begin_;
      begin_ = 0;
      buffer_offset_ = offset_;
    }
    const std::optional<std::size_t> got = source_->read_some({buffer_ + end_, capacity_ - end_});
    if (!got) {
      failed_ = true;
      return false;
    }
    at_end_ = *got == 0;
    end_ += *got;
  }
  return true;
}

bool InputReader::skip(std::uint64_t n) {
  while (n > 0) {
    if (available() == 0 && !ensure(1)) return false;
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(n, available()));
    consume(taken);
    n -= taken;
  }
  return true;
}

Layout choose_layout(InputReader& reader, const RewriteRequest& request) {
  Layout layout;
  if (reader.ensure(class_file::magic_size) &&
      class_file::has_magic({reader.next(), class_file::magic_size})) {
    layout = class_file::read_layout(reader, request);
  }
  if (!layout.cursor && layout.verdict.format != InputFormat::damaged_class_file) {
    layout.cursor = make_data_file_cursor(request);
  }
  return layout;
}

RewriteRequest make_rewrite_request(ByteView search, ByteView replacement) {
  ByteBuffer class_search = to_modified_utf8(search);
  ByteBuffer class_replacement = to_modified_utf8(replacement);
  RewriteRequest request{
      ByteBuffer{},
      ByteBuffer{},
      static_cast<std::int64_t>(replacement.size()) - static_cast<std::int64_t>(search.size()),
      Searcher(search),
      ByteBuffer{},
      ByteBuffer{},
      static_cast<std::int64_t>(class_replacement.size()) -
          static_cast<std::int64_t>(class_search.size()),
      Searcher(class_search)};
  request.search.append(search);
  request.replacement.append(replacement);
  request.class_search = std::move(class_search);
  request.class_replacement = std::move(class_replacement);
  return request;
}

RewriteResult rewrite_prefixed_strings(ByteView input, const RewriteRequest& request) {
  RewriteResult result;
  InputReader reader(input);
  Layout layout = choose_layout(reader, request);
  if (!layout.cursor) {
    result.stats = stats_of(layout);
    result.input_kept = true;
    return result;
  }
  if (request.length_delta <= 0) result.output.reserve(input.size());
  BufferSink sink(result.output);
  const StringCursor::Step step = layout.cursor->step(input, true, sink, nullptr);
  result.stats = stats_of(layout);
  result.overflow = step.overflow;
  if (step.input_changed) {
    // One view read twice is the same both times; were it not, the file stays as it is.
    result.output.clear();
    result.input_kept = true;
  }
  return result;
}

StreamOutcome rewrite_stream(ByteSource& source, ByteSink& sink, const RewriteRequest& request,
                             std::size_t window_size) {
  // Room for a whole window plus what a step may keep: the bytes of a possible occurrence
  // that straddles the window's end, its count field, and the text it may begin (a class
  // file's entry: its tag, its length and up to 65,535 bytes).
  const std::size_t longest_search =
      std::max(request.searcher.needle_size(), request.class_searcher.needle_size());
  const std::size_t capacity =
      std::max<std::size_t>(window_size, 1) + longest_search + max_count + 2;
  const auto buffer = uninitialized_bytes(capacity);
  StreamOutcome outcome;

  InputReader reader(source, buffer.get(), capacity);
  Layout layout = choose_layout(reader, request);
  if (reader.failed()) {
    outcome.source_failed = true;
    return outcome;
  }
  if (!layout.cursor) {
    outcome.stats = stats_of(layout);
    outcome.input_kept = true;
    return outcome;
  }
  // The buffer holds the start of the input that the choice read, or all of it: the rewrite
  // goes on from there. A class file larger than the buffer is read again from its start.
  std::size_t filled = reader.held_from_start();
  bool at_end = reader.at_end();
  if (layout.read_whole && !(at_end && filled > 0)) {
    if (!source.start_over()) {
      outcome.source_failed = true;
      return outcome;
    }
    filled = 0;
    at_end = false;
  }

  StringCursor& cursor = *layout.cursor;
  while (true) {
    if (!at_end && filled < capacity) {
      const std::optional<std::size_t> got =
          source.read_some({buffer.get() + filled, capacity - filled});
      if (!got) {
        outcome.source_failed = true;
        break;
      }
      at_end = *got == 0;
      filled += *got;
    }
    const std::uint64_t base = cursor.kept_from();
    const StringCursor::Step step = cursor.step({buffer.get(), filled}, at_end, sink, buffer.get());
    if (step.sink_failed || step.overflow || step.input_changed) {
      outcome.sink_failed = step.sink_failed;
      outcome.overflow = step.overflow;
      outcome.input_changed = step.input_changed;
      break;
    }
    if (at_end) break;
    const auto dropped = static_cast<std::size_t>(cursor.kept_from() - base);
    std::memmove(buffer.get(), buffer.get() + dropped, filled - dropped);
    filled -= dropped;
  }
  outcome.stats = stats_of(layout);
  return outcome;
}

}  // namespace prefixed_replace
