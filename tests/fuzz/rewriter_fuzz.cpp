// Fuzz target: the rewriter, in memory and streamed through small windows and reads, against
// the naive models in the test tree. The input is split into a search text, a replacement and
// the data to rewrite:
//   byte 0: search length (1..8), byte 1: replacement length (0..15), byte 2: read sizes (low
//   six bits), whether a data file's list of occurrences a read holds one only (bit 6) and, in
//   its high bit, whether the data are a recipe for a class file rather than the file itself;
//   then the search bytes, the replacement bytes, and the data.
// A data file is streamed twice: with each read's search run by the source as the read's
// follow-up, and without.
// A file that begins with the class-file magic (made from a recipe, or given as it is) goes to
// the class-file model, any other to the data-file model.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../unit/naive_class_file.hpp"
#include "../unit/naive_rewriter.hpp"
#include "../unit/random_class_file.hpp"
#include "rewriter/rewriter.hpp"

namespace {

using prefixed_replace::testing::Bytes;

class ChunkedSource final : public prefixed_replace::ByteSource {
 public:
  ChunkedSource(const Bytes& data, std::size_t step, bool follows_up = false)
      : data_(data), step_(step), first_step_(step), follows_up_(follows_up) {}
  void start_read(std::span<std::uint8_t> space, prefixed_replace::ReadFollowUp* follow_up) override {
    space_ = space;
    follow_up_ = follows_up_ ? follow_up : nullptr;
  }
  std::optional<std::size_t> finish_read() override {
    const std::optional<std::size_t> got = read_some(space_);
    if (follow_up_ != nullptr) follow_up_->after_read({space_.data(), *got});
    return got;
  }
  bool may_run_follow_ups() const override { return follows_up_; }
  std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override {
    const std::size_t n = std::min({step_, space.size(), data_.size() - at_});
    if (n > 0) std::memcpy(space.data(), data_.data() + at_, n);
    at_ += n;
    step_ = step_ * 3 % 61 + 1;  // vary the cuts
    return n;
  }
  bool start_over() override {
    at_ = 0;
    step_ = first_step_;
    return true;
  }

 private:
  const Bytes& data_;
  std::size_t step_;
  std::size_t first_step_;
  bool follows_up_;
  std::size_t at_ = 0;
  std::span<std::uint8_t> space_;
  prefixed_replace::ReadFollowUp* follow_up_ = nullptr;
};

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Collects the output; a copy must be the input's own bytes at the offset it names.
class Collect final : public prefixed_replace::ByteSink {
 public:
  explicit Collect(const Bytes& input) : input_(input) {}
  bool write(prefixed_replace::ByteView bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool copy(prefixed_replace::ByteView bytes, std::uint64_t input_offset) override {
    require(input_offset + bytes.size() <= input_.size() &&
            std::equal(bytes.begin(), bytes.end(),
                       input_.begin() + static_cast<std::ptrdiff_t>(input_offset)));
    return write(bytes);
  }
  Bytes out;

 private:
  const Bytes& input_;
};

// Choices taken from the fuzzer's bytes, then zeros.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t operator()(std::uint32_t n) {
    std::uint32_t value = next();
    if (n > 256) value = value << 8 | next();
    return value % n;
  }

