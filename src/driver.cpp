#include "driver.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "commit_batch.hpp"
#include "end_state.hpp"
#include "platform/console.hpp"
#include "platform/file_system.hpp"
#include "platform/interrupted_runs.hpp"
#include "platform/read_ahead.hpp"
#include "platform/terminal.hpp"
#include "replacement_sink.hpp"
#include "text/utf8.hpp"

namespace prefixed_replace {
namespace {

constexpr const char* read_line_failed = "Unable to read line!";
constexpr const char* open_for_reading_failed = "Unable to open file for reading!";
constexpr const char* read_file_failed = "Unable to read all data in file!";
constexpr const char* open_for_writing_failed = "Unable to open file for writing!";
constexpr const char* write_failed = "Unable to write result data!";
constexpr const char* print_failed = "Unable to print to standard output!";

FatalError invalid(std::string message, std::string description,
                   std::optional<std::string> path = std::nullopt) {
  return {std::move(message), std::move(description), std::move(path), {}, {}, {}, {}};
}

// A regular file's next window is read on the reader's thread while this one is worked on,
// but for the last stretch of a file: a read that finds the end, a last short one, and all of
// a small file's, cost less where they are worked on than a hand-off to another processor.
constexpr std::uint64_t least_read_ahead = std::uint64_t{256} << 10;

class InputFileSource final : public ByteSource {
 public:
  InputFileSource(InputFile& file, ProgressLine& progress) : file_(file), progress_(progress) {}
  std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override { return taken(file_.read(space)); }
  // A read on this thread leaves its follow-up to the rewriter: run here or there, it costs the
  // same.
  void start_read(std::span<std::uint8_t> space, ReadFollowUp* follow_up) override {
    started_ = space;
    reader_ = reads_ahead_from(position_) ? ReadAhead::get() : nullptr;
    if (reader_ == nullptr) return;
    if (follow_up == nullptr) {
      reader_->start(file_, space);
    } else {
      reader_->start(file_, space, {&run_follow_up, follow_up});
    }
  }
  // Only a read on the reader's thread runs its follow-up: none does in a small file, or once
  // the rest of a file is short.
  bool may_run_follow_ups() const override { return reads_ahead_from(position_) && ReadAhead::get() != nullptr; }
  std::optional<std::size_t> finish_read() override {
    if (reader_ == nullptr) return taken(file_.read(started_));
    ReadAhead* const reader = reader_;
    reader_ = nullptr;
    return taken(reader->finish());
  }
  bool start_over() override {
    Result<void> sought = file_.seek_to_start();
    if (!sought.ok()) {
      error = sought.error();
      return false;
    }
    position_ = 0;
    return true;
  }
  std::optional<SystemError> error;

 private:
  std::optional<std::size_t> taken(Result<std::size_t> got) {
    if (got.ok()) {
      // A file read twice counts once.
      position_ += *got;
      if (position_ > counted_) {
        progress_.add_bytes(position_ - counted_);
        counted_ = position_;
      }
      return *got;
    }
    error = got.error();
    return std::nullopt;
  }

  bool reads_ahead_from(std::uint64_t position) const {
    return file_.is_regular() && position + least_read_ahead <= file_.size_at_open();
  }

  static void run_follow_up(void* follow_up, std::span<const std::uint8_t> bytes) noexcept {
    static_cast<ReadFollowUp*>(follow_up)->after_read(bytes);
  }

