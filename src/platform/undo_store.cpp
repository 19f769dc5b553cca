#include "platform/undo_store.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/journaled_file.hpp"
#include "platform/state_folder.hpp"
#include "platform/undo_journal.hpp"
#include "platform/write_back_failure.hpp"

namespace prefixed_replace {
namespace {

SystemError in_state_folder(SystemError error, const std::string& folder) {
  error.text += "; undo journal in \"" + folder + "\"";
  return error;
}

class JournalUndo final : public UndoStore {
 public:
  JournalUndo(StateFolder folder, JournalFile file, std::string name)
      : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}

  // Neither finished nor restored: the journal stays for the next run, unlocked at the close.
  ~JournalUndo() override = default;

  Result<void> start(const JournalNonce& nonce, const JournalBegin& begin, std::uint32_t window) {
    const std::uint64_t windows = (begin.new_size + window - 1) / window +
                                  (begin.old_size > begin.new_size ? (begin.old_size - begin.new_size + window - 1) / window : 0);
    kept_.reserve(static_cast<std::size_t>(windows));
    changes_.resize(window / 2);  // a window kept as its changes is at most half a window
    // Room first: a full disk stops the run here, before anything is overwritten.
    Result<void> reserved = file_.reserve(journal_size_bound(begin, window));
    if (!reserved.ok()) return reserved;
    Result<JournalWriter> writer = JournalWriter::start(file_, nonce, begin, window);
    if (!writer.ok()) return writer.error();
    writer_.emplace(std::move(*writer));
    Result<void> flushed = writer_->flush();
    // The journal's name too must be on disk before the first overwrite.
    if (flushed.ok()) flushed = folder_.flush();
    return flushed;
  }

  Result<void> keep(std::uint64_t offset, ByteView old_bytes, ByteView new_bytes) override {
    Result<JournalWriter::Kept> kept = writer_->keep(offset, old_bytes, new_bytes);
    if (!kept.ok()) return kept.error();
    if (!old_bytes.empty()) kept_.push_back({offset, old_bytes.size(), *kept});
    return {};
  }

  Result<void> make_safe() override { return writer_->flush(); }

  Result<void> read_back(std::span<std::uint8_t> space, const NewBytes& new_bytes,
                         const std::function<void(std::uint64_t, ByteView)>& put) override {
    for (const Kept& range : kept_) {
      if (range.in_journal.changes) {
        // The window's new bytes with its changes put back: all of it fits `space`, as a
        // window does.
        const std::span<std::uint8_t> window = space.first(static_cast<std::size_t>(range.length));
        const std::span<std::uint8_t> changes{changes_.data(), range.in_journal.length};
        Result<void> got = new_bytes(range.offset, window);
        if (!got.ok()) return got;
        Result<std::size_t> read = file_.read_at(range.in_journal.at, changes);
        if (!read.ok()) return read.error();
        if (*read != changes.size()) return failure("read journal", WriteBackFailure::ended_early);
        if (!put_back_changes(changes, window)) return SystemError{"read journal", 0, "the journal's changes do not read"};
        put(range.offset, window);
        continue;
      }
      for (std::uint64_t done = 0; done < range.length; done += space.size()) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(space.size(), range.length - done));
        Result<std::size_t> got = file_.read_at(range.in_journal.at + done, space.first(length));
        if (!got.ok()) return got.error();
        if (*got != length) return failure("read journal", WriteBackFailure::ended_early);
        put(range.offset + done, {space.data(), length});
      }
    }
    return {};
  }

  Result<void> finished() override {
    // With its done record the journal says "nothing to put back" even where its removal
    // fails; without it, a removal alone says the same.
    Result<void> done = writer_->finish();
    Result<void> removed = file_.remove(folder_, name_);
    if (!done.ok() && !removed.ok()) return in_state_folder(removed.error(), folder_.path());
    return {};
  }

  void restored() override {
    // Where the removal fails, the next run finds every window holding its old bytes: it
    // writes them once more and removes the journal then.
    (void)file_.remove(folder_, name_);
  }

 private:
  struct Kept {
    std::uint64_t offset;
    std::uint64_t length;
    JournalWriter::Kept in_journal;  // where its old bytes (or its changes) lie in the journal
  };

  StateFolder folder_;
  JournalFile file_;  // the writer's sink, at this address for the store's life
  std::string name_;
  std::optional<JournalWriter> writer_;
  std::vector<Kept> kept_;  // reserved for every window at the start
  std::vector<std::uint8_t> changes_;  // a window's changes as they are read back
};

}  // namespace

Result<std::unique_ptr<UndoStore>> undo_in_journal(const UndoSubject& subject) {
  Result<StateFolderPlaces> places = state_folder_places();
  if (!places.ok()) return places.error();
  Result<StateFolder> folder = StateFolder::open(*places);
  if (!folder.ok()) {
    SystemError error = folder.error();
    error.text = "no state folder for the undo journal of an overwrite in place: " + error.text;
    return error;
  }
  const std::string folder_path = folder->path();
  Result<DurableIdentity> identity =
      durable_identity(subject.file, subject.entry.folder, subject.entry.folder_path, subject.entry.name);
  if (!identity.ok()) return identity.error();
  Result<JournalNonce> nonce = random_journal_nonce();
  if (!nonce.ok()) return nonce.error();
  const std::string name = journal_file_name(*nonce);
  Result<JournalFile> file = JournalFile::create(*folder, name);
  if (!file.ok()) return in_state_folder(file.error(), folder_path);

  JournalBegin begin;
  begin.file = std::move(*identity);
  begin.old_size = subject.old_size;
  begin.reserved_size = std::max(subject.old_size, subject.new_size);
  begin.new_size = subject.new_size;
  auto store = std::make_unique<JournalUndo>(std::move(*folder), std::move(*file), name);
  Result<void> started = store->start(*nonce, begin, subject.window);
  if (!started.ok()) {
    store->restored();  // nothing was overwritten: the journal goes
    return in_state_folder(started.error(), folder_path);
  }
  return std::unique_ptr<UndoStore>(std::move(store));
}

}  // namespace prefixed_replace
