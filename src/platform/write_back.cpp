#include "platform/write_back.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "base/uninitialized_bytes.hpp"
#include "platform/crc32c.hpp"
#include "platform/undo_store.hpp"
#include "platform/write_back_failure.hpp"

namespace prefixed_replace {
namespace {

// Below this a clone saves nothing worth its system call.
constexpr std::uint64_t smallest_clone = std::uint64_t{1} << 20;
// Holes this large in all make a file sparse (allocated blocks well below its size).
constexpr std::uint64_t sparse_slack = std::uint64_t{1} << 20;

bool is_sparse(const FileStamp& stamp) { return stamp.allocated + sparse_slack <= stamp.size; }

// Another program wrote, truncated, extended or changed the attributes of the file. The change
// time also catches a write whose modification time was set back; but removing a name changes
// it too, so for a file whose name is gone only the size and the modification time can tell.
bool changed_since(const FileStamp& then, const FileStamp& now, bool name_gone) {
  return then.size != now.size || then.modified != now.modified || (!name_gone && then.changed != now.changed);
}

// Identity unknown: what is not on a disk has none on some systems (a Windows pipe).
bool identity_known(const FileStamp& stamp) { return stamp.identity != FileIdentity{}; }

// Holds termination back for as long as it lives.
class TerminationHeld {
 public:
  explicit TerminationHeld(FilePrimitives& primitives) : primitives_(primitives) { primitives_.hold_termination(); }
  ~TerminationHeld() { primitives_.release_termination(); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

 private:
  FilePrimitives& primitives_;
};

Result<void> read_exactly(FilePrimitives& primitives, OsHandle file, std::span<std::uint8_t> space,
                          std::uint64_t at) {
  Result<std::size_t> got = primitives.read_at(file, space, at);
  if (!got.ok()) return got.error();
  if (*got != space.size()) return failure("read", WriteBackFailure::ended_early);
  return {};
}

// What a sparse file is written and put back in: a block that the new content leaves as it was
// is not written, so that a hole under it stays one.
constexpr std::size_t hole_block = 4096;

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

// Copies the new content (in `staged`) into `file` window by window. A window whose bytes are
// already there is left alone; before any other is overwritten, it must still hold what the
// rewrite read (`read`, where there is one), and its old bytes go to `undo`, so that `restore`
// can put back every byte the overwrite changed. Everything it needs in memory is taken when it
// is made: nothing it does from the first overwrite to the end of a restore allocates, save
// what the primitives and the undo do on their own (an exception from them reaches the caller,
// who restores).
class WindowedOverwrite {
 public:
  WindowedOverwrite(FilePrimitives& primitives, OsHandle file, OsHandle staged, UndoStore& undo,
                    const WindowChecksums* read, bool sparse, std::uint64_t old_size, std::uint64_t new_size)
      : primitives_(primitives), file_(file), staged_(staged), undo_(undo), read_(read), sparse_(sparse),
        old_size_(old_size), new_size_(new_size),
        new_window_(uninitialized_bytes(overwrite_window)), old_window_(uninitialized_bytes(overwrite_window)),
        spare_window_(uninitialized_bytes(overwrite_window)),
        windows_(static_cast<std::size_t>((new_size + overwrite_window - 1) / overwrite_window)) {}

