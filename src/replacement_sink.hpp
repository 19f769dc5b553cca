#pragma once

// The rewriter's output (a sink for `rewrite_stream`) written into a file's replacement in
// large writes, so that a window of output costs the file system a call or two, however many
// pieces the rewriter made of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/result.hpp"
#include "platform/file_system.hpp"
#include "rewriter/rewriter.hpp"

namespace prefixed_replace {

/// Gathers the rewriter's pieces into large writes. Pieces that lie one after another in memory
/// (the rewriter puts short runs and new bytes side by side) are taken as one stretch. Short
/// stretches and new bytes are copied into a buffer; long unchanged runs are not: they are
/// written from where they lie in the rewriter's window, in one gathered write with the
/// buffered bytes around them, before the call that named them returns. Where a copy costs the
/// replacement nothing (it lies over a clone of the file), unchanged runs of a block or more go
/// as copies, each on its own.
class ReplacementSink final : public ByteSink {
 public:
  explicit ReplacementSink(FileReplacement& out);

  bool put(std::span<const OutputPiece> pieces) override;
  bool write(ByteView bytes) override;
  bool copy(ByteView bytes, std::uint64_t input_offset) override;

  /// Writes everything held, buffered or not. Call once the rewriter is done.
  bool flush();

  /// The failure of the write that made a call return false.
  std::optional<SystemError> error;

 private:
  bool take_one(const OutputPiece& piece);
  bool take(ByteView bytes, bool unchanged);
  bool make_room();
  void hold_buffered();
  bool succeeded(const Result<void>& done);

  FileReplacement& out_;
  bool copies_are_free_ = false;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;     // bytes in the buffer
  std::size_t held_to_ = 0;  // the buffer's bytes before this are among `held_`
  std::vector<ByteView> held_;
};

}  // namespace prefixed_replace
