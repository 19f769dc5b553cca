#pragma once

// The program's control flow: two questions at the console, then one file after another.
// Knows nothing of the data format beyond what the rewriter reports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commit_batch.hpp"
#include "fatal_error.hpp"
#include "platform/file_system.hpp"
#include "progress_line.hpp"
#include "rewriter/rewriter.hpp"
#include "text/line_reader.hpp"

namespace prefixed_replace {
struct InterruptedRuns;
}

namespace prefixed_replace {

inline constexpr std::string_view search_prompt = "What are you searching for?: ";
inline constexpr std::string_view replacement_prompt = "What are you replacing it with?: ";

/// The whole run: asks for the search text and its replacement, then rewrites every file
/// named in `arguments` (the program's name first, then the paths) in order. Returns the
/// failure that stopped the run, or none when every file was rewritten.
std::optional<FatalError> run_interactive(const std::vector<std::string>& arguments);

/// Writes `prompt` and a line feed to standard output, reads one line from `input` and
/// returns it without its trailing white space.
Result<std::string, FatalError> prompt_line(std::string_view prompt, LineReader& input);

/// Rewrites the file at `path` with `request`. The new content of a file that is replaced by
/// rename waits in `batch` for its commit, with those of the files before it, so that their
/// flushes overlap; every other file is committed at once, after the files waiting. A rename
/// leaves its folder in `folders`, to be flushed before the run ends; `progress` hears of the
/// file and its bytes as they are read; left occurrences are reported as each file is
/// committed. On failure the file is wholly as it was (or as another program left it), and the
/// files waiting in `batch` are still waiting.
/// A file that `interrupted` says must not be read (a live run overwrites it in place, or an
/// interrupted run's restore failed) stops the run before it is read.
Result<void, FatalError> process_file(const std::string& path, const RewriteRequest& request,
                                      PendingFolderFlush& folders, ProgressLine& progress, CommitBatch& batch,
                                      const InterruptedRuns* interrupted = nullptr);

}  // namespace prefixed_replace