  Result<void> run() {
    for (std::uint64_t group = 0; group < new_size_; group += group_length) {
      std::array<std::uint64_t, windows_a_group> changed{};
      std::size_t count = 0;
      const std::uint64_t group_end = std::min(new_size_, group + group_length);
      for (std::uint64_t at = group; at < group_end; at += overwrite_window) {
        const std::size_t length = new_length(at);
        const std::size_t old_window = old_window_at(at);
        const std::size_t old_length = std::min(length, old_window);
        const ByteView new_bytes{new_window_.get(), length};
        const ByteView old_bytes{old_window_.get(), old_length};
        Result<void> read = read_exactly(primitives_, staged_, {new_window_.get(), length}, at);
        if (!read.ok()) return read;
        Result<void> as_read = still_as_read(at, old_window, length);
        if (!as_read.ok()) return as_read;
        if (old_length == length && std::memcmp(new_window_.get(), old_window_.get(), length) == 0) continue;
        windows_[static_cast<std::size_t>(at / overwrite_window)].new_sum = crc32c(0, new_bytes);
        Result<void> kept = undo_.keep(at, old_bytes, new_bytes);
        if (!kept.ok()) return kept;
        changed[count++] = at;
      }
      if (count == 0) continue;
      // One flush of the undo for the whole group, before any window of it is overwritten.
      Result<void> safe = undo_.make_safe();
      if (!safe.ok()) return safe;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = changed[i];
        const std::size_t length = new_length(at);
        const std::size_t old_window = old_window_at(at);
        const ByteView new_bytes{new_window_.get(), length};
        const ByteView old_bytes{old_window_.get(), std::min(length, old_window)};
        Result<void> read = read_exactly(primitives_, staged_, {new_window_.get(), length}, at);
        if (!read.ok()) return read;
        // Looked at again right before it is written: the group's other windows and the undo's
        // flush came between.
        Result<void> as_read = still_as_read(at, old_window, length);
        if (!as_read.ok()) return as_read;
        Result<void> written = sparse_ ? write_changed_blocks(at, new_bytes, old_bytes)
                                       : primitives_.write_at(file_, {&new_bytes, 1}, at);
        if (!written.ok()) return written;
        windows_[static_cast<std::size_t>(at / overwrite_window)].written = true;
        // On its way to the disk while the next group's records are flushed, so that the
        // file's own flush at the end has little left to wait for.
        primitives_.start_write_back(file_, at, length);
      }
    }
    if (new_size_ < old_size_) {
      // The tail that the new length cuts off is kept too: a failure after the cut puts it back.
      // In pieces that end where the windows end, so that each whole window is compared with
      // what was read (the first, in the new content's last window, was compared with it there).
      for (std::uint64_t at = new_size_, end = 0; at < old_size_; at = end) {
        end = std::min<std::uint64_t>(old_size_, (at / overwrite_window + 1) * overwrite_window);
        const auto length = static_cast<std::size_t>(end - at);
        Result<bool> as_read = old_as_read(at, length);
        if (!as_read.ok()) return as_read.error();
        if (!*as_read) return failure("overwrite in place", WriteBackFailure::changed_during_overwrite);
        Result<void> kept = undo_.keep(at, {old_window_.get(), length}, {});
        if (!kept.ok()) return kept;
      }
      Result<void> kept = undo_.make_safe();
      if (!kept.ok()) return kept;
      // Appended to meanwhile: the cut would take their bytes.
      Result<FileStamp> now = primitives_.stat(file_);
      if (!now.ok()) return now.error();
      if (now->size != old_size_) return failure("overwrite in place", WriteBackFailure::changed_during_overwrite);
      Result<void> cut = primitives_.truncate(file_, new_size_);
      if (!cut.ok()) return cut;
    }
    return {};
  }

  // After the last window: every window written still holds this run's bytes, and the file its
  // new length. Another program's write into a window already passed shows only here. (The
  // flush comes after: it changes no byte, and the file's last call stays its flush.)
  Result<void> verify() {
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      if (!windows_[i].written) continue;
      Result<bool> ours = holds_ours(i);
      if (!ours.ok()) return ours.error();
      if (!*ours) return failure("check for changes", WriteBackFailure::changed_during_overwrite);
    }
    // Last: an append after the windows were read is seen here.
    Result<FileStamp> now = primitives_.stat(file_);
    if (!now.ok()) return now.error();
    if (now->size != new_size_) return failure("check for changes", WriteBackFailure::changed_during_overwrite);
    return {};
  }

