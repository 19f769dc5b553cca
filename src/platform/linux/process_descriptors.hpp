#pragma once

// The kernel's view of this process's open descriptors (/proc/self/fd), trusted only when it is
// the real one.
//
// /proc is only a path: inside a chroot or a container it may be an ordinary folder that
// someone else can write, where a planted `fd/5 -> /etc/shadow` would make the program read a
// link target it never opened, or link that file under a name of the user's. So the folder is
// opened once, checked to be on a proc file system (fstatfs), and every lookup goes relative
// to that descriptor: nothing by path after that check.

#include <optional>
#include <string>

namespace prefixed_replace {

/// The descriptor of /proc/self/fd when it is on a proc file system; -1 when it is missing or
/// is anything else. Opened once per process, at the first call, and never closed.
int trusted_process_descriptors();

/// The path the kernel records for the open descriptor `fd` (links resolved, " (deleted)"
/// appended to a file with no name left), read through `trusted_process_descriptors`; none
/// when that is -1 or the entry cannot be read.
std::optional<std::string> path_of_descriptor(int fd);

}  // namespace prefixed_replace