  InputFile& file_;
  ProgressLine& progress_;
  std::uint64_t position_ = 0;
  std::uint64_t counted_ = 0;  // the bytes the progress line has heard of
  std::span<std::uint8_t> started_;
  ReadAhead* reader_ = nullptr;  // the read started runs there
};

FatalError count_overflow(const CountOverflow& overflow, const std::string& path) {
  return invalid("Unable to correct the count of a rewritten string!",
                 "the string whose count is at byte offset " + std::to_string(overflow.count_offset) +
                     " holds " + std::to_string(overflow.count) + " bytes and would need " +
                     std::to_string(overflow.needed_count) + ", more than a count can hold (" +
                     std::to_string(max_count) + ")",
                 path);
}

std::string occurrences(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " occurrence" : " occurrences");
}

// The user hears of occurrences that were left, or a partial replacement would pass for a
// whole one; and of a file that begins like a class file but was not rewritten as one, which
// may not be what the user thinks it is.
void report_left(const std::string& path, const RewriteStats& stats, ProgressLine& progress) {
  const std::string file = "prefixed-replace: file \"" + escape_for_display(path) + "\": ";
  std::string lines;
  switch (stats.format) {
    case InputFormat::class_file:
      if (stats.left > 0) {
        lines = file + "class file: left " + occurrences(stats.left - stats.left_in_structure_names) +
                " outside its strings, " + std::to_string(stats.left_in_structure_names) +
                " in structure names, the first at byte offset " + std::to_string(stats.first_left_offset) +
                "\n";
      }
      break;
    case InputFormat::damaged_class_file:
      lines = file + "damaged class file, left unchanged: " + stats.damage + " at byte offset " +
              std::to_string(stats.damage_offset) + "\n";
      break;
    case InputFormat::data_file_with_class_magic:
      lines = file + "begins like a class file, but its version " + std::to_string(stats.class_version) +
              " is under " + std::to_string(first_class_file_version) +
              " (a fat Mach-O binary's is its number of architectures): rewritten as a data file\n";
      [[fallthrough]];
    case InputFormat::data_file:
      if (stats.left > 0) {
        lines += file + "left " + occurrences(stats.left) +
                 " unchanged that cannot begin a length-prefixed string, the first at byte offset " +
                 std::to_string(stats.first_left_offset) + "\n";
      }
      break;
  }
  if (lines.empty()) return;
  progress.hide();  // the line stands alone, and the progress line goes below it
  write_standard_error(bytes_of(lines));
}

// Rewrites while reading: the new content streams into the replacement's temporary file, and
// waits in `batch` for its commit.
Result<void, FatalError> rewrite_streaming(const std::string& path, InputFile& input, FileReplacement out,
                                           const RewriteRequest& request, PendingFolderFlush& folders,
                                           ProgressLine& progress, CommitBatch& batch) {
  InputFileSource source(input, progress);
  ReplacementSink sink(out);
  StreamOutcome outcome = rewrite_stream(source, sink, request);
  if (outcome.complete() && !sink.flush()) outcome.sink_failed = true;
  if (outcome.source_failed) return fatal_error(read_file_failed, *source.error, path);
  if (outcome.input_changed) return invalid(read_file_failed, "the file changed while it was read", path);
  if (outcome.overflow) return count_overflow(*outcome.overflow, path);
  if (outcome.sink_failed) return fatal_error(write_failed, *sink.error, path);
  if (outcome.input_kept) {
    // Nothing to commit: the replacement goes unused, and the file stays as it is. The files
    // before it are committed first, so that the reports come in their order.
    input.close();
    Result<void, FatalError> earlier = batch.commit(folders);
    if (!earlier.ok()) return earlier.error();
    batch.committed_alone(path, outcome.stats);  // done with: left as it is, and said why
    return {};
  }
  const FileIdentity identity = input.identity();
  const std::uint64_t size = input.size_at_open();
  input.close();
  return batch.add(path, identity, size, std::move(out), outcome.stats, folders);
}

// Rewrites the whole content of a device or a pipe in memory, then writes it through.
Result<RewriteStats, FatalError> rewrite_in_memory(const std::string& path, InputFile& input,
                                                    const RewriteRequest& request,
                                                    PendingFolderFlush& folders, ProgressLine& progress) {
  ByteBuffer content;
  Result<void> read = input.read_to_end(content);
  if (!read.ok()) return fatal_error(read_file_failed, read.error(), path);
  progress.add_bytes(content.size());
  input.close();
  RewriteResult result = rewrite_prefixed_strings(content, request);
  if (result.overflow) return count_overflow(*result.overflow, path);
  if (result.input_kept) return result.stats;  // nothing is written: the file stays as it is
  Result<FileReplacement> out = FileReplacement::begin(input);
  if (!out.ok()) return fatal_error(open_for_writing_failed, out.error(), path);
  Result<void> written = out->write_whole(result.output, folders);
  if (!written.ok() && folders.failed_folder()) return folder_flush_failure(written.error(), *folders.failed_folder());
  if (!written.ok()) return fatal_error(write_failed, written.error(), path);
  return result.stats;
}

// Files rewritten together wait this long at most, in bytes: beyond it a flush of its own
// costs a large file little next to its writing.
constexpr std::uint64_t batch_bytes = std::uint64_t{64} << 20;

// How far the run has got, as the files are committed one after another: kept for the failure
// report, and published for an interrupt to write.
class RunTracker {
 public:
  explicit RunTracker(const std::vector<std::string>& arguments) : arguments_(arguments) {
    state_.files_named = arguments.empty() ? 0 : arguments.size() - 1;
    update();
  }
  ~RunTracker() { publish_interrupt_report({}); }
  RunTracker(const RunTracker&) = delete;
  RunTracker& operator=(const RunTracker&) = delete;

  void committed() {
    ++state_.files_rewritten;
    update();
  }

  // `failure` with the end state it leaves; `folders` tells of a folder whose flush failed.
  FatalError ended_by(FatalError failure, const PendingFolderFlush& folders) {
    EndState state = state_;
    state.folder_not_durable = folders.failed_folder();
    // Files are committed in order: the one left a mix is the first not done.
    state.first_left_for_next_run = failure.left_for_next_run.has_value();
    failure.end_state = end_state_line(state);
    return failure;
  }