  // Puts back the old bytes wherever the file still holds this run's (a byte another program
  // wrote since is theirs and stays), and the old length unless theirs is another one; then
  // flushes. False when any of it failed: the file may be mixed. Allocates nothing of its own;
  // memory running out in a primitive counts as its failure.
  bool restore() {
    bool ok = true;
    try {
      Result<FileStamp> now = primitives_.stat(file_);
      // Theirs: a length this run did not leave (an append, a cut).
      size_ours_ = !size_theirs_ && (!now.ok() || now->size == old_size_ || now->size == new_size_);
      Result<void> read = undo_.read_back(
          {old_window_.get(), overwrite_window},
          [this](std::uint64_t at, std::span<std::uint8_t> space) { return read_exactly(primitives_, staged_, space, at); },
          [this](std::uint64_t at, ByteView bytes) {
            if (!put_back(at, bytes)) restore_failed_ = true;
          });
      if (!read.ok()) ok = false;
      if (!size_ours_) {
        // Windows wholly past the old end kept nothing in the undo; the file not being cut
        // back, their new bytes go back to the zeros the reservation made.
        for (std::uint64_t at = (old_size_ + overwrite_window - 1) / overwrite_window * overwrite_window;
             at < new_size_; at += overwrite_window) {
          if (windows_[static_cast<std::size_t>(at / overwrite_window)].written && !put_back(at, {})) ok = false;
        }
      }
      if (size_ours_ && !primitives_.truncate(file_, old_size_).ok()) ok = false;
      if (!primitives_.flush(file_).ok()) ok = false;
    } catch (...) {
      ok = false;
    }
    return ok && !restore_failed_;
  }

 private:
  struct Window {
    std::uint32_t new_sum = 0;
    bool written = false;
  };

