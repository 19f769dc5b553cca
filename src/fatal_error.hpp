#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"

namespace prefixed_replace {

/// A failure that ends the run: the fixed message of the step that failed ("Unable to ...!"),
/// the underlying error, and for a step on a file, its path.
struct FatalError {
  std::string message;
  /// The underlying error: for one from the system its text and numeric code, for one the
  /// program found itself its own text.
  std::string description;
  /// The file the step worked on, as given on the command line (which may be ""); none for a
  /// step on no file.
  std::optional<std::string> path;
  /// The system operation that failed, when it adds to the message ("fsync", "rename").
  std::string operation;
  /// The folder the step worked on (a flush of its renames), as the report shows it.
  std::optional<std::string> folder;
  /// The file the failure left part old, part new, whose undo journal the next run applies
  /// before anything else.
  std::optional<std::string> left_for_next_run;
  /// What the files hold now (`end_state_line`), the report's last line; empty: none.
  std::string end_state;
};

/// The failure of the flush of `folder`, after which the renames made in it may not survive a
/// power cut.
FatalError folder_flush_failure(const SystemError& error, const std::string& folder);

/// A failure of `message`'s step caused by `error`, on the file at `path` (if any).
FatalError fatal_error(std::string message, const SystemError& error,
                       std::optional<std::string> path = std::nullopt);

/// The report for standard error, the paths escaped so that no control character or invalid
/// byte reaches the terminal: the failure's line, then the end state's:
///   Unable to open file for reading!: No such file or directory (os error 2); file: "a.bin", during: open
///   prefixed-replace: 1 of 3 files rewritten; not rewritten: "a.bin" and the 1 named after it
std::string format_report(const FatalError& failure);

}  // namespace prefixed_replace
