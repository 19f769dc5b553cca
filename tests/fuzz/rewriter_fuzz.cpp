// Fuzz target: the rewriter, in memory and streamed through small windows and reads, against
// the naive model in the test tree. The input is split into a search text, a replacement and the
// data to rewrite:
//   byte 0: search length (1..8), byte 1: replacement length (0..15), byte 2: read sizes,
//   then the search bytes, the replacement bytes, and the data.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../unit/naive_rewriter.hpp"
#include "rewriter/rewriter.hpp"

namespace {

using prefixed_replace::testing::Bytes;

class ChunkedSource final : public prefixed_replace::ByteSource {
 public:
  ChunkedSource(const Bytes& data, std::size_t step) : data_(data), step_(step) {}
  std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override {
    const std::size_t n = std::min({step_, space.size(), data_.size() - at_});
    if (n > 0) std::memcpy(space.data(), data_.data() + at_, n);
    at_ += n;
    step_ = step_ * 3 % 61 + 1;  // vary the cuts
    return n;
  }

 private:
  const Bytes& data_;
  std::size_t step_;
  std::size_t at_ = 0;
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
            std::equal(bytes.begin(), bytes.end(), input_.begin() + static_cast<std::ptrdiff_t>(input_offset)));
    return write(bytes);
  }
  Bytes out;

 private:
  const Bytes& input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t search_size = data[0] % 8 + 1;
  const std::size_t replacement_size = data[1] % 16;
  const std::size_t step = data[2] % 64 + 1;
  if (size < 3 + search_size + replacement_size) return 0;
  const Bytes search(data + 3, data + 3 + search_size);
  const Bytes replacement(data + 3 + search_size, data + 3 + search_size + replacement_size);
  const Bytes input(data + 3 + search_size + replacement_size, data + size);

  const auto request = prefixed_replace::make_rewrite_request(prefixed_replace::ByteView(search),
                                                              prefixed_replace::ByteView(replacement));
  const auto naive = prefixed_replace::testing::naive_rewrite(input, search, replacement);
  const auto whole = prefixed_replace::rewrite_prefixed_strings(prefixed_replace::ByteView(input), request);
  require(whole.overflow.has_value() == naive.overflow_at.has_value());
  if (naive.overflow_at) {
    require(whole.overflow->count_offset == *naive.overflow_at);
  } else {
    require(Bytes(whole.output.view().begin(), whole.output.view().end()) == naive.output);
    require(whole.stats.rewritten == naive.rewritten && whole.stats.left == naive.left);
    require(naive.left == 0 || whole.stats.first_left_offset == naive.first_left_offset);
  }

  ChunkedSource source(input, step);
  Collect sink(input);
  const auto streamed = prefixed_replace::rewrite_stream(source, sink, request, step);
  require(streamed.overflow.has_value() == naive.overflow_at.has_value());
  if (!naive.overflow_at) {
    require(streamed.complete() && sink.out == naive.output);
    require(streamed.stats.rewritten == naive.rewritten && streamed.stats.left == naive.left);
  }
  return 0;
}
