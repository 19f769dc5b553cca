#pragma once

// A temporary file in the folder of the file it is to replace (file_primitives.hpp's
// TemporaryFile, on Linux).
//
// The calling sequence:
//
//   Result<std::unique_ptr<OsTemporaryFile>> t = OsTemporaryFile::create(folder_fd, name)
//   write the new content through t->fd()   // (NewContent does: at offsets, over a clone)
//   t->flush()                              // on disk before it has a name
//   t->replace(name)                        // the commit: renamed over the file
//     or t->create_as(name)                 // the commit where the name is gone: linked as it
//   (or let it go out of scope: discarded, nothing is left)
//
// The guarantee to readers of `name`: the old file or the whole new one, never a mix.
//
// Where the file system allows (O_TMPFILE) and the kernel's /proc/self/fd is there to link it
// from (see process_descriptors.hpp), the file has no name until the commit, so that a
// SIGKILL or a power cut before it leaves nothing behind; the commit links it under a random
// name and renames that over the target at once, and that name is published to the signal
// handler for those two calls (a SIGKILL in between is the one moment that leaves a file).
// Every link is checked to have made a name for this very file (device and inode); one that
// holds another is removed again and the commit fails.
// Elsewhere it is created under a random name from the start (exclusively, never through a
// link), published all along, and removed at discard or by a termination signal.
//
// The file starts readable and writable by the owner alone, with no ACL: one inherited from a
// default ACL of the folder is removed, so that the replacement grants no access that the
// original did not. The caller gives it the original's owner and mode before the commit.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/file_primitives.hpp"
#include "platform/system_error.hpp"

namespace prefixed_replace {

class OsTemporaryFile final : public TemporaryFile {
 public:
  /// Creates the file in the folder open as `folder_fd` (which must stay open as long as this
  /// lives, unless `owns_folder`: then it is closed with this), for replacing `target_name`
  /// there. A folder that refuses new files fails with the system's code (EACCES, EPERM, EROFS).
  static Result<std::unique_ptr<OsTemporaryFile>> create(int folder_fd, std::string_view target_name,
                                                         bool owns_folder = false);

  OsTemporaryFile(const OsTemporaryFile&) = delete;
  OsTemporaryFile& operator=(const OsTemporaryFile&) = delete;
  /// Discards the file unless it was committed.
  ~OsTemporaryFile() override;

  /// Open for reading and writing.
  int fd() const { return fd_; }

  /// Flushes the content and the attributes to the disk (fsync).
  Result<void> flush() override;

  OsHandle handle() const override { return fd_; }
  Result<void> rename_over(const HeldEntry& entry) override { return replace(entry.name); }
  Result<void> link_as_new(const HeldEntry& entry) override { return create_as(entry.name); }
  OsHandle release_handle() override;

  /// Renames the file over `target_name`, replacing what is there. On failure the file is
  /// still this object's (a refused rename, EBUSY or EXDEV, leaves its content readable
  /// through `fd`).
  Result<void> replace(std::string_view target_name);

  /// Gives the file the name `target_name`, which must not exist: a file created there
  /// meanwhile fails with EEXIST and stays as it is.
  Result<void> create_as(std::string_view target_name);

 private:
  OsTemporaryFile(int folder_fd, int fd, std::string name, int published_slot);
  Result<void> link_under_random_name(std::string_view target_name);
  /// After a link made `name`: it must hold this file; if it holds another, it is removed
  /// and the link fails.
  Result<void> check_linked(const std::string& name, const char* operation);
  void remove_name();
  /// The random name `name` in the folder now holds another file than this one (another
  /// device or inode), or nothing.
  bool holds_other_file(const std::string& name) const;

  int folder_fd_;
  bool owns_folder_ = false;
  int fd_;
  std::string name_;  // the random name it has now; empty while it has none
  int published_slot_;  // where a signal handler finds `name_`; -1 while it has none
  struct stat identity_ {};  // device and inode, to tell this file under a name
  bool committed_ = false;
};

}  // namespace prefixed_replace
