#pragma once

// The file a journal names, opened for the restore decision and the restore itself
// (platform/journal_restore.hpp): judged, read and written through one handle, so that what is
// written is the file whose identity was compared, whatever the path leads to meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/journal_restore.hpp"
#include "platform/undo_journal.hpp"

namespace prefixed_replace {

class JournaledFile : public FileProbe, public FileRestorer {
 public:
  /// Opens `path` (UTF-8) for reading and writing; a link at its end is not followed (and is
  /// not the file: its identity is none), nor is a device or pipe opened as one. Nothing at
  /// `path` is not an error: `identity` then says none.
  static Result<JournaledFile> open(const std::string& path);

  JournaledFile(JournaledFile&&) noexcept;
  JournaledFile& operator=(JournaledFile&&) noexcept;
  ~JournaledFile() override;

  /// The open file's identity: its number on its volume and the volume's id (Linux: the inode
  /// number and statfs' f_fsid, the device number where the file system has no id; Windows:
  /// the 128-bit file id and the volume serial number), `path` as given.
  Result<std::optional<DurableIdentity>> identity() override;
  Result<std::uint64_t> size() override;
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> space) override;
  Result<void> write_at(std::uint64_t offset, ByteView bytes) override;
  Result<void> truncate(std::uint64_t size) override;
  Result<void> flush() override;

  struct State;

 private:
  explicit JournaledFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// The identity of the open file `file` (an `OsHandle`), found as `name` in the folder held as
/// `folder` (whose path as given is `folder_path`), with the absolute path a later run opens it
/// by: what the journal of an overwrite in place records of its file.
Result<DurableIdentity> durable_identity(std::intptr_t file, std::intptr_t folder, const std::string& folder_path,
                                         const std::string& name);

}  // namespace prefixed_replace
