/*
 * Gathers rewritten files and commits them in the order they were added. Each add prepares one
 * file and puts it last in the waiting list, then runs commit itself once a limit is reached. The
 * list and its byte total grow together and are reset together, before any flush can fail.
 */
#include "commit_batch.hpp"

#include <algorithm>

#include "platform/console.hpp"

namespace prefixed_replace {
namespace {

constexpr const char* write_failed = "Unable to write result data!";

}  // namespace

CommitBatch::CommitBatch(std::size_t most_files, std::uint64_t most_bytes, Committed committed, Counted counted)
    : most_files_(std::max<std::size_t>(most_files, 1)),
      most_bytes_(most_bytes),
      committed_(std::move(committed)),
      counted_(std::move(counted)) {}

bool CommitBatch::holds(const FileIdentity& identity) const {
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [&](const Waiting& file) { return file.identity == identity; });
}

Result<void, FatalError> CommitBatch::add(std::string path, FileIdentity identity, std::uint64_t size,
                                          FileReplacement replacement, RewriteStats stats,
                                          PendingFolderFlush& folders) {
  // Prepared now, so that what a file holds until its commit is its descriptors alone.
  Result<void> prepared = replacement.prepare_commit();
  if (!prepared.ok()) {
    // A failure among the earlier files is returned in place of this one, which never joins the
    // list.
    Result<void, FatalError> earlier = commit(folders);
    if (!earlier.ok()) return earlier;
    return fatal_error(write_failed, prepared.error(), path);
  }
  // Read before the next line moves the replacement away.
  const bool in_place = replacement.plan().method == WriteBackMethod::in_place;
  waiting_.push_back({std::move(path), identity, std::move(replacement), stats});
  bytes_ += size;
  // Tested after adding, so the file that reaches a limit goes with the batch: under a 64 MiB
  // limit, 40 and then 30 MiB commit together.
  if (in_place || waiting_.size() >= most_files_ || bytes_ >= most_bytes_) return commit(folders);
  return {};
}

Result<void, FatalError> CommitBatch::commit(PendingFolderFlush& folders) {
  // Taken out first: whatever happens, the batch is empty afterwards, and the files not
  // committed are dropped with it.
  std::vector<Waiting> files = std::exchange(waiting_, {});
  bytes_ = 0;
  std::vector<FileReplacement*> flushing;
  // These pointers lead into `files`, which must not grow or shrink while they are used.
  for (Waiting& file : files) flushing.push_back(&file.replacement);
  flush_together(flushing);
  std::optional<FatalError> failure;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Result<void> done;
    {
      InterruptsHeld held;
      done = files[i].replacement.commit(folders);
      if (done.ok() && counted_) counted_();
    }
    if (!done.ok()) {
      failure = folders.failed_folder() ? folder_flush_failure(done.error(), *folders.failed_folder())
                                        : fatal_error(write_failed, done.error(), files[i].path);
      if (files[i].replacement.left_for_next_run()) failure->left_for_next_run = files[i].path;
      // Failing at index 2 of 5 keeps pointers 0 and 1, the files already committed.
      flushing.resize(i);
      break;
    }
    // Called once interrupts are no longer held, as it may write to standard error.
    committed_(files[i].path, files[i].stats);
  }
  release_together(flushing);  // the old contents of those committed, freed together
  if (failure) return *failure;
  return {};
}

}  // namespace prefixed_replace
