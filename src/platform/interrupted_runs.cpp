/*
 * Walks the journals in the state folder one at a time and turns each into an InterruptedRun
 * record, putting old file contents back where the journal and the file's present bytes allow it.
 * A journal passes the trust checks first; only then does deal_with read it, compare it with the
 * file it names, and apply or drop it. Trouble with one journal ends up in its record's words and
 * the walk goes on. Journals held by a live run, and restores that failed, also add file
 * identities to a blocked list, which callers query afterwards through blocking().
 */
#include "platform/interrupted_runs.hpp"

#include <utility>

#include "platform/journal_restore.hpp"
#include "platform/journaled_file.hpp"
#include "platform/state_folder.hpp"
#include "platform/undo_journal.hpp"

namespace prefixed_replace {
namespace {

// Takes the first eight bytes as a little-endian number and ignores the other eight: bytes 2A 01
// 00 ... give 0x012A, that is 298. Each byte is widened to 64 bits before the shift, because
// shifting a plain int by 32 or more is undefined.
std::uint64_t low_64(const std::array<std::uint8_t, 16>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// A code of 0 means there is no system code to show, so the suffix is dropped: operation "write"
// with code 5 ends in "(os error 5)", with code 0 it ends after the text.
std::string os_words(const SystemError& error) {
  std::string words = error.operation + ": " + error.text;
  if (error.code != 0) words += " (os error " + std::to_string(error.code) + ")";
  return words;
}

// The meaning of decision.at depends on the reason: a file size for unexpected_size, a byte offset
// for the others that print it. The last three reasons give an empty string.
std::string reason_words(const RestoreDecision& decision, const JournalContents& contents) {
  const std::string at = std::to_string(decision.at);
  switch (decision.reason) {
    case RestoreReason::journal_damaged:
      return "the journal is damaged (" + contents.damage + " at byte " + std::to_string(contents.damaged_at) + ")";
    case RestoreReason::file_gone: return "the file is gone";
    case RestoreReason::other_file: return "another file has taken its name";
    case RestoreReason::unexpected_size:
      return "its size (" + at + " bytes) is none the interrupted run gave it: another program changed it";
    case RestoreReason::third_content:
      return "its bytes at offset " + at + " are neither the old nor the new ones: another program changed it";
    case RestoreReason::cut_off_end_not_kept: return "the journal does not hold its end from byte " + at;
    case RestoreReason::windows_overlap: return "the journal is damaged (windows overlap at byte " + at + ")";
    case RestoreReason::changes_wrong:
      return "the journal is damaged (its changes do not give the old bytes at offset " + at + ")";
    case RestoreReason::windows_hold_old_or_new:
    case RestoreReason::finished:
    case RestoreReason::never_started: break;
  }
  return "";
}

// The journal `name`, opened and trusted: read, decided, applied.
InterruptedRun deal_with(const StateFolder& folder, const std::string& name, JournalFile& journal) {
  // The outcome starts as left_alone, so the early returns below that set only `why` report
  // exactly that.
  InterruptedRun run;
  run.journal = folder.path() + "/" + name;
  Result<JournalContents> contents = read_journal(journal);
  if (!contents.ok()) {
    run.why = "the journal cannot be read: " + os_words(contents.error());
    return run;
  }
  run.path = contents->begin.file.path;
  // `done` counts only when the journal is readable; a damaged one falls through to the next check
  // and is kept. The named file is not even opened here.
  if (contents->state == JournalState::never_started || (contents->state == JournalState::readable && contents->done)) {
    run.outcome = InterruptedRunOutcome::removed;
    (void)journal.remove(folder, name);
    return run;
  }
  if (contents->state == JournalState::damaged) {
    run.why = "the journal is damaged (" + contents->damage + " at byte " + std::to_string(contents->damaged_at) + ")";
    return run;
  }
  Result<JournaledFile> file = JournaledFile::open(contents->begin.file.path);
  if (!file.ok()) {
    run.why = "the file cannot be opened: " + os_words(file.error());
    return run;
  }
  // The decision and its application use the same open file, so the path is not looked up again
  // between them.
  Result<RestoreDecision> decision = decide_restore(*contents, journal, *file);
  if (!decision.ok()) {
    run.why = "the file cannot be read: " + os_words(decision.error());
    return run;
  }
  if (decision->action == RestoreAction::remove) {
    run.outcome = InterruptedRunOutcome::removed;
    (void)journal.remove(folder, name);
    return run;
  }
  if (decision->action == RestoreAction::leave_alone) {
    run.why = reason_words(*decision, *contents);
    return run;
  }
  // The journal is removed only after this succeeds; on failure it must stay, since it holds the
  // old bytes a later run needs.
  Result<void> applied = apply_restore(*contents, *decision, journal, *file);
  if (!applied.ok()) {
    run.outcome = InterruptedRunOutcome::restore_failed;
    run.why = os_words(applied.error());
    return run;
  }
  run.outcome = InterruptedRunOutcome::restored;
  (void)journal.remove(folder, name);  // left: the next run finds the windows old, and removes it then
  return run;
}

// Call this only right after pushing the run concerned: the entry refers to the last element of
// `runs`, and an empty list would make the index wrap. An index is kept, not a pointer, because
// `runs` may reallocate as it grows.
void block(InterruptedRuns& runs, const DurableIdentity& file) {
  const std::uint64_t index = low_64(file.file_id);
  runs.blocked.push_back({runs.runs.size() - 1, {file.device_hint, index}, {low_64(file.volume_id), index}});
}

}  // namespace

// A match on either form of the identity is enough. The returned pointer goes into `runs`, so it
// is valid only while that vector is unchanged.
const InterruptedRun* InterruptedRuns::blocking(const FileIdentity& identity) const {
  for (const Blocked& b : blocked) {
    if (b.identity == identity || b.alternative == identity) return &runs[b.run];
  }
  return nullptr;
}

Result<InterruptedRuns> restore_interrupted_runs() {
  InterruptedRuns found;
  Result<StateFolderPlaces> places = state_folder_places();
  if (!places.ok()) return found;
  Result<StateFolder> folder = StateFolder::open(*places);
  if (!folder.ok()) return found;  // no journal can be there: an overwrite in place needs one
  found.state_folder = folder->path();
  Result<std::vector<std::string>> names = folder->journal_names();
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    Result<OpenedJournal> opened = open_trusted_journal(*folder, name);
    if (!opened.ok()) {
      // Gone meanwhile: another run dealt with it.
      InterruptedRun run;
      run.journal = folder->path() + "/" + name;
      run.why = "the journal cannot be opened: " + os_words(opened.error());
      found.runs.push_back(std::move(run));
      continue;
    }
    // Checked before the contents are used: nothing from an untrusted journal is read here, so its
    // record has no path.
    if (opened->trust == JournalTrust::untrusted) {
      InterruptedRun run;
      run.journal = folder->path() + "/" + name;
      run.why = "the journal is " + opened->why + ", not a journal this program made for this user";
      found.runs.push_back(std::move(run));
      continue;
    }
    if (opened->trust == JournalTrust::held_by_another_run) {
      InterruptedRun run;
      run.outcome = InterruptedRunOutcome::held;
      run.journal = folder->path() + "/" + name;
      // The path and the identity are known only if the begin record can be read; otherwise the
      // run is still reported as held, but with no path and no blocked entry.
      if (opened->file) {
        Result<std::optional<JournalBegin>> begin = read_journal_begin(*opened->file);
        if (begin.ok() && *begin) {
          run.path = (*begin)->file.path;
          found.runs.push_back(std::move(run));
          block(found, (*begin)->file);
          continue;
        }
      }
      found.runs.push_back(std::move(run));
      continue;
    }
    found.runs.push_back(deal_with(*folder, name, *opened->file));
    if (found.runs.back().outcome == InterruptedRunOutcome::restore_failed) {
      // The journal is read again because deal_with returns only words and a path, while blocking
      // needs the file's identity.
      Result<JournalContents> contents = read_journal(*opened->file);
      if (contents.ok()) block(found, contents->begin.file);
    }
  }
  return found;
}

}  // namespace prefixed_replace
