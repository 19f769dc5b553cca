#include "rewriter/rewriter.hpp"

#include <algorithm>
#include <cstdint>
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
  const StringCursor::Step step = layout.cursor->step(input, true, sink, nullptr, nullptr);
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
                             std::size_t window_size, std::size_t list_room) {
  // Each buffer: room in front for what a step may keep (the bytes of a possible occurrence
  // that straddles the window's end, its count field, and the text it may begin: a class
  // file's entry, its tag, its length and up to 65,535 bytes), then the space of a read. The
  // bytes kept from one buffer are copied in front of the read into the other, so that a step
  // sees one contiguous stretch and the next read can go on meanwhile. The buffers begin on a
  // page and the room in front is whole pages: a read into a page boundary is copied by the
  // kernel several times faster than one a few bytes off (the bytes kept used to go first).
  constexpr std::size_t page = 4096;
  const auto whole_pages = [](std::size_t size) { return (size + page - 1) / page * page; };
  const std::size_t longest_search =
      std::max(request.searcher.needle_size(), request.class_searcher.needle_size());
  const std::size_t front = whole_pages(longest_search + max_count + 2);
  const std::size_t read_size = std::max<std::size_t>(window_size, 1);
  const std::size_t buffer_size = whole_pages(front + read_size);
  const auto memory = uninitialized_bytes(2 * buffer_size + page);
  std::uint8_t* const first =
      memory.get() + (page - reinterpret_cast<std::uintptr_t>(memory.get()) % page) % page;
  std::uint8_t* const buffers[2] = {first, first + buffer_size};
  StreamOutcome outcome;

  // The whole of the first buffer serves the first reading, which may have to hold a class
  // file's longest stretch at once.
  InputReader reader(source, buffers[0], front + read_size);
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
  std::uint8_t* stretch = buffers[0];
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

  // A list of occurrences with each buffer, for the read into it (occurrence_list.hpp): made
  // once here, so that the source's thread never allocates, and only where a read follows that
  // the source may follow up (not in a small file). An eighth of the window holds a dense
  // input's occurrences several times over.
  StringCursor& cursor = *layout.cursor;
  const bool listing = cursor.takes_listed() && !at_end && source.may_run_follow_ups() &&
                       read_size <= std::uint32_t{0xFFFFFFFF};
  const std::size_t room =
      listing ? std::max<std::size_t>(list_room != 0 ? list_room : read_size / 8, 1) : 0;
  const std::unique_ptr<std::uint32_t[]> list_memory(listing ? new std::uint32_t[2 * room]
                                                             : nullptr);
  OccurrencesAhead lists[2] = {{request.searcher, list_memory.get(), room},
                               {request.searcher, list_memory.get() + room, room}};
  std::optional<ListedOccurrences> listed;

  // The read in flight writes into the other buffer: it is finished before the buffers go,
  // however this returns (a sink may run out of memory and throw).
  struct InFlight {
    ByteSource& source;
    bool started = false;
    ~InFlight() {
      if (started) (void)source.finish_read();
    }
  } in_flight{source};

  std::size_t current = 0;
  for (;;) {
    std::uint8_t* const next = buffers[1 - current];
    OccurrencesAhead* const follow_up = listing ? &lists[1 - current] : nullptr;
    if (!at_end) {
      if (follow_up != nullptr) follow_up->clear();
      source.start_read({next + front, read_size}, follow_up);
      in_flight.started = true;
    }
    const std::uint64_t base = cursor.kept_from();
    const StringCursor::Step step = cursor.step({stretch, filled}, at_end, sink, stretch,
                                                listed ? &*listed : nullptr);
    if (step.sink_failed || step.overflow || step.input_changed) {
      outcome.sink_failed = step.sink_failed;
      outcome.overflow = step.overflow;
      outcome.input_changed = step.input_changed;
      break;
    }
    if (at_end) break;
    const auto dropped = static_cast<std::size_t>(cursor.kept_from() - base);
    const std::size_t kept = filled - dropped;  // at most `front`: see StringCursor::step
    std::memcpy(next + front - kept, stretch + dropped, kept);
    in_flight.started = false;
    const std::optional<std::size_t> got = source.finish_read();
    if (!got) {
      outcome.source_failed = true;
      break;
    }
    at_end = *got == 0;
    stretch = next + front - kept;
    filled = kept + *got;
    listed.reset();
    if (follow_up != nullptr) listed = follow_up->listed(kept, *got);
    current = 1 - current;
  }
  outcome.stats = stats_of(layout);
  return outcome;
}

}  // namespace prefixed_replace
