// The write-back's primitives on Linux (file_primitives.hpp). What each call relies on:
//
// - Every call after the first open works relative to the folder opened then (openat,
//   fstatat, renameat), so a folder renamed or replaced meanwhile cannot redirect a write.
// - Names are opened with O_NOFOLLOW after the first open: a symbolic link planted in place of
//   a file is never followed. The first open follows a link only when the name was one, and the
//   file it leads to is found again from the open descriptor (/proc/self/fd, once it is known
//   to be the kernel's), and the folder opened for it must then be seen to hold that very file
//   (device and inode, looked up in the open folder) before anything is written.
// - A rename is made durable by an fsync of its folder, open for reading (O_PATH is not enough).
// - A close after a successful fsync is not a failure: the data is on disk, the file is new,
//   and reporting it as failed would make the user apply the change twice.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file_primitives.hpp"
#include "platform/linux/descriptor_io.hpp"
#include "platform/linux/flush_pool.hpp"
#include "platform/linux/interrupts.hpp"
#include "platform/linux/process_descriptors.hpp"
#include "platform/linux/temporary_file.hpp"
#include "platform/console.hpp"
#include "platform/temporary_name.hpp"
#include "platform/write_back_failure.hpp"

namespace prefixed_replace {

const char* const path_separators = "/";

namespace {

int fd_of(OsHandle handle) { return static_cast<int>(handle); }

std::uint64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u + static_cast<std::uint64_t>(time.tv_nsec);
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  stamp.regular = S_ISREG(st.st_mode);
  // A device node is its device number too: a node swapped for another on the same inode
  // number of another file system is caught by the device field already.
  stamp.node = (static_cast<std::uint64_t>(st.st_mode & S_IFMT) << 48) ^ static_cast<std::uint64_t>(st.st_rdev);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  stamp.link_count = static_cast<std::uint64_t>(st.st_nlink);
  stamp.modified = nanoseconds(st.st_mtim);
  stamp.changed = nanoseconds(st.st_ctim);
  return stamp;
}

// Whether the process can give a file it creates the owner and group `st` names.
bool can_give_owner(const struct stat& st) {
  static const uid_t user = ::geteuid();
  static const gid_t group = ::getegid();
  if (user == 0) return true;
  if (st.st_uid != user) return false;
  if (st.st_gid == group) return true;
  static const std::vector<gid_t> groups = [] {
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> ids(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, ids.data()) < 0) ids.clear();
    return ids;
  }();
  for (const gid_t member_of : groups) {
    if (member_of == st.st_gid) return true;
  }
  return false;
}

// ---- Extended attributes ------------------------------------------------------------------
//
// A new file is given the original's extended attributes (its ACL among them) or the file is
// overwritten in place, where nothing of it is lost: never is an attribute dropped silently.
// - The list is read whole: ERANGE (it grew between asking its size and reading it) asks its
//   size again; E2BIG (names past the 64 KiB one list may hold), a failing disk or any other
//   error is never taken for "none". Only a file system without such attributes has none.
// - An SELinux label is not copied: the new file gets its folder's, as the old one did.
// - Other system.* names than the access ACL (an NFSv4 ACL, ...) mean the file system's own
//   rules: not copied, the file stays in place.
// - The names the process may not set (trusted.* and most of security.* without privilege) are
//   refused by the system when the new file is first given them, before its first byte: then
//   it is overwritten in place instead. trusted.* is not even listed to a process without
//   CAP_SYS_ADMIN, so it cannot be seen, nor kept, there.
// - A change of owner clears a file capability (security.capability), and so does a write:
//   it is given last, after the owner and the mode. A change of mode resets the ACL's mask
//   from the group bits, and setting the ACL resets the mode's: the ACL goes between owner and
//   mode (both the original's, so they agree), and everything is read back and compared after.
// - A change of an attribute by another program after the read changes the original's ctime,
//   which the change check at the commit compares.

constexpr std::string_view selinux_label = "security.selinux";
constexpr std::string_view access_acl = "system.posix_acl_access";
constexpr std::string_view file_capability = "security.capability";

struct Attribute {
  std::string name;
  std::string value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
  // By hand: libc++ 14's strings have no three-way comparison to default one from.
  friend bool operator<(const Attribute& a, const Attribute& b) {
    return std::tie(a.name, a.value) < std::tie(b.name, b.value);
  }
};

