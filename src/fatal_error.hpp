#pragma once

#include <optional>
#include <string>

#include "platform/system_error.hpp"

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
};

/// A failure of `message`'s step caused by `error`, on the file at `path` (if any).
FatalError fatal_error(std::string message, const SystemError& error,
                       std::optional<std::string> path = std::nullopt);

/// The one-line report for standard error, the path escaped so that no control character or
/// invalid byte reaches the terminal:
///   Unable to open file for reading!: No such file or directory (os error 2); file: "a.bin"
std::string format_report(const FatalError& failure);

}  // namespace prefixed_replace
