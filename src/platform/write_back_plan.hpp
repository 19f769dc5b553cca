#pragma once

// How a file's new content reaches it: the one decision, made from what is known about the
// file, the same on every platform. The platform layer gathers the facts (some only as it goes:
// a folder that refuses a temporary file is known when the create fails, a mount point when the
// rename is refused) and asks again whenever a fact changes.
//
//   regular, one link, owner restorable, every attribute      -> rename over (old or new, never a mix;
//     copied and read back equal (or none)                         the new file has them all)
//   several hard links                                        -> in place (every name sees the change)
//   extended attributes or an ACL that cannot be copied: a    -> in place (a new file would lose them)
//     list of them that cannot be read (too long, a failing
//     disk), a name the process may not set, a file system
//     that refuses one, a value that reads back different
//   alternate data streams (Windows: a Zone.Identifier, ...)  -> in place (a new file would lose them)
//   security a new file cannot be given (Windows: a DACL that  -> in place (the file's protection stays)
//     cannot be read or set, an encrypted file)
//   owner or group the process cannot give a new file         -> in place (the owner stays)
//   folder refuses a temporary file, or cannot be flushed     -> in place (a rename could not be made durable)
//   a mount point (the rename is refused)                     -> in place
//   a device, a pipe, anything not a regular file             -> write through (nothing to rename over)
//
// A file whose name is gone by the time of the commit is created again by the rename path.

#include <cstdint>

namespace prefixed_replace {

enum class WriteBackMethod {
  /// A complete temporary file in the same folder, flushed, then renamed over the name.
  rename_over,
  /// The file itself is overwritten: room reserved first, the old bytes put back on failure.
  in_place,
  /// Written as it comes, for what cannot be replaced or reserved (devices, pipes).
  write_through,
};

enum class WriteBackReason {
  plain_file,
  several_hard_links,
  attributes_not_copyable,
  alternate_data_streams,
  security_not_copyable,
  owner_not_restorable,
  folder_refuses_temporary,
  folder_cannot_be_flushed,
  mount_point,
  not_a_regular_file,
};

/// What is known about a file at the moment of the decision.
struct WriteBackFacts {
  bool regular = true;
  std::uint64_t link_count = 1;
  /// Extended attributes (an ACL among them) that a new file could not be given exactly; what
  /// can be copied is (Linux: user.*, trusted.* and security.* as the process may set them).
  bool attributes_not_copyable = false;
  bool owner_restorable = true;
  bool folder_refuses_temporary = false;
  bool folder_cannot_be_flushed = false;
  bool mount_point = false;
  bool alternate_data_streams = false;
  bool security_copyable = true;
};

struct WriteBackPlan {
  WriteBackMethod method;
  WriteBackReason reason;
};

/// The method for a file with `facts`, and the first fact (in the order of the table above)
/// that forced it.
WriteBackPlan plan_write_back(const WriteBackFacts& facts);

}  // namespace prefixed_replace