  std::size_t new_length(std::uint64_t at) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(overwrite_window, new_size_ - at));
  }

  static constexpr std::size_t windows_a_group = 64;
  static constexpr std::uint64_t group_length = std::uint64_t{windows_a_group} * overwrite_window;

  // The whole old window, also where the new content ends inside it.
  std::size_t old_window_at(std::uint64_t at) const {
    return static_cast<std::size_t>(at < old_size_ ? std::min<std::uint64_t>(overwrite_window, old_size_ - at) : 0);
  }

  // Reads the old window at `at` into `old_window_` and fails the overwrite when it no longer
  // holds what the rewrite read, or the room reserved past the old end holds bytes.
  Result<void> still_as_read(std::uint64_t at, std::size_t old_window, std::size_t length) {
    Result<bool> as_read = old_as_read(at, old_window);
    if (as_read.ok() && *as_read) as_read = growth_as_reserved(at, old_window, length);
    if (!as_read.ok()) return as_read.error();
    if (!*as_read) return failure("overwrite in place", WriteBackFailure::changed_during_overwrite);
    return {};
  }

  // Reads the old window at `at` into `old_window_`: true when it holds what the rewrite read
  // (or there is nothing to compare it with: the plan went in place only at the commit).
  Result<bool> old_as_read(std::uint64_t at, std::size_t length) {
    Result<std::size_t> got = primitives_.read_at(file_, {old_window_.get(), length}, at);
    if (!got.ok()) return got.error();
    if (*got != length) return false;  // cut short by someone
    // Past the end of the new content, within its last window: compared with it, above.
    if (at % overwrite_window != 0) return true;
    if (read_ == nullptr || read_->size() != old_size_ || length == 0) return true;
    const std::optional<std::uint32_t> sum = read_->of(at);
    return sum && *sum == crc32c(0, {old_window_.get(), length});
  }

  // The room reserved past the old end reads as zeros until this run writes it: bytes there are
  // an append of theirs that came before the reservation (which then took nothing), so the
  // file's length is theirs too. Read after the old window's `old_window` bytes.
  Result<bool> growth_as_reserved(std::uint64_t at, std::size_t old_window, std::size_t length) {
    if (at + length <= old_size_) return true;
    const std::size_t from = at < old_size_ ? static_cast<std::size_t>(old_size_ - at) : 0;
    const std::span<std::uint8_t> space{old_window_.get() + old_window, length - from};
    Result<std::size_t> got = primitives_.read_at(file_, space, at + from);
    if (!got.ok()) return got.error();
    if (*got == space.size() && all_zero({space.data(), space.size()})) return true;
    size_theirs_ = true;
    return false;
  }

  // True when window `i` holds exactly the bytes this run wrote there (read into `new_window_`).
  Result<bool> holds_ours(std::size_t i) {
    const std::uint64_t at = std::uint64_t{i} * overwrite_window;
    const std::size_t length = new_length(at);
    Result<std::size_t> got = primitives_.read_at(file_, {new_window_.get(), length}, at);
    if (!got.ok()) return got.error();
    return *got == length && crc32c(0, {new_window_.get(), length}) == windows_[i].new_sum;
  }

  // Writes the runs of blocks in which `new_bytes` differ from `old_bytes`, each reserved first:
  // a block over a hole takes room, and running out of it must come before the write.
  Result<void> write_changed_blocks(std::uint64_t at, ByteView new_bytes, ByteView old_bytes) {
    return for_each_run(new_bytes, old_bytes, [&](std::size_t from, std::size_t to, bool) -> Result<void> {
      const ByteView run = new_bytes.subspan(from, to - from);
      Result<void> reserved = primitives_.reserve(file_, at + from, run.size());
      if (!reserved.ok()) return reserved;
      Result<void> written = primitives_.write_at(file_, {&run, 1}, at + from);
      if (!written.ok()) {
        // The room taken for it goes back where it was a hole (a restore sees no byte changed).
        const ByteView old_run = old_bytes.subspan(std::min(from, old_bytes.size()),
                                                   std::min(to, old_bytes.size()) - std::min(from, old_bytes.size()));
        (void)for_each_run(old_run, {}, [&](std::size_t hole_from, std::size_t hole_to, bool zero) -> Result<void> {
          if (zero) (void)primitives_.punch_hole(file_, at + from + hole_from, hole_to - hole_from);
          return {};
        });
      }
      return written;
    });
  }

  // Calls `act(from, to, zero)` for each run of blocks in which `wanted` differs from `there`
  // (past the end of `there`, every block differs); `zero`: the run is all zeros.
  template <typename Act>
  static Result<void> for_each_run(ByteView wanted, ByteView there, Act act) {
    std::size_t from = 0;
    bool open = false;
    bool zero = false;
    for (std::size_t block = 0;; block += hole_block) {
      const bool past = block >= wanted.size();
      bool differs = false;
      bool block_zero = false;
      const std::size_t end = std::min(block + hole_block, wanted.size());
      if (!past) {
        const ByteView piece = wanted.subspan(block, end - block);
        differs = end > there.size() || std::memcmp(piece.data(), there.data() + block, piece.size()) != 0;
        block_zero = all_zero(piece);
      }
      if (open && (!differs || block_zero != zero)) {
        Result<void> done = act(from, std::min(block, wanted.size()), zero);
        if (!done.ok()) return done;
        open = false;
      }
      if (past) break;
      if (differs && !open) {
        from = block;
        zero = block_zero;
        open = true;
      }
    }
    return {};
  }

  // Puts `old_bytes` back at `at` byte by byte where the file holds this run's new byte (read
  // again from the staged content), and zeros where this run's bytes lie past the old end;
  // writes only the runs of blocks that change, a zero block of a sparse file as a hole.
  bool put_back(std::uint64_t at, ByteView old_bytes) {
    const std::size_t new_length_here = at < new_size_ ? new_length(at) : 0;
    const std::size_t span = std::max(old_bytes.size(), new_length_here);
    std::uint8_t* const wanted = new_window_.get();
    std::uint8_t* const there = spare_window_.get();
    Result<std::size_t> ours = primitives_.read_at(staged_, {wanted, new_length_here}, at);
    Result<std::size_t> now = primitives_.read_at(file_, {there, span}, at);
    if (!ours.ok() || *ours != new_length_here || !now.ok()) {
      // Nothing to tell theirs from ours with: the old bytes go back whole.
      return old_bytes.empty() || primitives_.write_at(file_, {&old_bytes, 1}, at).ok();
    }
    // Past the file's end now: cut by this run (put back), or by theirs (left cut).
    const std::size_t length = size_ours_ ? span : std::min(span, *now);
    for (std::size_t p = 0; p < length; ++p) {
      const bool this_runs = p >= *now || (p < new_length_here && there[p] == wanted[p]);
      wanted[p] = !this_runs ? there[p] : p < old_bytes.size() ? old_bytes[p] : 0;
    }
    Result<void> done = for_each_run({wanted, length}, {there, *now}, [&](std::size_t from, std::size_t to, bool zero) -> Result<void> {
      if (zero && sparse_) return primitives_.punch_hole(file_, at + from, to - from);
      const ByteView run{wanted + from, to - from};
      return primitives_.write_at(file_, {&run, 1}, at + from);
    });
    return done.ok();
  }

  FilePrimitives& primitives_;
  OsHandle file_;
  OsHandle staged_;
  UndoStore& undo_;
  const WindowChecksums* read_;
  bool sparse_;
  std::uint64_t old_size_;
  std::uint64_t new_size_;
  std::unique_ptr<std::uint8_t[]> new_window_;
  std::unique_ptr<std::uint8_t[]> old_window_;
  std::unique_ptr<std::uint8_t[]> spare_window_;  // for a restore: what the file holds now
  std::vector<Window> windows_;  // one for each window of the new content
  bool restore_failed_ = false;
  bool size_ours_ = true;
  bool size_theirs_ = false;  // appended to before the reservation
};

}  // namespace

