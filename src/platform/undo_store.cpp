#include "platform/undo_store.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/write_back_failure.hpp"

namespace prefixed_replace {
namespace {

class TemporaryFileUndo final : public UndoStore {
 public:
  TemporaryFileUndo(FilePrimitives& primitives, std::unique_ptr<TemporaryFile> file)
      : primitives_(primitives), file_(std::move(file)) {}

  Result<void> keep(std::uint64_t offset, ByteView old_bytes, ByteView) override {
    if (old_bytes.empty()) return {};
    Result<void> written = primitives_.write_at(file_->handle(), {&old_bytes, 1}, offset);
    if (!written.ok()) return written;
    const std::uint64_t end = offset + old_bytes.size();
    if (!kept_.empty() && kept_.back().second == offset) {
      kept_.back().second = end;
    } else {
      kept_.emplace_back(offset, end);
    }
    return {};
  }

  // The file dies with the process, as does the need for it: nothing to flush.
  Result<void> make_safe() override { return {}; }

  Result<void> read_back(std::span<std::uint8_t> space,
                         const std::function<void(std::uint64_t, ByteView)>& put) override {
    for (const auto& [start, end] : kept_) {
      for (std::uint64_t at = start; at < end; at += space.size()) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(space.size(), end - at));
        Result<std::size_t> got = primitives_.read_at(file_->handle(), space.first(length), at);
        if (!got.ok()) return got.error();
        if (*got != length) return failure("read", WriteBackFailure::ended_early);
        put(at, {space.data(), length});
      }
    }
    return {};
  }

  void finished() override { file_.reset(); }

 private:
  FilePrimitives& primitives_;
  std::unique_ptr<TemporaryFile> file_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept_;  // ranges, in order
};

}  // namespace

Result<std::unique_ptr<UndoStore>> undo_in_temporary_file(FilePrimitives& primitives, const HeldEntry& beside) {
  Result<std::unique_ptr<TemporaryFile>> file = primitives.create_temporary(beside, TemporaryUse::scratch);
  if (!file.ok()) return file.error();
  return std::unique_ptr<UndoStore>(std::make_unique<TemporaryFileUndo>(primitives, std::move(*file)));
}

}  // namespace prefixed_replace