bool not_supported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// The NUL-separated names of `fd`'s attributes; empty on a file system that has none.
Result<std::string> attribute_names(int fd) {
  std::string names(1024, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::flistxattr(fd, names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size));
      return names;
    }
    if (not_supported(errno)) return std::string();
    if (errno != ERANGE) return last_system_error("list extended attributes");
    const ssize_t needed = ::flistxattr(fd, nullptr, 0);
    if (needed < 0) {
      if (not_supported(errno)) return std::string();
      return last_system_error("list extended attributes");
    }
    names.assign(static_cast<std::size_t>(needed) + 1024, '\0');
  }
  return system_error("list extended attributes", ERANGE);
}

// The value of `name`; ERANGE (it grew meanwhile) asks its size again.
Result<std::string> attribute_value(int fd, const std::string& name) {
  std::string value(256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return value;
    }
    if (errno != ERANGE) return last_system_error("read extended attribute");
    const ssize_t needed = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (needed < 0) return last_system_error("read extended attribute");
    value.assign(static_cast<std::size_t>(needed) + 256, '\0');
  }
  return system_error("read extended attribute", ERANGE);
}

// Every attribute of `fd` but its SELinux label, sorted by name.
Result<std::vector<Attribute>> read_attributes(int fd) {
  Result<std::string> names = attribute_names(fd);
  if (!names.ok()) return names.error();
  std::vector<Attribute> attributes;
  std::string_view list = *names;
  while (!list.empty()) {
    const std::string_view name = list.substr(0, list.find('\0'));
    list.remove_prefix(std::min(list.size(), name.size() + 1));
    if (name.empty() || name == selinux_label) continue;
    Attribute attribute{std::string(name), {}};
    Result<std::string> value = attribute_value(fd, attribute.name);
    if (!value.ok()) return value.error();
    attribute.value = std::move(*value);
    attributes.push_back(std::move(attribute));
  }
  std::sort(attributes.begin(), attributes.end());
  return attributes;
}

// Whether a new file could be given `attribute` at all, by its name alone.
bool copyable_name(std::string_view name) {
  return name.starts_with("user.") || name.starts_with("trusted.") || name.starts_with("security.") ||
         name == access_acl;
}

Result<void> set_attribute(int fd, const Attribute& attribute) {
  if (::fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) < 0) {
    return last_system_error("set extended attribute");
  }
  return {};
}

// Gives `fd` `attribute` and reads it back: equal, or the failure.
Result<void> give_attribute(int fd, const Attribute& attribute) {
  Result<void> set = set_attribute(fd, attribute);
  if (!set.ok()) return set;
  Result<std::string> back = attribute_value(fd, attribute.name);
  if (!back.ok()) return back.error();
  if (*back != attribute.value) return failure("set extended attribute", WriteBackFailure::attributes_not_copied);
  return {};
}

// Splits `path` into its folder and its last component: "a/b.bin" -> "a", "b.bin";
// "b.bin" -> ".", "b.bin"; "/b" -> "/", "b"; "d/" -> "d", "." (the folder itself).
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  std::string folder = path.substr(0, slash == 0 ? 1 : slash);
  if (slash + 1 == path.size()) return {std::move(folder), "."};
  return {std::move(folder), path.substr(slash + 1)};
}

Result<HeldEntry> hold_folder_of(const std::string& path) {
  auto [folder, name] = split_path(path);
  HeldEntry entry;
  entry.name = std::move(name);
  entry.folder_path = folder;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A folder the user may search and write but not list: usable, but fsync needs a
    // descriptor open for reading, so a rename there could not be made durable.
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    entry.folder_flushable = false;
  }
  if (fd < 0) return last_system_error("open");
  entry.folder = fd;
  return entry;
}

// Where the open file `fd` lives, found from the descriptor itself: the kernel's record of the
// path it was opened by, links resolved. Where the kernel's record cannot be trusted, the path
// resolved again. Either is only a lead: the folder it names must then be proved to hold the
// file.
Result<std::string> path_of_open_file(int fd, const std::string& fallback_path) {
  if (std::optional<std::string> recorded = path_of_descriptor(fd)) return std::move(*recorded);
  char* resolved = ::realpath(fallback_path.c_str(), nullptr);
  if (resolved == nullptr) return last_system_error("resolve symbolic link");
  std::string path(resolved);
  std::free(resolved);
  return path;
}