// ---- WindowChecksums ------------------------------------------------------------------------

void WindowChecksums::add(ByteView bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), overwrite_window - last_size_);
    last_ = crc32c(last_, bytes.first(take));
    last_size_ += take;
    bytes = bytes.subspan(take);
    if (last_size_ == overwrite_window) {
      whole_.push_back(last_);
      last_ = 0;
      last_size_ = 0;
    }
  }
}

void WindowChecksums::start_over() {
  whole_.clear();
  last_ = 0;
  last_size_ = 0;
  size_ = 0;
}

std::optional<std::uint32_t> WindowChecksums::of(std::uint64_t offset) const {
  const std::uint64_t i = offset / overwrite_window;
  if (i < whole_.size()) return whole_[static_cast<std::size_t>(i)];
  if (i == whole_.size() && last_size_ > 0) return last_;
  return std::nullopt;
}

// ---- FolderFlushes -------------------------------------------------------------------------

Result<void> FolderFlushes::before_rename(const FlushTarget& next, const FileIdentity& renaming_over) {
  if (pending_ && pending_->scope == next.scope && pending_->holds != renaming_over) return {};
  return flush();
}

bool FolderFlushes::renamed(FlushTarget next) {
  // Same scope as what is pending (`before_rename` flushed any other). A folder's flush covers
  // every rename in it, through any of its handles; a renamed file's covers those before it.
  if (pending_ && pending_->is_folder && next.is_folder) return false;
  if (pending_) primitives_.close_many({&pending_->handle, 1});
  pending_ = std::move(next);
  return true;
}

Result<void> FolderFlushes::flush() {
  if (!pending_) return {};
  const FlushTarget target = *std::exchange(pending_, std::nullopt);
  Result<void> flushed = primitives_.flush_renames(target);
  primitives_.close_many({&target.handle, 1});
  if (!flushed.ok()) failed_folder_ = target.folder_path;
  return flushed;
}

