#pragma once

// A temporary file of the program's own on Windows (file_primitives.hpp's TemporaryFile).
//
//   Result<std::unique_ptr<OsTemporaryFile>> t = OsTemporaryFile::create(folder, target, use)
//   write the new content through t->handle()
//   t->flush()                              // on disk before it has the name
//   t->rename_over(entry) or t->link_as_new(entry)
//   (or let it go out of scope: discarded, nothing is left)
//
// One to be renamed (`TemporaryUse::to_rename`) lies beside the file under a random hidden
// name, published to the console handler before it exists (it is created while interrupts are
// held, so that an interrupt either comes first and nothing is created, or finds the name), and
// deleted at discard or by an interrupt. A scratch file is opened to be deleted on close: the
// system removes it when its handle closes, however the process ends, so it is never published.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/file_primitives.hpp"

namespace prefixed_replace {

class OsTemporaryFile final : public TemporaryFile {
 public:
  /// Creates the file in `folder` (a path, ending in a separator or empty), named after
  /// `target_name`. A folder that refuses new files fails with ERROR_ACCESS_DENIED.
  static Result<std::unique_ptr<OsTemporaryFile>> create(const std::string& folder, const std::string& target_name,
                                                         TemporaryUse use);

  OsTemporaryFile(const OsTemporaryFile&) = delete;
  OsTemporaryFile& operator=(const OsTemporaryFile&) = delete;
  ~OsTemporaryFile() override;

  OsHandle handle() const override { return reinterpret_cast<OsHandle>(handle_); }
  Result<void> flush() override;
  Result<void> rename_over(const HeldEntry& entry) override;
  Result<void> link_as_new(const HeldEntry& entry) override;
  OsHandle release_handle() override;

 private:
  OsTemporaryFile(std::wstring path, HANDLE handle, int published_slot)
      : path_(std::move(path)), handle_(handle), published_slot_(published_slot) {}
  Result<void> move_to(const HeldEntry& entry, bool replacing);

  std::wstring path_;
  HANDLE handle_;
  int published_slot_;  // -1: not published (a scratch file, or committed)
  bool committed_ = false;
};

/// `entry`'s file as a path: its folder's and its name.
std::wstring path_of_entry(const HeldEntry& entry);

/// Runs `attempt` (which returns true on success) again while it fails with a sharing
/// violation (another program, often a virus scanner, holding the file for a moment), waiting
/// 10, 20, 40 ... ms, about 1.3 s in all.
bool retrying_sharing_violations(const std::function<bool()>& attempt);

}  // namespace prefixed_replace
