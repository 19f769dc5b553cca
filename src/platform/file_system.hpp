#pragma once

// Reading a file and giving it new content without ever losing it.
//
// The calling sequence for one file:
//
//   InputFile input = InputFile::open(path)             // fails: the file is untouched
//   FileReplacement out = FileReplacement::begin(path, input)   // checks the user may write it
//   if (out.is_atomic()) {
//     out.write(...) while input.read(...)               // new bytes go to a temporary file
//     out.commit()                                       // one rename: old content or new
//   } else {
//     read all of input; out.write_in_place(all new bytes, all old bytes)
//   }
//
// A replacement that is neither committed nor written is discarded when it is destroyed: its
// temporary file is removed, and the file keeps its old content. A termination signal
// (Ctrl-C, SIGTERM, hang-up) removes the temporary file too.
//
// Atomic replacement: a fresh temporary file beside the real one (after symlinks are
// resolved, so a link stays a link), created exclusively and readable by the user alone until
// it is complete, flushed to disk, given the original's permission bits, owner and group, then
// renamed over the original. Readers see the old content or the new, never a mix.
//
// In place, where a rename could not keep the file as it is (more than one hard link,
// extended attributes or an ACL, an owner the user cannot give back, not a regular file) or
// cannot be done (no temporary file may be created in the folder, the file is a mount point):
// every name sees the new content and the owner stays. Room for a larger content is reserved
// before any old byte is overwritten, so a full disk or a file-size limit leaves the file as it
// was; a failure after that puts the old content back; termination signals wait until the
// overwrite is done. A SIGKILL or a power cut in the middle can still leave a mix: that is
// the price of keeping the file's identity, and why this is the fallback only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/system_error.hpp"
#include "rewriter/byte_buffer.hpp"

namespace prefixed_replace {

/// An existing file open for reading, shared with other processes.
class InputFile {
 public:
  struct State;

  static Result<InputFile> open(const std::string& path);

  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;
  ~InputFile();

  /// Reads up to `space.size()` bytes; 0 at the end. Interrupted reads are repeated.
  Result<std::size_t> read(std::span<std::uint8_t> space);

  /// Reads from the current position to the end, appending to `buffer`.
  Result<void> read_to_end(ByteBuffer& buffer);

  /// A regular file, whose new content can be written while the old is still read.
  bool is_regular() const;

  /// The file's size when it was opened (0 for what is not a regular file).
  std::uint64_t size_at_open() const;

  /// Closes the file; what was learnt at open (its kind, owner, mode) remains.
  void close();

 private:
  explicit InputFile(std::unique_ptr<State> state);
  friend class FileReplacement;
  std::unique_ptr<State> state_;
};

/// The new content of one file, on its way to replacing the old.
class FileReplacement {
 public:
  struct State;

  /// Prepares to replace the content of the file at `path`, opened earlier as `input`. Fails,
  /// with the file as it was, when the user may not write the file.
  static Result<FileReplacement> begin(const std::string& path, const InputFile& input);

  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;
  ~FileReplacement();

  /// True when the new content goes to a temporary file through `write` and replaces the old
  /// at `commit`; false when it must be given whole to `write_in_place`.
  bool is_atomic() const;

  /// Appends to the new content. Atomic replacements only.
  Result<void> write(ByteView bytes);

  /// Makes the new content the file's. Atomic replacements only. On failure the file is
  /// wholly old and no temporary file is left.
  Result<void> commit();

  /// Overwrites the file with `content`, the whole new content, and closes it. `original` is
  /// what the file held when it was read: a failure after the overwrite has begun writes it
  /// back, as far as the failing device still allows.
  Result<void> write_in_place(ByteView content, ByteView original);

 private:
  explicit FileReplacement(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace prefixed_replace