// ---- WriteBack -----------------------------------------------------------------------------

WriteBack::~WriteBack() {
  content_.reset();
  temporary_.reset();  // before the folder it lives in is closed
  close_file();
  if (entry_.folder != no_handle) primitives_.close_many({&entry_.folder, 1});
}

void WriteBack::close_file() {
  if (file_ != no_handle) primitives_.close_many({&file_, 1});
  file_ = no_handle;
}

void WriteBack::take_content(std::unique_ptr<TemporaryFile> file, bool flushed_later) {
  temporary_ = std::move(file);
  content_.emplace(primitives_, temporary_->handle(), is_sparse(original_), flushed_later);
}

Result<std::optional<FileStamp>> WriteBack::name_holds(const char* operation) {
  Result<std::optional<FileStamp>> now = primitives_.stat_entry(entry_, operation);
  if (!now.ok()) return now.error();
  if (*now && (*now)->identity != original_.identity) return failure(operation, WriteBackFailure::name_taken);
  return now;
}

Result<std::unique_ptr<WriteBack>> WriteBack::begin(FilePrimitives& primitives, OpenedInput& input,
                                                     UndoMaker make_undo) {
  std::unique_ptr<WriteBack> self(new WriteBack(primitives, std::move(make_undo)));
  WriteBack& s = *self;
  s.entry_ = std::exchange(input.entry, HeldEntry{});
  s.original_ = input.stamp;
  s.facts_.regular = s.original_.regular;
  if (!s.facts_.regular) {
    // A device or a pipe: written as it comes, by the name held since the read, which must
    // still be the node that was read.
    s.replan();
    const bool known = identity_known(s.original_);
    if (known) {
      Result<std::optional<FileStamp>> holds = s.name_holds("open");
      if (!holds.ok()) return holds.error();
    }
    Result<std::optional<OsHandle>> opened = primitives.open_for_writing(s.entry_, s.original_);
    if (!opened.ok()) return opened.error();
    if (!*opened) return failure("open", WriteBackFailure::name_gone);
    s.file_ = **opened;
    if (known) {
      Result<FileStamp> now = primitives.stat(s.file_);
      if (!now.ok()) return now.error();
      if (now->identity != s.original_.identity || now->node != s.original_.node) {
        return failure("open", WriteBackFailure::name_taken);
      }
    }
    return self;
  }

  // Opening the file itself for writing is the permission check (a rename would get around
  // its own mode, an immutable flag or a read-only mount); it must be the file that was read.
  Result<std::optional<OsHandle>> opened = primitives.open_for_writing(s.entry_, s.original_);
  if (!opened.ok()) return opened.error();
  const bool present = opened->has_value();
  if (present) {
    s.file_ = **opened;
    Result<FileStamp> now = primitives.stat(s.file_);
    if (!now.ok()) return now.error();
    if (now->identity != s.original_.identity) return failure("open", WriteBackFailure::name_taken);
    s.facts_.link_count = now->link_count;
  }
  Result<std::unique_ptr<OriginalProtection>> protection =
      primitives.learn_protection(input.handle, s.file_, s.entry_, s.facts_);
  if (!protection.ok()) return protection.error();
  s.protection_ = std::move(*protection);
  // A name that is gone is created again by the rename path, whatever the file was like.
  if (!present) s.facts_ = WriteBackFacts{};
  s.replan();
  if (s.plan_.method == WriteBackMethod::rename_over) {
    Result<std::unique_ptr<TemporaryFile>> created = primitives.create_temporary(s.entry_, TemporaryUse::to_rename);
    if (!created.ok()) {
      if (!present || primitives.classify(created.error()) != Refusal::not_allowed) return created.error();
      s.facts_.folder_refuses_temporary = true;
      s.replan();
    } else {
      // With no file left to overwrite, a refusal is the failure.
      Result<ProtectionGiven> given = primitives.protect_from_start(**created, *s.protection_, !present);
      if (!given.ok()) return given.error();
      if (*given == ProtectionGiven::done) {
        s.take_content(std::move(*created), true);
        if (present && s.original_.size >= smallest_clone) {
          (void)s.content_->clone_from(s.file_);  // refused: the content is written whole
        }
        // A handle of the program's own on the file would make the rename over it fail.
        if (primitives.rename_needs_file_closed()) s.close_file();
        return self;
      }
      if (*given == ProtectionGiven::owner_refused) s.facts_.owner_restorable = false;
      if (*given == ProtectionGiven::security_refused) s.facts_.security_copyable = false;
      if (*given == ProtectionGiven::attributes_refused) s.facts_.attributes_not_copyable = true;
      s.replan();
    }
  }
  // In place: the new content is staged in a scratch file first, then copied over the file.
  Result<std::unique_ptr<TemporaryFile>> staged = primitives.create_temporary(s.entry_, TemporaryUse::scratch);
  if (!staged.ok()) return staged.error();
  s.take_content(std::move(*staged), false);
  // The bytes are yet to be read: summed as they are, for the overwrite to compare with.
  s.read_checksums_ = std::make_shared<WindowChecksums>();
  input.read_checksums = s.read_checksums_;
  return self;
}