 private:
  void update() {
    const std::size_t next = state_.files_rewritten + 1;  // arguments[0] is the program's name
    state_.first_not_rewritten = next < arguments_.size() ? arguments_[next] : std::string();
    publish_interrupt_report(end_state_line(state_, true));
  }

  const std::vector<std::string>& arguments_;
  EndState state_;
};

// Runs `step`; memory running out on the way is a failure of the file at `path` like any other,
// so that the files waiting before it are still committed and the report names it.
template <typename Step>
std::optional<FatalError> without_exhaustion(const std::optional<std::string>& path, Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return FatalError{"Unable to allocate memory!", "out of memory", path, {}, {}, {}, {}};
  } catch (const std::length_error&) {
    // A buffer asked to grow past what any buffer can hold.
    return FatalError{"Unable to allocate memory!", "more memory than a buffer can hold", path, {}, {}, {}, {}};
  }
}

// The loop over the paths, in command-line order; stops at the first failure, after the files
// before it are committed.
std::optional<FatalError> rewrite_files(const std::vector<std::string>& arguments,
                                        const RewriteRequest& request, PendingFolderFlush& folders,
                                        ProgressLine& progress, RunTracker& tracker,
                                        const InterruptedRuns& interrupted) {
  CommitBatch batch(
      files_flushed_together(), batch_bytes,
      [&](const std::string& path, const RewriteStats& stats) { report_left(path, stats, progress); },
      [&] { tracker.committed(); });
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    std::optional<FatalError> failure = without_exhaustion(argument, [&]() -> std::optional<FatalError> {
      if (!is_valid_utf8(argument)) {
        return invalid("Unable to use a command-line argument that is not valid Unicode text!",
                       "argument " + std::to_string(i) + " is \"" + escape_for_display(argument) + "\"");
      }
      if (i == 0) return std::nullopt;  // the program's name as invoked
      Result<void, FatalError> done = process_file(argument, request, folders, progress, batch, &interrupted);
      if (!done.ok()) return done.error();
      return std::nullopt;
    });
    if (failure) {
      // The files before this one were finished before it failed: they are committed first,
      // and one of them failing is the failure to report.
      std::optional<FatalError> earlier = without_exhaustion(argument, [&]() -> std::optional<FatalError> {
        Result<void, FatalError> committed = batch.commit(folders);
        if (!committed.ok()) return committed.error();
        return std::nullopt;
      });
      return earlier ? earlier : failure;
    }
  }
  return without_exhaustion(arguments.empty() ? std::string() : arguments.back(), [&]() -> std::optional<FatalError> {
    Result<void, FatalError> last = batch.commit(folders);
    if (!last.ok()) return last.error();
    return std::nullopt;
  });
}

// `text` escaped and in double quotes. Appended, not `"\"" + text`: GCC 12 sees a false overlap
// in that on 32-bit builds (-Wrestrict).
std::string quoted_for_display(const std::string& text) {
  std::string quoted(1, '"');
  quoted += escape_for_display(text);
  quoted += '"';
  return quoted;
}

// Every run first puts back the files that interrupted runs left part old, part new, and says
// so, one line a file; what it cannot trust or cannot make sense of it leaves alone, and says
// that too.
InterruptedRuns restore_first() {
  Result<InterruptedRuns> found = restore_interrupted_runs();
  std::string lines;
  if (!found.ok()) {
    const SystemError& error = found.error();
    lines = "prefixed-replace: the undo journals of interrupted runs cannot be listed: " + error.text +
            (error.code != 0 ? " (os error " + std::to_string(error.code) + ")" : std::string()) + "\n";
    write_standard_error(bytes_of(lines));
    return {};
  }
  for (const InterruptedRun& run : found->runs) {
    const std::string file = quoted_for_display(run.path);
    const std::string journal = quoted_for_display(run.journal);
    switch (run.outcome) {
      case InterruptedRunOutcome::restored:
        lines += "prefixed-replace: restored " + file + " as it was before an interrupted run\n";
        break;
      case InterruptedRunOutcome::restore_failed:
        lines += "prefixed-replace: unable to restore " + file + " as it was before an interrupted run: " +
                 escape_for_display(run.why) + "; it may be part old, part new; the next run tries again\n";
        break;
      case InterruptedRunOutcome::left_alone:
        lines += "prefixed-replace: left the undo journal " + journal + " alone" +
                 (run.path.empty() ? std::string() : " (for " + file + ")") + ": " + escape_for_display(run.why) +
                 "; no file was touched\n";
        break;
      case InterruptedRunOutcome::removed:
      case InterruptedRunOutcome::held: break;
    }
  }
  if (!lines.empty()) write_standard_error(bytes_of(lines));
  return std::move(*found);
}

}  // namespace

