#pragma once

// How far a run got when it ended before its last file: the last line of every failure report,
// and the line an interrupt writes. Files are taken one after another, so what the files hold
// is told by a count and a name:
//
//   prefixed-replace: no file was changed
//   prefixed-replace: 2 of 5 files rewritten; not rewritten: "c.dat" and the 2 named after it
//   prefixed-replace: 7 of 7 files rewritten, but the renames in folder "out" may not survive a power cut
//   prefixed-replace: interrupted: 2 of 5 files rewritten; not rewritten: "c.dat" and the 2 named after it
//   prefixed-replace: 2 of 5 files rewritten; "c.dat" is left part old, part new: the next run restores it as it was; not rewritten: the 2 named after it
//
// "Rewritten" files hold their new content (or were left unchanged, with a line that said why);
// "not rewritten" files hold what they held before the run, or what another program left in
// them; a file "left part old, part new" is one whose overwrite in place failed and whose
// putting back failed too: its undo journal stays, and the next run of the program, whatever it
// names, restores it before anything else. The README's table of end states is the reference for what each line means.

#include <cstddef>
#include <optional>
#include <string>

namespace prefixed_replace {

/// Where a run stands.
struct EndState {
  std::size_t files_named = 0;
  /// The first `files_rewritten` files named are done: committed, in order.
  std::size_t files_rewritten = 0;
  /// The file named after them, raw, as given (unused when all are done).
  std::string first_not_rewritten;
  /// A folder whose flush failed: renames in it hold new contents but may not survive a power cut.
  std::optional<std::string> folder_not_durable;
  /// The file named after those done, left a mix for the next run to restore (its overwrite in
  /// place and the putting back both failed).
  bool first_left_for_next_run = false;
};

/// The line for `state`, with its line feed; paths escaped with `escape_for_display`.
/// `interrupted`: the line an interrupt writes.
std::string end_state_line(const EndState& state, bool interrupted = false);

}  // namespace prefixed_replace