Result<void> WriteBack::prepare_commit() {
  if (prepared_) return {};
  Result<void> finished = content_->finish();
  if (!finished.ok()) return finished;
  if (plan_.method == WriteBackMethod::rename_over) {
    Result<void> protected_ = primitives_.protect_before_flush(*temporary_, *protection_);
    if (!protected_.ok()) return protected_;
  }
  prepared_ = true;
  return {};
}

OsHandle WriteBack::waiting_flush() const {
  if (!prepared_ || flushed_ || flush_failed_ || plan_.method != WriteBackMethod::rename_over) return no_handle;
  return temporary_->handle();
}

void WriteBack::flushed(int error) {
  if (error == 0) {
    flushed_ = true;
  } else {
    flush_failed_ = system_error("fsync", error);
  }
}

OsHandle WriteBack::release_file() { return std::exchange(file_, no_handle); }

Result<void> WriteBack::commit(FolderFlushes& folders) {
  Result<void> prepared = prepare_commit();
  if (!prepared.ok()) return prepared;
  if (plan_.method == WriteBackMethod::in_place) {
    Result<void> earlier = folders.before_commit();
    if (!earlier.ok()) return earlier;
    return overwrite_in_place();
  }
  Result<void> done = commit_rename(folders);
  if (!done.ok() && plan_.method == WriteBackMethod::rename_over) temporary_.reset();  // nothing left behind
  return done;
}

Result<void> WriteBack::commit_rename(FolderFlushes& folders) {
  if (flush_failed_) return *flush_failed_;
  if (!flushed_) {
    Result<void> flushed = temporary_->flush();
    if (!flushed.ok()) return flushed;
  }
  Result<FlushTarget> target = primitives_.flush_target(entry_, *temporary_);
  if (!target.ok()) return target.error();
  Result<void> earlier = folders.before_rename(*target, original_.identity);
  if (!earlier.ok()) return earlier;

  {
    // As late as possible, with termination held so that it finds the rename either not begun
    // or done: the name must hold the file that was read, unchanged.
    TerminationHeld held(primitives_);
    Result<std::optional<FileStamp>> holds = name_holds("check for changes");
    if (!holds.ok()) return holds.error();
    if (!*holds) {
      // Removed meanwhile: created again, unless another file has appeared under the name.
      Result<void> created = temporary_->link_as_new(entry_);
      if (!created.ok() && primitives_.classify(created.error()) == Refusal::name_exists) {
        return failure("link", WriteBackFailure::name_taken);
      }
      if (!created.ok()) return created;
    } else {
      if (changed_since(original_, **holds, false)) {
        return failure("check for changes", WriteBackFailure::changed_meanwhile);
      }
      Result<void> renamed = temporary_->rename_over(entry_);
      if (!renamed.ok()) {
        // A mount point (a file bind-mounted over its name) cannot be renamed over: written into.
        if (primitives_.classify(renamed.error()) != Refusal::cannot_rename_over || file_ == no_handle) {
          return renamed;
        }
        facts_.mount_point = true;
        replan();
        Result<void> pending = folders.before_commit();
        if (!pending.ok()) return pending;
        return overwrite_in_place();
      }
    }
  }
  // Renamed: from here on nothing is a failure of this file.
  const bool is_folder = target->is_folder;
  if (folders.renamed(std::move(*target))) {
    if (is_folder) {
      entry_.folder = no_handle;
    } else {
      (void)temporary_->release_handle();
    }
  }
  return {};
}

