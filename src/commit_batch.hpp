#pragma once

// Files whose new content is written and waits for its commit. Committing them together lets
// their flushes to disk overlap, which is most of the time a small file takes; they are still
// committed one by one in the order they were named, so that the files on disk, the reports
// and the point where a failure stops the run are those of one file after another.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fatal_error.hpp"
#include "platform/file_system.hpp"
#include "rewriter/rewriter.hpp"

namespace prefixed_replace {

class CommitBatch {
 public:
  /// Called for each file once it is committed, in order.
  using Committed = std::function<void(const std::string& path, const RewriteStats& stats)>;
  /// Called for each file right after its commit, with interrupts still held: it must not
  /// block (no write to standard error there). Counts what is done, for an interrupt's report.
  using Counted = std::function<void()>;

  /// A batch commits itself when it holds `most_files` files or `most_bytes` bytes of them.
  CommitBatch(std::size_t most_files, std::uint64_t most_bytes, Committed committed, Counted counted = {});

  bool empty() const { return waiting_.empty(); }

  /// Whether the file `identity` waits here: a path named twice, or a link to a file named
  /// before. Its next rewrite must read what this one writes, after the commit.
  bool holds(const FileIdentity& identity) const;

  /// Adds the file at `path`, `size` bytes when it was read, whose new content is in
  /// `replacement` (its commit prepared here). Commits the batch when it is full or the file is
  /// to be overwritten in place (which must not wait behind others). A failure to prepare it
  /// commits the files before it first, then is returned; any other failure is `commit`'s.
  Result<void, FatalError> add(std::string path, FileIdentity identity, std::uint64_t size,
                               FileReplacement replacement, RewriteStats stats, PendingFolderFlush& folders);

  /// Commits every file waiting, in order: their new contents are flushed together, then each
  /// one is committed and its `Counted` called, with interrupts held from the commit to that
  /// call (so that an interrupt's report is never behind the files), then its `Committed`. Stops at the
  /// first failure, which it returns: the files before it are committed, it and those after it
  /// are dropped (their temporary files removed, their files as they were). A folder's flush
  /// that fails before a commit is that folder's failure, not the file's. Empty afterwards.
  Result<void, FatalError> commit(PendingFolderFlush& folders);

  /// Tells `Committed` of a file committed on its own (written through, or overwritten in
  /// place from memory), after those waiting.
  void committed_alone(const std::string& path, const RewriteStats& stats) {
    if (counted_) counted_();
    committed_(path, stats);
  }

 private:
  struct Waiting {
    std::string path;
    FileIdentity identity;
    FileReplacement replacement;
    RewriteStats stats;
  };

  std::size_t most_files_;
  std::uint64_t most_bytes_;
  Committed committed_;
  Counted counted_;
  std::vector<Waiting> waiting_;
  std::uint64_t bytes_ = 0;
};

}  // namespace prefixed_replace