// The original's owner, mode and extended attributes, given to the new file.
struct OwnerAndMode final : OriginalProtection {
  uid_t user = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::vector<Attribute> attributes;  // sorted by name; no SELinux label
};

class LinuxPrimitives final : public FilePrimitives {
 public:
  Result<OpenedInput> open_for_reading(const std::string& path) override {
    OpenedInput opened;
    // Closed on every way out but success.
    struct Guard {
      OpenedInput& opened;
      bool keep = false;
      ~Guard() {
        if (keep) return;
        if (opened.handle != no_handle) ::close(fd_of(opened.handle));
        if (opened.entry.folder != no_handle) ::close(fd_of(opened.entry.folder));
      }
    } guard{opened};
    Result<HeldEntry> entry = hold_folder_of(path);
    if (!entry.ok()) return entry.error();
    opened.entry = std::move(*entry);
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    const int folder = fd_of(opened.entry.folder);
    // Not following a link at first tells, without another call, whether the name is one.
    int fd = ::openat(folder, opened.entry.name.c_str(), flags | O_NOFOLLOW);
    struct stat st {};
    if (fd >= 0) {
      opened.handle = fd;
      if (::fstat(fd, &st) < 0) return last_system_error("stat");
      opened.stamp = stamp_of(st);
      guard.keep = true;
      return opened;
    }
    if (errno != ELOOP) return last_system_error("open");

    // A symbolic link: the file it leads to is read, and is the one replaced (the link stays).
    fd = ::openat(folder, opened.entry.name.c_str(), flags);
    if (fd < 0) return last_system_error("open");
    opened.handle = fd;
    if (::fstat(fd, &st) < 0) return last_system_error("stat");
    opened.stamp = stamp_of(st);
    // Removed since the open (the kernel's record ends in " (deleted)"): there is no folder left
    // that holds it, and none to create it in.
    if (st.st_nlink == 0) return failure("resolve symbolic link", WriteBackFailure::name_gone);
    Result<std::string> target = path_of_open_file(fd, path);
    if (!target.ok()) return target.error();
    // "pipe:[123]", "socket:[456]": nothing with a name to write back to.
    if (!target->starts_with('/')) return failure("resolve symbolic link", WriteBackFailure::link_without_name);
    Result<HeldEntry> target_entry = hold_folder_of(*target);
    if (!target_entry.ok()) return target_entry.error();
    ::close(fd_of(opened.entry.folder));
    opened.entry = std::move(*target_entry);
    // The folder just opened by path must hold the file that was read: a folder swapped
    // meanwhile (or a lying /proc) would otherwise make the commit create the file where it
    // never was. A name that is not there is not a reason to create one.
    Result<std::optional<FileStamp>> there = stat_entry(opened.entry, "resolve symbolic link");
    if (!there.ok()) return there.error();
    if (!*there) return failure("resolve symbolic link", WriteBackFailure::name_gone);
    if ((*there)->identity != opened.stamp.identity) return failure("resolve symbolic link", WriteBackFailure::name_taken);
    guard.keep = true;
    return opened;
  }

