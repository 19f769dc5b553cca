#include "platform/write_back.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "base/uninitialized_bytes.hpp"
#include "platform/undo_store.hpp"
#include "platform/write_back_failure.hpp"

namespace prefixed_replace {
namespace {

// An overwrite in place goes window by window, so that it needs two windows of memory whatever
// the file's size.
constexpr std::size_t overwrite_window = std::size_t{1} << 20;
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

// Copies the new content (in `staged`) into `file` window by window. A window whose bytes are
// already there is left alone; the old bytes of the others go to `undo` a group at a time, made
// safe before any window of the group is overwritten, so that `restore` (or, after a crash, the
// next run) can put back every byte the overwrite changed. A group makes the undo's flushes a
// few a GiB; its windows are read again from `staged` to be written, so that memory stays two
// windows.
class WindowedOverwrite {
 public:
  WindowedOverwrite(FilePrimitives& primitives, OsHandle file, OsHandle staged, UndoStore& undo)
      : primitives_(primitives), file_(file), staged_(staged), undo_(undo),
        new_window_(uninitialized_bytes(overwrite_window)), old_window_(uninitialized_bytes(overwrite_window)) {}

  Result<void> run(std::uint64_t new_size, std::uint64_t old_size) {
    for (std::uint64_t group = 0; group < new_size; group += group_length) {
      std::array<std::uint64_t, windows_a_group> changed{};
      std::size_t count = 0;
      const std::uint64_t group_end = std::min(new_size, group + group_length);
      for (std::uint64_t at = group; at < group_end; at += overwrite_window) {
        const std::size_t length = window_at(at, new_size);
        const auto old_length =
            static_cast<std::size_t>(at < old_size ? std::min<std::uint64_t>(length, old_size - at) : 0);
        Result<void> read = read_exactly(primitives_, staged_, {new_window_.get(), length}, at);
        if (read.ok()) read = read_exactly(primitives_, file_, {old_window_.get(), old_length}, at);
        if (!read.ok()) return read;
        if (old_length == length && std::memcmp(new_window_.get(), old_window_.get(), length) == 0) continue;
        Result<void> kept = undo_.keep(at, {old_window_.get(), old_length}, {new_window_.get(), length});
        if (!kept.ok()) return kept;
        changed[count++] = at;
      }
      if (count == 0) continue;
      Result<void> safe = undo_.make_safe();
      if (!safe.ok()) return safe;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = window_at(changed[i], new_size);
        Result<void> read = read_exactly(primitives_, staged_, {new_window_.get(), length}, changed[i]);
        if (!read.ok()) return read;
        const ByteView new_bytes{new_window_.get(), length};
        Result<void> written = primitives_.write_at(file_, {&new_bytes, 1}, changed[i]);
        if (!written.ok()) return written;
        // On its way to the disk while the next group's records are flushed, so that the
        // file's own flush at the end has little left to wait for.
        primitives_.start_write_back(file_, changed[i], length);
      }
    }
    if (new_size < old_size) {
      // The tail that the new length cuts off is kept too: a failure after the cut puts it back.
      for (std::uint64_t at = new_size; at < old_size; at += overwrite_window) {
        const std::size_t length = window_at(at, old_size);
        Result<void> read = read_exactly(primitives_, file_, {old_window_.get(), length}, at);
        if (read.ok()) read = undo_.keep(at, {old_window_.get(), length}, {});
        if (!read.ok()) return read;
      }
      Result<void> kept = undo_.make_safe();
      if (kept.ok()) kept = primitives_.truncate(file_, new_size);
      if (!kept.ok()) return kept;
    }
    return {};
  }

  // Puts back every byte kept, and the old length; false when any of it failed (the file may
  // then be a mix, and only the undo's copy of the old bytes, if it outlives the process, can
  // mend it).
  bool restore(std::uint64_t old_size) {
    put_back_failed_ = false;
    Result<void> read = undo_.read_back({old_window_.get(), overwrite_window}, [this](std::uint64_t at, ByteView bytes) {
      if (!primitives_.write_at(file_, {&bytes, 1}, at).ok()) put_back_failed_ = true;
    });
    const bool truncated = primitives_.truncate(file_, old_size).ok();
    const bool flushed = primitives_.flush(file_).ok();
    return read.ok() && !put_back_failed_ && truncated && flushed;
  }

 private:
  static constexpr std::size_t windows_a_group = 64;
  static constexpr std::uint64_t group_length = std::uint64_t{windows_a_group} * overwrite_window;

  static std::size_t window_at(std::uint64_t at, std::uint64_t end) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(overwrite_window, end - at));
  }

  FilePrimitives& primitives_;
  OsHandle file_;
  OsHandle staged_;
  UndoStore& undo_;
  std::unique_ptr<std::uint8_t[]> new_window_;
  std::unique_ptr<std::uint8_t[]> old_window_;
  bool put_back_failed_ = false;
};

}  // namespace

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
  const std::uint64_t old_size = original_.size;
  const std::uint64_t new_size = content_->size();
  Result<std::unique_ptr<UndoStore>> undo =
      make_undo_({primitives_, file_, entry_, old_size, new_size, static_cast<std::uint32_t>(overwrite_window)});
  if (!undo.ok()) return undo.error();
  if (new_size > old_size) {
    Result<void> reserved = primitives_.reserve(file_, old_size, new_size - old_size);
    if (!reserved.ok()) {
      // A partial reservation may have moved the end of the file: put it back.
      if (primitives_.truncate(file_, old_size).ok()) (*undo)->restored();
      return reserved;
    }
  }
  WindowedOverwrite overwrite(primitives_, file_, temporary_->handle(), **undo);
  Result<void> done;
  try {
    done = overwrite.run(new_size, old_size);
    if (done.ok()) done = primitives_.flush(file_);
  } catch (const std::bad_alloc&) {
    // An error's text taking memory that is not there: the putting back takes none.
    if (overwrite.restore(old_size)) (*undo)->restored();
    throw;
  }
  if (!done.ok()) {
    if (overwrite.restore(old_size)) {
      (*undo)->restored();
      return done;
    }
    // The undo keeps the old bytes for the next run; the report must not say "as it was".
    left_for_next_run_ = true;
    return done;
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