Result<std::string, FatalError> prompt_line(std::string_view prompt, LineReader& input) {
  std::string line(prompt);
  line += '\n';
  Result<void> printed = write_standard_output(bytes_of(line));
  if (!printed.ok()) return fatal_error(print_failed, printed.error());
  Result<std::string> answer = input.read_line();
  if (!answer.ok()) return fatal_error(read_line_failed, answer.error());
  return std::string(trim_trailing_white_space(*answer));
}

Result<void, FatalError> process_file(const std::string& path, const RewriteRequest& request,
                                      PendingFolderFlush& folders, ProgressLine& progress, CommitBatch& batch,
                                      const InterruptedRuns* interrupted) {
  Result<InputFile> opened = InputFile::open(path);
  if (!opened.ok()) return fatal_error(open_for_reading_failed, opened.error(), path);
  if (const InterruptedRun* journal = interrupted ? interrupted->blocking(opened->identity()) : nullptr) {
    // Its content is not this file's to read: a mix on its way to old or new.
    return invalid(read_file_failed,
                   journal->outcome == InterruptedRunOutcome::held
                       ? "another run of the program is overwriting it in place (its undo journal is \"" +
                             escape_for_display(journal->journal) + "\")"
                       : "an interrupted run left it part old, part new, and restoring it failed: " + journal->why +
                             "; the next run restores it",
                   path);
  }
  if (batch.holds(opened->identity())) {
    // Named again (or reached again by a link) before its first rewrite is committed: this
    // rewrite reads what the first one wrote, so that one is committed, and the file opened
    // again.
    opened->close();
    Result<void, FatalError> earlier = batch.commit(folders);
    if (!earlier.ok()) return earlier.error();
    opened = InputFile::open(path);
    if (!opened.ok()) return fatal_error(open_for_reading_failed, opened.error(), path);
  }
  InputFile& input = *opened;
  progress.begin_file(path, input.size_at_open());
  if (input.is_regular()) {
    Result<FileReplacement> begun = FileReplacement::begin(input);
    if (!begun.ok()) return fatal_error(open_for_writing_failed, begun.error(), path);
    return rewrite_streaming(path, input, std::move(*begun), request, folders, progress, batch);
  }
  // A device or a pipe: read it all, then open it for writing, as it cannot be replaced. The
  // files before it are committed first: a pipe may be long in coming.
  Result<void, FatalError> earlier = batch.commit(folders);
  if (!earlier.ok()) return earlier.error();
  Result<RewriteStats, FatalError> done = rewrite_in_memory(path, input, request, folders, progress);
  if (!done.ok()) return done.error();
  batch.committed_alone(path, *done);
  return {};
}

std::optional<FatalError> run_interactive(const std::vector<std::string>& arguments) {
  LineReader input(read_standard_input);
  RunTracker tracker(arguments);
  PendingFolderFlush folders;
  InterruptedRuns interrupted;
  std::optional<FatalError> failure = without_exhaustion(std::nullopt, [&]() -> std::optional<FatalError> {
    interrupted = restore_first();
    Result<std::string, FatalError> search = prompt_line(search_prompt, input);
    if (!search.ok()) return search.error();
    Result<std::string, FatalError> replacement = prompt_line(replacement_prompt, input);
    if (!replacement.ok()) return replacement.error();
    if (search->empty()) {
      // An empty input is most often a second run in one pipeline, whose answers the first run
      // read: say that, not that a line was blank.
      return invalid("Unable to search for an empty text!",
                     input.ended_before_first_line() ? "standard input ended before the first answer"
                                                     : "the search text is empty once trailing white space is removed");
    }
    const RewriteRequest request = make_rewrite_request(bytes_of(*search), bytes_of(*replacement));

    // Shown only on a terminal, and erased before this returns (and any report is written).
    ProgressLine progress(standard_error_terminal(), arguments.empty() ? 0 : arguments.size() - 1);
    return rewrite_files(arguments, request, folders, progress, tracker, interrupted);
  });
  // Renames are made durable once per folder, and always before the run ends: the files
  // rewritten before a failure stay rewritten, so they must be on disk too.
  Result<void> flushed = folders.flush();
  if (!failure && !flushed.ok()) {
    const std::optional<std::string>& folder = folders.failed_folder();
    failure = folder ? folder_flush_failure(flushed.error(), *folder) : fatal_error(write_failed, flushed.error());
  }
  // The one report of the run: a failed flush after another failure adds to its end state only.
  if (failure) return tracker.ended_by(std::move(*failure), folders);
  return std::nullopt;
}

}  // namespace prefixed_replace