  Result<std::size_t> read(OsHandle file, std::span<std::uint8_t> space) override {
    for (;;) {
      const ssize_t got = ::read(fd_of(file), space.data(), space.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return last_system_error("read");
    }
  }

  Result<void> seek_to_start(OsHandle file) override {
    if (::lseek(fd_of(file), 0, SEEK_SET) < 0) return last_system_error("seek");
    return {};
  }

  Result<std::optional<FileStamp>> stat_entry(const HeldEntry& entry, const char* operation) override {
    struct stat now {};
    if (::fstatat(fd_of(entry.folder), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno == ENOENT) return std::optional<FileStamp>();
      return last_system_error(operation);
    }
    return std::optional<FileStamp>(stamp_of(now));
  }

  Result<FileStamp> stat(OsHandle file) override {
    struct stat now {};
    if (::fstat(fd_of(file), &now) < 0) return last_system_error("stat");
    return stamp_of(now);
  }

  // O_NONBLOCK for a regular file: a pipe planted in its place must not hang the open.
  Result<std::optional<OsHandle>> open_for_writing(const HeldEntry& entry, const FileStamp& original) override {
    const int flags = original.regular ? O_RDWR | O_NONBLOCK : O_WRONLY;
    const int fd = ::openat(fd_of(entry.folder), entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return std::optional<OsHandle>(fd);
    if (errno == ENOENT && original.regular) return std::optional<OsHandle>();
    if (errno == ELOOP) return failure("open", WriteBackFailure::name_taken);  // a link, not followed
    return last_system_error("open");
  }

  Result<std::unique_ptr<OriginalProtection>> learn_protection(OsHandle input, OsHandle target,
                                                               const HeldEntry& entry, WriteBackFacts& facts) override {
    struct stat st {};
    if (::fstat(fd_of(input), &st) < 0) return last_system_error("stat");
    learned_ = {entry.folder, entry.name, st.st_dev, static_cast<std::uint64_t>(st.st_size)};
    auto kept = std::make_unique<OwnerAndMode>();
    kept->user = st.st_uid;
    kept->group = st.st_gid;
    kept->mode = st.st_mode & 07777;
    if (target != no_handle) {
      Result<std::vector<Attribute>> attributes = read_attributes(fd_of(target));
      if (attributes.ok()) {
        kept->attributes = std::move(*attributes);
        facts.attributes_not_copyable =
            std::any_of(kept->attributes.begin(), kept->attributes.end(),
                        [](const Attribute& attribute) { return !copyable_name(attribute.name); });
      } else {
        facts.attributes_not_copyable = true;
      }
      facts.owner_restorable = can_give_owner(st);
      facts.folder_cannot_be_flushed = !entry.folder_flushable;
    }
    return std::unique_ptr<OriginalProtection>(std::move(kept));
  }

  // A scratch file goes to the system's folder for temporary files ($TMPDIR, or /tmp), so that
  // the file's own disk needs room only for growth. The file's own folder takes it instead only
  // where that is sound and known before the first byte: the folder for temporary files cannot
  // be opened or refuses a file, or it has less room than the file's size while the file's own
  // folder is on another file system with that room. One that fills up later is not left for
  // the file's folder halfway (the content is made once, as it streams): its failure names it
  // (`in_scratch_folder`).
  Result<std::unique_ptr<TemporaryFile>> create_temporary(const HeldEntry& beside, TemporaryUse use) override {
    if (use == TemporaryUse::scratch) {
      const char* folder = std::getenv("TMPDIR");
      if (folder == nullptr || folder[0] != '/') folder = "/tmp";
      const int staging = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (staging >= 0 && !better_beside(staging, beside)) {
        Result<std::unique_ptr<OsTemporaryFile>> created = OsTemporaryFile::create(staging, beside.name, true);
        if (created.ok()) {
          struct stat st {};
          if (::fstat((*created)->fd(), &st) == 0) {
            std::erase_if(scratch_, [&](const ScratchFile& kept) { return !kept.still_open(); });
            scratch_.push_back({(*created)->fd(), st.st_dev, st.st_ino, folder});
          }
          return std::unique_ptr<TemporaryFile>(std::move(*created));
        }
      } else if (staging >= 0) {
        ::close(staging);
      }
    }
    Result<std::unique_ptr<OsTemporaryFile>> created = OsTemporaryFile::create(fd_of(beside.folder), beside.name);
    if (!created.ok()) return created.error();
    return std::unique_ptr<TemporaryFile>(std::move(*created));
  }

  // Created readable and writable by the owner alone, with no ACL (temporary_file.hpp). Every
  // attribute is tried on the empty file, while the process may still write it whatever the
  // original's mode: one the system refuses or changes keeps the original in place. The ACL and
  // a capability are taken off again (the ACL would open the file to others while it is
  // written; a write clears the capability anyway) and given again before the flush.
  Result<ProtectionGiven> protect_from_start(TemporaryFile& file, const OriginalProtection& original,
                                             bool refusal_is_failure) override {
    const auto& kept = static_cast<const OwnerAndMode&>(original);
    const int fd = fd_of(file.handle());
    bool acl_taken_off = false;
    for (const Attribute& attribute : kept.attributes) {
      Result<void> given = give_attribute(fd, attribute);
      if (!given.ok()) {
        if (refusal_is_failure) return given.error();
        return ProtectionGiven::attributes_refused;
      }
      if (attribute.name == access_acl || attribute.name == file_capability) {
        if (::fremovexattr(fd, attribute.name.c_str()) < 0) return last_system_error("remove extended attribute");
        acl_taken_off = acl_taken_off || attribute.name == access_acl;
      }
    }
    // Setting the ACL set the mode's group and other bits from it.
    if (acl_taken_off && ::fchmod(fd, S_IRUSR | S_IWUSR) < 0) return last_system_error("chmod");
    return ProtectionGiven::done;
  }

  Result<void> protect_before_flush(TemporaryFile& file, const OriginalProtection& original) override {
    const auto& kept = static_cast<const OwnerAndMode&>(original);
    const int fd = fd_of(file.handle());
    // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (::fchown(fd, kept.user, kept.group) < 0) return last_system_error("chown");
    const auto named = [&](std::string_view name) {
      return std::find_if(kept.attributes.begin(), kept.attributes.end(),
                          [&](const Attribute& attribute) { return attribute.name == name; });
    };
    if (const auto acl = named(access_acl); acl != kept.attributes.end()) {
      Result<void> set = set_attribute(fd, *acl);
      if (!set.ok()) return set;
    }
    if (::fchmod(fd, kept.mode) < 0) return last_system_error("chmod");
    if (const auto capability = named(file_capability); capability != kept.attributes.end()) {
      Result<void> set = set_attribute(fd, *capability);
      if (!set.ok()) return set;
    }
    // What the new file has now is what a reader will see after the rename.
    struct stat st {};
    if (::fstat(fd, &st) < 0) return last_system_error("stat");
    Result<std::vector<Attribute>> now = read_attributes(fd);
    if (!now.ok()) return now.error();
    if ((st.st_mode & 07777) != kept.mode || *now != kept.attributes) {
      return failure("copy extended attributes", WriteBackFailure::attributes_not_copied);
    }
    return {};
  }

  Result<std::size_t> read_at(OsHandle file, std::span<std::uint8_t> space, std::uint64_t offset) override {
    return prefixed_replace::read_at(fd_of(file), space, offset);
  }

  Result<void> write_at(OsHandle file, std::span<const ByteView> pieces, std::uint64_t offset) override {
    Result<void> written = pieces.size() == 1 ? write_all_at(fd_of(file), pieces[0], offset)
                                              : write_all_gathered_at(fd_of(file), pieces, offset);
    if (!written.ok()) return in_scratch_folder(fd_of(file), std::move(written.error()));
    return written;
  }

  Result<void> write_through(OsHandle file, ByteView bytes) override { return write_all(fd_of(file), bytes); }

  Result<void> reserve(OsHandle file, std::uint64_t offset, std::uint64_t length) override {
    const int failed = ::posix_fallocate(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length));
    if (failed != 0) return in_scratch_folder(fd_of(file), system_error("reserve space", failed));
    return {};
  }

  Result<void> truncate(OsHandle file, std::uint64_t size) override {
    if (::ftruncate(fd_of(file), static_cast<off_t>(size)) < 0) return last_system_error("truncate");
    return {};
  }

  Result<void> punch_hole(OsHandle file, std::uint64_t offset, std::uint64_t length) override {
    if (::fallocate(fd_of(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) < 0) {
      return last_system_error("punch hole");
    }
    return {};
  }

  // Its failure is not the file's: the flush before the commit writes what this did not, and
  // reports any error of the write-back started here (the kernel keeps it for the file until
  // a flush has seen it). On tmpfs it does nothing.
  void start_write_back(OsHandle file, std::uint64_t offset, std::uint64_t length) override {
    (void)::sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  bool clone(OsHandle into, OsHandle from) override {
    // A file system that refused once refuses again: ask each device once a run.
    struct stat st {};
    if (::fstat(fd_of(from), &st) < 0 || (clone_refused_ && st.st_dev == refused_device_)) return false;
    if (::ioctl(fd_of(into), FICLONE, fd_of(from)) < 0) {
      // EOPNOTSUPP, EXDEV, EINVAL, ETXTBSY...: every refusal means streaming instead.
      if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL) {
        clone_refused_ = true;
        refused_device_ = st.st_dev;
      }
      (void)::ftruncate(fd_of(into), 0);  // a refused clone leaves nothing, but be sure
      return false;
    }
    return true;
  }

  Result<void> flush(OsHandle file) override {
    if (::fsync(fd_of(file)) < 0) return last_system_error("fsync");
    return {};
  }

  void flush_many(std::span<const OsHandle> files, std::span<int> errors) override {
    std::vector<int> fds(files.begin(), files.end());
    flush_descriptors(fds, errors);
  }

  Result<void> close_checked(OsHandle file) override {
    if (::close(fd_of(file)) < 0) return last_system_error("close");
    return {};
  }

  void close_many(std::span<const OsHandle> files) override {
    if (files.size() == 1) {
      ::close(fd_of(files[0]));
      return;
    }
    std::vector<int> fds(files.begin(), files.end());
    close_descriptors(fds);
  }

  Result<FlushTarget> flush_target(const HeldEntry& entry, TemporaryFile&) override {
    struct stat folder {};
    if (::fstat(fd_of(entry.folder), &folder) < 0) return last_system_error("stat folder");
    FlushTarget target;
    target.handle = entry.folder;
    target.scope = {static_cast<std::uint64_t>(folder.st_dev), static_cast<std::uint64_t>(folder.st_ino)};
    target.is_folder = true;
    target.folder_path = entry.folder_path;
    return target;
  }

  Result<void> flush_renames(const FlushTarget& target) override {
    if (::fsync(fd_of(target.handle)) < 0) return last_system_error("fsync folder");
    return {};
  }

  void hold_termination() override {
    install_termination_handlers();
    holds_.push_back(std::make_unique<InterruptsHeld>());
  }

  void release_termination() override { holds_.pop_back(); }

  Refusal classify(const SystemError& error) const override {
    switch (error.code) {
      case EACCES:
      case EPERM:
      case EROFS: return Refusal::not_allowed;
      case EEXIST: return Refusal::name_exists;
      case EBUSY:
      case EXDEV: return Refusal::cannot_rename_over;
      default: return Refusal::other;
    }
  }

  bool rename_needs_file_closed() const override { return false; }

 private:
  // A scratch file made in the folder for temporary files, known by its inode as well as its
  // descriptor (which is reused once the file is closed).
  struct ScratchFile {
    int fd;
    dev_t device;
    ino_t inode;
    std::string folder;
    bool still_open() const {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }
  };

  // The file whose protection was learned last: the size its new content is staged for. Not
  // looked up by name again (each look at the name belongs to the change check).
  struct Learned {
    OsHandle folder = no_handle;
    std::string name;
    dev_t device = 0;
    std::uint64_t size = 0;
  };

  // Whether the scratch file for `beside` should go beside it: the folder open as `staging`
  // has less room than the file takes, and the file's own file system (another one) has it.
  bool better_beside(int staging, const HeldEntry& beside) const {
    if (learned_.folder != beside.folder || learned_.name != beside.name) return false;
    struct stat folder {};
    struct statvfs staging_room {};
    struct statvfs file_room {};
    if (::fstat(staging, &folder) < 0 || folder.st_dev == learned_.device || ::fstatvfs(staging, &staging_room) < 0 ||
        ::fstatvfs(fd_of(beside.folder), &file_room) < 0) {
      return false;
    }
    const auto room = [](const struct statvfs& vfs) {
      return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    };
    return room(staging_room) < learned_.size && room(file_room) >= learned_.size;
  }

  // A full disk met by a scratch file in the folder for temporary files is that folder's, not
  // the file's: the report names it.
  SystemError in_scratch_folder(int fd, SystemError error) const {
    if (error.code != ENOSPC && error.code != EDQUOT) return error;
    for (const ScratchFile& kept : scratch_) {
      if (kept.fd == fd && kept.still_open()) {
        error.text += " in the folder for temporary files ($TMPDIR: " + kept.folder +
                      "), where the new content is staged";
        break;
      }
    }
    return error;
  }

  Learned learned_;
  std::vector<ScratchFile> scratch_;
  bool clone_refused_ = false;
  dev_t refused_device_ = 0;
  std::vector<std::unique_ptr<InterruptsHeld>> holds_;
};

}  // namespace

FilePrimitives& system_file_primitives() {
  static LinuxPrimitives primitives;
  return primitives;
}

std::size_t files_flushed_together() {
  // A replacement waiting for its commit holds three descriptors (its folder, the file, the
  // temporary file); a quarter of the limit leaves room for everything else.
  constexpr std::size_t most = most_files_flushed_together;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 12, 1, most);
}

}  // namespace prefixed_replace
