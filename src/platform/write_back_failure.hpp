#pragma once

// The failures the write-back finds itself (not the system's), each with its one text. The
// reliability suites and the end-to-end cases look for these texts: they are the program's
// words for what happened to a file.

#include "platform/system_error.hpp"

namespace prefixed_replace {

enum class WriteBackFailure {
  /// The name leads to another file than the one that was read (replaced, or a link planted).
  name_taken,
  /// The file was written, truncated, extended or changed in its attributes since the read.
  changed_meanwhile,
  /// The file's name was removed since the read, and there is nothing to create it in.
  name_gone,
  /// A symbolic link leads to a pipe or socket, which has no name to write back to.
  link_without_name,
  /// A link made for the temporary file holds another file (someone raced the name).
  linked_other_file,
  /// The temporary file's random name holds another file by now.
  temporary_name_taken,
  /// A file that was read whole ended before the bytes it said it had.
  ended_early,
  /// An extended attribute given to the new file reads back different after its owner and mode
  /// were set (it was accepted when the file was created).
  attributes_not_copied,
  /// Another program wrote, appended to or truncated the file while it was overwritten in
  /// place: the windows that still held this run's bytes were put back, the rest left as the
  /// other program made them.
  changed_during_overwrite,
  /// An overwrite in place failed, and putting its old bytes back failed too: the file may hold
  /// old windows and new ones mixed. Never the text of a failure that left the file as it was.
  restore_failed,
};

/// The text of `failure`.
const char* text_of(WriteBackFailure failure);

/// The error for `failure` in `operation` (code 0: found by the program, not the system).
inline SystemError failure(const char* operation, WriteBackFailure kind) { return {operation, 0, text_of(kind)}; }

/// `cause` (its operation and code kept), after which the undo could not put the file back:
/// its text says the file may be mixed (`left_mixed` tells it from every other failure).
SystemError restore_failed_after(const SystemError& cause);

/// True for an error made by `restore_failed_after`: the file may hold a mix.
bool left_mixed(const SystemError& error);

}  // namespace prefixed_replace
