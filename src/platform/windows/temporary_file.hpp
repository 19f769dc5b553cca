#pragma once

// A temporary file of the program's own on Windows (file_primitives.hpp's TemporaryFile).
//
//   Result<std::unique_ptr<OsTemporaryFile>> t = OsTemporaryFile::create_beside(folder, target, use)
//   write the new content through t->handle()
//   t->flush()                              // on disk before it has the name
//   t->rename_over(entry) or t->link_as_new(entry)
//   (or let it go out of scope: discarded, nothing is left)
//
// One beside the file is created in the held folder, through its handle, under a random hidden
// name, and marked to be deleted when its handle closes: the system closes a process's handles
// however it ends (a console interrupt, TerminateProcess), so nothing is left of it but after a
// power cut. The mark is taken back only right before the rename (with termination held), and
// set again if the rename fails. A scratch file in the system's folder for temporary files is
// opened to be deleted on close, by path: it is never renamed.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/file_primitives.hpp"

namespace prefixed_replace {

class OsTemporaryFile final : public TemporaryFile {
 public:
  /// Creates the file in the held folder `folder`, named after `target_name`. A folder that
  /// refuses new files fails with ERROR_ACCESS_DENIED. One to rename is open with the rights
  /// to take the original's security and to be renamed; a scratch one is never renamed.
  static Result<std::unique_ptr<OsTemporaryFile>> create_beside(OsHandle folder, const std::string& target_name,
                                                                TemporaryUse use);
  /// Creates a scratch file in `folder` (a path ending in a separator), named after
  /// `target_name`.
  static Result<std::unique_ptr<OsTemporaryFile>> create_scratch(const std::string& folder,
                                                                 const std::string& target_name);

  OsTemporaryFile(const OsTemporaryFile&) = delete;
  OsTemporaryFile& operator=(const OsTemporaryFile&) = delete;
  ~OsTemporaryFile() override;

  OsHandle handle() const override { return reinterpret_cast<OsHandle>(handle_); }
  Result<void> flush() override;
  Result<void> rename_over(const HeldEntry& entry) override;
  Result<void> link_as_new(const HeldEntry& entry) override;
  OsHandle release_handle() override;

 private:
  explicit OsTemporaryFile(HANDLE handle) : handle_(handle) {}
  Result<void> move_to(const HeldEntry& entry, bool replacing);

  HANDLE handle_;
  bool committed_ = false;
};

/// Runs `attempt` (which returns true on success) again while it fails with one of the
/// system's answers to another program holding the file for a moment (a virus scanner, an
/// indexer): a sharing or lock violation, or where `access_denied_too`, a refusal of access
/// (what a rename over a file that another program has open gets). Waits 10, 20, 40 ... ms,
/// about 1.3 s in all.
bool retrying_sharing_violations(const std::function<bool()>& attempt, bool access_denied_too = false);

}  // namespace prefixed_replace
