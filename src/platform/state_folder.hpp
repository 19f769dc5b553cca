#pragma once

// The user's state folder, where the undo journals of interrupted runs wait for the next run,
// and the journal files in it. A journal tells a later run to write old bytes back into a
// file, so the folder and the files must be this user's own and beyond the reach of any other
// user: a journal planted or swapped in by someone else must never make a run (a root run
// least of all) write anything.
//
// The folder is the first of these that serves:
//   1. $XDG_STATE_HOME, or $HOME/.local/state where that is unset (on Windows %LOCALAPPDATA%);
//   2. .local/state in the home of the user's password entry (on Windows the user's local
//      application data folder as the system knows it);
//   3. (POSIX) a folder of the user's own under /var/tmp, which survives a reboot, named
//      prefixed-replace-<numeric user id>: created by this run with mode 0700, or found owned
//      by the user, not writable by group or others, and not a link.
// A place serves when every folder on its path is reached without following a link (each
// opened from the one before, never by the whole path), the last is owned by the user running
// and not writable by group or others, and each before it is owned by the user or by root and
// writable by others only with the sticky bit (as /tmp is). A relative path, or one with "."
// or "..", does not serve. What is missing below a folder that serves is created, mode 0700.
// Inside it the journals live in prefixed-replace/journals, created mode 0700.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/undo_journal.hpp"

namespace prefixed_replace {

struct OpenedJournal;

/// Where the state folder may be; an empty string is a place that is not there.
struct StateFolderPlaces {
  std::string state_home;    // $XDG_STATE_HOME; on Windows %LOCALAPPDATA%
  std::string home;          // $HOME (POSIX only)
  std::string account_home;  // the password entry's home; on Windows the known folder
  std::string shared_base;   // /var/tmp (POSIX only)
};

/// The places this process would use: its environment, its password entry, /var/tmp.
Result<StateFolderPlaces> state_folder_places();

enum class StateFolderSource { state_home, home, account_home, shared_base };

/// The journals folder, held open: every journal is created, listed, opened and removed
/// through it, never by a path.
class StateFolder {
 public:
  /// Finds the state folder in `places` as the header says, and the journals folder in it.
  /// Fails, naming why each place did not serve, when none does.
  static Result<StateFolder> open(const StateFolderPlaces& places);

  StateFolder(StateFolder&&) noexcept;
  StateFolder& operator=(StateFolder&&) noexcept;
  ~StateFolder();

  StateFolderSource source() const { return facts_.source; }
  /// The journals folder's path, for reports.
  const std::string& path() const { return facts_.path; }
  /// Why the places before the one used did not serve, one line each.
  const std::vector<std::string>& refused() const { return facts_.refused; }

  /// The names in the folder that end in ".journal".
  Result<std::vector<std::string>> journal_names() const;
  /// Flushes the folder, so that a journal created in it is found after a power cut.
  Result<void> flush() const;

  struct State;
  struct Facts {
    StateFolderSource source = StateFolderSource::state_home;
    std::string path;
    std::vector<std::string> refused;
  };

 private:
  StateFolder(std::unique_ptr<State> state, Facts facts);
  friend class JournalFile;
  friend Result<OpenedJournal> open_trusted_journal(const StateFolder&, const std::string&);
  std::unique_ptr<State> state_;
  Facts facts_;
};

/// A journal file of this run, open for reading and appending and locked against every other
/// run (POSIX: an open file description lock, so that another open of it fails even in this
/// process; Windows: a handle that shares nothing) until it is closed.
class JournalFile : public JournalSink, public JournalSource {
 public:
  /// Creates the journal `name` in `folder`: a new file (never one that is there), mode 0600
  /// without an inherited ACL, locked. The folder is not flushed.
  static Result<JournalFile> create(const StateFolder& folder, const std::string& name);

  JournalFile(JournalFile&&) noexcept;
  JournalFile& operator=(JournalFile&&) noexcept;
  ~JournalFile() override;

  /// Takes room on the disk for `bytes` of journal without changing its size (what appends
  /// later fill), so that running out of room stops the run before anything is overwritten.
  /// Where the file system cannot reserve, the error says so. Where the system has no call to
  /// set room aside (wine), the file's end is moved there instead: zeros past the records,
  /// which a reader takes for the journal's end.
  Result<void> reserve(std::uint64_t bytes);

  Result<void> append(ByteView bytes) override;
  /// Makes what was appended durable (its data and the file's size).
  Result<void> flush() override;
  Result<std::uint64_t> size() override;
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> space) override;

  /// Removes this journal, open as `name` in `folder`, and flushes the folder: through the open
  /// file, never by its name alone, so that a file put under the name meanwhile stays (POSIX:
  /// the name must still hold this file; Windows: the file is marked to go when it is closed).
  /// The lock is kept until the file is closed.
  Result<void> remove(const StateFolder& folder, const std::string& name);

  struct State;

 private:
  explicit JournalFile(std::unique_ptr<State> state);
  friend Result<OpenedJournal> open_trusted_journal(const StateFolder&, const std::string&);
  std::unique_ptr<State> state_;
};

enum class JournalTrust {
  trusted,              // opened and locked: this run may act on it
  held_by_another_run,  // a live run's: skip it
  untrusted             // see `why`; never act on it
};

struct OpenedJournal {
  JournalTrust trust = JournalTrust::untrusted;
  /// For `trusted`; for `held_by_another_run` where the OS lets it be opened (POSIX), open to
  /// be read only, without the lock: which file that run overwrites.
  std::optional<JournalFile> file;
  std::string why;                  // for `untrusted`: what is wrong with the file
};

/// Opens the journal `name` in `folder` without following a link, and trusts it only when it
/// is a regular file with one link, owned by the user running and not writable by group or
/// others; then takes its lock. A missing name is an error.
Result<OpenedJournal> open_trusted_journal(const StateFolder& folder, const std::string& name);

/// The name of the journal marked `nonce`: its bytes in hexadecimal, then ".journal".
std::string journal_file_name(const JournalNonce& nonce);

/// A fresh nonce from the system's source of random bytes.
Result<JournalNonce> random_journal_nonce();

}  // namespace prefixed_replace
