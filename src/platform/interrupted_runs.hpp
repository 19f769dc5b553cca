#pragma once

// What every run does first, before its first prompt: the undo journals that interrupted runs
// of this user left in the state folder (state_folder.hpp) are found and dealt with, so that a
// file an overwrite in place was cut off in (a kill, a crash, a power cut) is whole again
// before anything reads it:
//
//   restored          the file held each journaled window's old or new bytes: the old ones
//                     are back, the old size too, flushed; the journal is removed
//   removed           the journal said the overwrite was complete (or never began): removed,
//                     the file not touched
//   left_alone        the journal is not trusted (not this user's own regular file with one
//                     link, not writable by others), damaged, or names a file that is gone or
//                     holds what no step of the overwrite left there: nothing is written, the
//                     journal stays, and the run says so
//   held              a live run's (it holds the journal's lock): not touched
//   restore_failed    the putting back failed: the file may be a mix; the journal stays for
//                     the next run
//
// Files named in the run are then compared with `blocked`: one that a live run is overwriting,
// or whose restore failed, must not be read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/file_system.hpp"

namespace prefixed_replace {

enum class InterruptedRunOutcome { restored, removed, left_alone, held, restore_failed };

struct InterruptedRun {
  InterruptedRunOutcome outcome = InterruptedRunOutcome::left_alone;
  std::string journal;  // its path
  std::string path;     // the file it names, when it could be read (UTF-8)
  std::string why;      // for left_alone and restore_failed: what was found, in words
};

struct InterruptedRuns {
  /// The journals folder, for reports; empty when no state folder served (no journal can
  /// then have been made: every overwrite in place needs one).
  std::string state_folder;
  std::vector<InterruptedRun> runs;

  /// The journal that keeps the file `identity` from being read now (a live run's, or one whose
  /// restore failed); none for every other file.
  const InterruptedRun* blocking(const FileIdentity& identity) const;

  struct Blocked {
    std::size_t run;  // index in `runs`
    FileIdentity identity;
    FileIdentity alternative;  // the same file's number on its volume by the volume's id
  };
  std::vector<Blocked> blocked;
};

/// Finds and deals with every journal in this user's state folder, as the header says. An
/// error is a failure to list the folder; a failure with one journal is that journal's outcome.
Result<InterruptedRuns> restore_interrupted_runs();

}  // namespace prefixed_replace