 private:
  std::uint32_t next() { return at_ < size_ ? data_[at_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void check_data_file(const Bytes& input, const Bytes& search, const Bytes& replacement,
                     const prefixed_replace::RewriteRequest& request, std::size_t step,
                     std::size_t list_room) {
  const auto naive = prefixed_replace::testing::naive_rewrite(input, search, replacement);
  const auto whole =
      prefixed_replace::rewrite_prefixed_strings(prefixed_replace::ByteView(input), request);
  require(!whole.input_kept);
  require(whole.overflow.has_value() == naive.overflow_at.has_value());
  if (naive.overflow_at) {
    require(whole.overflow->count_offset == *naive.overflow_at);
  } else {
    require(Bytes(whole.output.view().begin(), whole.output.view().end()) == naive.output);
    require(whole.stats.rewritten == naive.rewritten && whole.stats.left == naive.left);
    require(naive.left == 0 || whole.stats.first_left_offset == naive.first_left_offset);
  }

  for (const bool follows_up : {false, true}) {
    ChunkedSource source(input, step, follows_up);
    Collect sink(input);
    const auto streamed = prefixed_replace::rewrite_stream(source, sink, request, step, list_room);
    require(streamed.overflow.has_value() == naive.overflow_at.has_value());
    if (!naive.overflow_at) {
      require(streamed.complete() && sink.out == naive.output);
      require(streamed.stats.rewritten == naive.rewritten && streamed.stats.left == naive.left);
      require(naive.left == 0 || streamed.stats.first_left_offset == naive.first_left_offset);
    }
  }
}

void check_class_file(const Bytes& input, const prefixed_replace::testing::NaiveClassResult& naive,
                      const prefixed_replace::RewriteRequest& request, std::size_t step) {
  using Kind = prefixed_replace::testing::NaiveClassResult::Kind;
  const auto whole =
      prefixed_replace::rewrite_prefixed_strings(prefixed_replace::ByteView(input), request);
  ChunkedSource source(input, step);
  Collect sink(input);
  const auto streamed = prefixed_replace::rewrite_stream(source, sink, request, step);
  if (naive.kind == Kind::damaged) {
    require(whole.input_kept && whole.output.empty());
    require(whole.stats.format == prefixed_replace::InputFormat::damaged_class_file);
    require(streamed.complete() && streamed.input_kept && sink.out.empty());
    require(streamed.stats.damage_offset == whole.stats.damage_offset);
    return;
  }
  require(!whole.input_kept && whole.stats.format == prefixed_replace::InputFormat::class_file);
  require(whole.overflow.has_value() == naive.overflow_at.has_value());
  require(streamed.overflow.has_value() == naive.overflow_at.has_value());
  if (naive.overflow_at) {
    require(whole.overflow->count_offset == *naive.overflow_at &&
            streamed.overflow->count_offset == *naive.overflow_at);
    return;
  }
  require(Bytes(whole.output.view().begin(), whole.output.view().end()) == naive.output);
  require(whole.stats.rewritten == naive.rewritten && whole.stats.left == naive.left);
  require(whole.stats.left_in_structure_names == naive.left_in_structure_names);
  require(naive.left == 0 || whole.stats.first_left_offset == naive.first_left_offset);
  require(streamed.complete() && sink.out == naive.output);
  require(streamed.stats.rewritten == naive.rewritten && streamed.stats.left == naive.left);
  require(streamed.stats.left_in_structure_names == naive.left_in_structure_names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t search_size = data[0] % 8 + 1;
  const std::size_t replacement_size = data[1] % 16;
  const std::size_t step = (data[2] & 0x3F) + 1;
  const std::size_t list_room = (data[2] & 0x40) != 0 ? 1 : 0;
  const bool recipe = (data[2] & 0x80) != 0;
  if (size < 3 + search_size + replacement_size) return 0;
  const Bytes search(data + 3, data + 3 + search_size);
  const Bytes replacement(data + 3 + search_size, data + 3 + search_size + replacement_size);
  const std::uint8_t* const rest = data + 3 + search_size + replacement_size;
  const std::size_t rest_size = size - 3 - search_size - replacement_size;
  Bytes input(rest, rest + rest_size);
  if (recipe) {
    Choices pick(rest, rest_size);
    input = prefixed_replace::testing::random_class(pick);
    prefixed_replace::testing::random_fault(pick, input);
  }

  const auto request = prefixed_replace::make_rewrite_request(
      prefixed_replace::ByteView(search), prefixed_replace::ByteView(replacement));
  const auto naive_class =
      prefixed_replace::testing::naive_class_rewrite(input, search, replacement);
  if (naive_class.kind == prefixed_replace::testing::NaiveClassResult::Kind::not_a_class) {
    check_data_file(input, search, replacement, request, step, list_room);
  } else {
    check_class_file(input, naive_class, request, step);
  }
  return 0;
}
