#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace prefixed_replace {

/// A read-only view of bytes owned by someone else.
using ByteView = std::span<const std::uint8_t>;

/// A growable, contiguous run of bytes with one owner at a time, appended to at its end.
/// It moves but does not copy, so that a whole file's content is never duplicated by accident.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  /// Appends `bytes`; growth is amortised, so n appends cost O(total bytes).
  void append(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void push_back(std::uint8_t byte) { bytes_.push_back(byte); }
  void reserve(std::size_t capacity) { bytes_.reserve(capacity); }
  /// Grows or shrinks to `size`; new bytes are zero.
  void resize(std::size_t size) { bytes_.resize(size); }
  void clear() { bytes_.clear(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  /// The most bytes a buffer could ever hold (whether memory allows it is another question).
  std::size_t max_size() const { return bytes_.max_size(); }
  bool empty() const { return bytes_.empty(); }
  ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  operator ByteView() const { return view(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

/// Views the bytes of a string without copying them.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace prefixed_replace