Result<void> WriteBack::overwrite_in_place() {
  TerminationHeld held(primitives_);
  // The name still holds the file (or nothing: then only the open file leads to it, and it is
  // written there), and nobody changed it.
  Result<std::optional<FileStamp>> holds = name_holds("check for changes");
  if (!holds.ok()) return holds.error();
  Result<FileStamp> now = primitives_.stat(file_);
  if (!now.ok()) return now.error();
  if (changed_since(original_, *now, !holds->has_value())) {
    return failure("check for changes", WriteBackFailure::changed_meanwhile);
  }
  // An append from here to the reservation is found by the overwrite: the room reserved must
  // read as zeros.
  const std::uint64_t old_size = original_.size;
  const std::uint64_t new_size = content_->size();
  Result<std::unique_ptr<UndoStore>> undo =
      make_undo_({primitives_, file_, entry_, old_size, new_size, static_cast<std::uint32_t>(overwrite_window)});
  if (!undo.ok()) return undo.error();
  // Its memory is taken before anything of the file changes.
  WindowedOverwrite overwrite(primitives_, file_, temporary_->handle(), **undo, read_checksums_.get(),
                              is_sparse(original_), old_size, new_size);
  if (new_size > old_size) {
    Result<void> reserved = primitives_.reserve(file_, old_size, new_size - old_size);
    if (!reserved.ok()) {
      // A partial reservation may have moved the end of the file: put it back.
      if (primitives_.truncate(file_, old_size).ok()) (*undo)->restored();
      return reserved;
    }
  }
  Result<void> done;
  try {
    done = overwrite.run();
    if (done.ok()) done = overwrite.verify();
    if (done.ok()) done = primitives_.flush(file_);
  } catch (const std::bad_alloc&) {
    // An error's text taking memory that is not there: the putting back takes none.
    if (overwrite.restore()) {
      (*undo)->restored();
      throw;
    }
    left_for_next_run_ = true;
    return restore_failed_after({"overwrite in place", 0, "out of memory"});
  } catch (...) {
    if (overwrite.restore()) {
      (*undo)->restored();
    } else {
      left_for_next_run_ = true;
    }
    throw;
  }
  if (!done.ok()) {
    if (overwrite.restore()) {
      (*undo)->restored();
      return done;
    }
    // The undo keeps the old bytes for the next run; the report must not say "as it was".
    left_for_next_run_ = true;
    return restore_failed_after(done.error());
  }
  Result<void> finished = (*undo)->finished();
  if (!finished.ok()) {
    // The file holds its new content, flushed, but the journal that says to put the old back
    // stays: the next run will.
    left_for_next_run_ = true;
    return finished;
  }
  close_file();  // flushed: a failing close changes nothing on disk
  return {};
}

Result<void> WriteBack::write_whole(ByteView content, FolderFlushes& folders) {
  Result<void> earlier = folders.before_commit();
  if (!earlier.ok()) return earlier;
  Result<void> written = primitives_.write_through(file_, content);
  if (!written.ok()) return written;
  return primitives_.close_checked(std::exchange(file_, no_handle));
}

}  // namespace prefixed_replace
