#pragma once

// The undo journal of an overwrite in place: a file that holds the old bytes of every window
// the overwrite changes, so that a later run can put them back after a crash, a kill or a power
// cut. Its guarantee, with the calling sequence below: at any moment the file overwritten holds
// in each journaled window its old or its new bytes, and every window that may hold new bytes
// has its record on disk.
//
//   JournalWriter writer = JournalWriter::start(sink, nonce, begin)   // the begin record
//   for each group of windows:
//     writer.keep(offset, old bytes, new bytes)                       // one record a window
//     writer.flush()                         // before any of the group's windows is written
//     ... overwrite the group's windows ...
//   ... flush the file whole ...
//   writer.finish()                          // the done record, flushed; then remove the file
//
// The format, every integer little-endian whatever the processor (so that a journal reads the
// same on every build), is a run of records:
//
//   offset  size  field
//   0       4     kind: 1 begin, 2 window, 3 done, 4 changes (a window's changed bytes only)
//   4       4     length of the body (n)
//   8       8     sequence number: 0 for the begin record, one more for each record after it
//   16      8     the sequence number of the first record of its group: the records appended
//                 since the last flush (the begin record's group starts at 0)
//   24      16    the journal's nonce (random, the same in every record of one journal)
//   40      n     body
//   40+n    4     CRC-32C of bytes 0 .. 40+n
//
//   begin body:  "prjrnl\r\n" (a name that no text file and no other format starts with; the
//                line end catches a copy that rewrote line ends), format version (4 bytes, 1),
//                the file's old size, the size reserved before the first overwrite and the new
//                size (8 bytes each), the piece length (4), its file id (16), the kind of
//                volume id (4) and the volume id (16), the device number as found then (8),
//                the path's length in bytes (4) and the path (UTF-8).
//   window body: offset (8), old length (4), new length (4), CRC-32C of the old bytes (4), a
//                CRC-32C of the new bytes for each piece the window's new bytes touch (4
//                each), the old bytes. A window either holds at least as many new bytes as old
//                ones (a window rewritten, or one that grows the file), or none (old bytes cut
//                off by a shorter new content).
//   changes body (kind 4; a window whose old and new bytes are as long, and differ in few of
//                them): offset (8), length (4), a CRC-32C of the new bytes for each piece (4
//                each), then one of the old bytes for each piece (4 each), then the changes:
//                for each run of bytes that differ, in order, the number of bytes from the end
//                of the run before (from the window's start for the first) and the run's
//                length, each a LEB128 number (7 bits a byte, low bits first, at most 5
//                bytes), then the run's old bytes. Every byte outside the runs is the same old
//                and new, so the old window is what the window holds, piece by piece old or
//                new, with the runs' old bytes put back. Written only where it comes out
//                shorter than the window record.
//
// Pieces: a write is not atomic. A kill can end it after some pages, a power cut can leave some
// of its blocks on disk and not others, so a window can be found part new and part old. The
// file is cut into pieces at multiples of the piece length (a power of two from 512 to 1 MiB,
// 4 KiB by default: a page, and the block of most file systems), no larger than what a write
// tears at, and a window holds its old or its new bytes piece by piece.
//   done body:   the number of window records (8).
//
// Reading: records are valid up to the first that fails (its checksum, its nonce, its sequence
// number, a length past the end or past `max_journal_window`). A failure is a torn tail when
// the valid records of this journal found after it (the rest is searched for the nonce) are
// none, or all of the group the failure lies in: the records of a group not yet flushed may
// reach the disk in any order, and no window of theirs has been overwritten; those found are
// kept. A valid record of a later group after a failure means a flushed record was lost: the
// journal is damaged and must not be trusted. (What this cannot tell from a torn tail: a record
// of the last flushed group damaged after its flush, with no later group to show it.) A journal that holds no
// byte, or only zero bytes, or fewer bytes than its begin record needs, never reached its first
// flush: the run that wrote it overwrote nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/result.hpp"

namespace prefixed_replace {

/// The random bytes that mark every record of one journal, so that records of an older journal
/// that once lay in the same place cannot pass for this one's.
using JournalNonce = std::array<std::uint8_t, 16>;

/// Where a volume id came from; ids of different kinds never compare equal.
enum class VolumeIdKind : std::uint32_t {
  none = 0,
  file_system_uuid = 1,     // the file system's own UUID
  file_system_id = 2,       // statfs' f_fsid
  volume_serial_number = 3,  // Windows' volume serial number
  device_number = 4          // a file system without an id of its own: good for one boot
};

/// A file as it can still be recognised after a reboot: the path named, the file's number on
/// its volume and the volume's id. The device number is kept as a hint only: it may change
/// from one boot to the next.
struct DurableIdentity {
  std::string path;                        // UTF-8
  std::array<std::uint8_t, 16> file_id{};  // inode number (little-endian) or 128-bit file id
  VolumeIdKind volume_kind = VolumeIdKind::none;
  std::array<std::uint8_t, 16> volume_id{};
  std::uint64_t device_hint = 0;
};

/// Whether `a` and `b` are the same file: the same file id on the same volume (of a known
/// kind). The path and the device number are not compared.
bool same_file(const DurableIdentity& a, const DurableIdentity& b);

/// The file id field for a 64-bit inode number or file index.
std::array<std::uint8_t, 16> file_id_from_number(std::uint64_t number);

/// What the begin record says of the file.
struct JournalBegin {
  DurableIdentity file;
  std::uint64_t old_size = 0;
  std::uint64_t reserved_size = 0;  // the size after room was reserved, before any overwrite
  std::uint64_t new_size = 0;
  std::uint32_t piece_length = 4096;  // see "Pieces" above
};

/// The longest window a record may hold; a longer length marks a damaged record.
inline constexpr std::uint32_t max_journal_window = std::uint32_t{16} << 20;

/// Where a journal is written: appends at the end, and a flush that makes what was appended
/// durable. A failed append may have written part of its bytes.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual Result<void> append(ByteView bytes) = 0;
  virtual Result<void> flush() = 0;
};

/// Where a journal is read from.
class JournalSource {
 public:
  virtual ~JournalSource() = default;
  virtual Result<std::uint64_t> size() = 0;
  /// Reads into `space` from `offset`; fewer bytes only at the end.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> space) = 0;
};

/// Writes one journal, record by record. After any failure the writer refuses every further
/// call with that failure: a record appended after a torn one would make the whole journal
/// untrusted. Nothing here allocates after `start`.
class JournalWriter {
 public:
  /// Appends the begin record (not yet flushed). The path must fit in 64 KiB, the piece length
  /// be a power of two from 512 to 1 MiB. Windows up to `longest_window` (at most
  /// `max_journal_window`) may be kept as their changes alone; the room for that is taken here.
  static Result<JournalWriter> start(JournalSink& sink, const JournalNonce& nonce,
                                     const JournalBegin& begin, std::uint32_t longest_window);

  /// Where a kept window's old bytes lie in the journal: the bytes themselves, or (`changes`)
  /// the changes that turn its new bytes back into them.
  struct Kept {
    std::uint64_t at = 0;
    std::uint32_t length = 0;
    bool changes = false;
  };

  /// Appends the record of the window at `offset`: `old_bytes` as they are now, and the
  /// checksums of the pieces of `new_bytes` that are to replace them. Each at most
  /// `max_journal_window` long; `new_bytes` as long as `old_bytes` or longer, or empty. The
  /// window may be overwritten only after the next successful `flush`. Returns where in the
  /// journal its old bytes lie, so that the run that wrote it can read them back without
  /// reading the journal whole (and without allocating).
  Result<Kept> keep(std::uint64_t offset, ByteView old_bytes, ByteView new_bytes);

  /// Makes every record appended so far durable.
  Result<void> flush();

  /// Appends the done record and flushes it: the file holds its new content for good.
  Result<void> finish();

  std::uint64_t windows_kept() const { return windows_; }

 private:
  JournalWriter(JournalSink& sink, const JournalNonce& nonce, std::uint32_t piece_length,
                std::uint32_t longest_window);
  Result<Kept> keep_changes(std::uint64_t offset, ByteView old_bytes, ByteView new_bytes, std::size_t changes);
  Result<void> append_record(std::uint32_t kind, std::span<std::uint8_t> front, ByteView tail,
                             std::optional<std::uint32_t> tail_crc = std::nullopt);

  JournalSink* sink_;
  JournalNonce nonce_;
  std::uint32_t piece_length_;
  std::vector<std::uint8_t> window_head_;  // room for the longest window's head, taken at start
  std::vector<std::uint8_t> changes_;      // room for a window's changes, as long as they are worth it
  std::uint64_t sequence_ = 0;
  std::uint64_t appended_ = 0;  // bytes the sink has taken
  std::uint64_t group_start_ = 0;
  bool flushed_since_ = false;  // the next record starts a group
  std::uint64_t windows_ = 0;
  std::optional<SystemError> failed_;
};

/// One window record, its old bytes left in the journal (at `old_bytes_at`) to be read when
/// needed: a journal may hold GiBs.
struct JournalWindow {
  std::uint64_t offset = 0;
  std::uint32_t old_length = 0;
  std::uint32_t new_length = 0;
  std::uint32_t old_crc = 0;       // of a window record's old bytes
  std::uint64_t new_crcs_at = 0;  // one for each piece of the new bytes, in the journal
  std::uint64_t old_bytes_at = 0;  // of a window record
  // A changes record: the old bytes are the new ones with the changes put back.
  bool changes = false;
  std::uint64_t old_crcs_at = 0;   // one for each piece of the old bytes
  std::uint64_t changes_at = 0;
  std::uint32_t changes_length = 0;
};

/// Puts the old bytes of a changes record (`changes`, as the journal holds them) into `window`,
/// which holds the window's bytes, old or new piece by piece. False when the changes do not
/// read as such or reach past the window: the record cannot be used.
bool put_back_changes(ByteView changes, std::span<std::uint8_t> window);

/// The most bytes the journal of an overwrite can take: its begin record, a window record for
/// each window of at most `window_length` in the first `new_size` bytes and in the old bytes
/// past them, and the done record. What the room reserved for a journal before its first
/// record should be, so that a full disk stops the run before anything is overwritten.
std::uint64_t journal_size_bound(const JournalBegin& begin, std::uint32_t window_length);

/// How many pieces of `piece_length` the bytes from `offset` to `offset + length` touch.
std::uint64_t pieces_touched(std::uint64_t offset, std::uint64_t length, std::uint32_t piece_length);

/// Calls `act(k, from, n)` for each piece the bytes from `offset` to `offset + length` touch,
/// in order: the k-th piece, its part of those bytes from `from` (counted from `offset`), `n` long.
template <typename Act>
void for_each_piece(std::uint64_t offset, std::size_t length, std::uint32_t piece_length, Act act) {
  std::size_t k = 0;
  for (std::size_t from = 0; from < length; ++k) {
    const std::uint64_t at = offset + from;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_length - at % piece_length, length - from));
    act(k, from, n);
    from += n;
  }
}

/// What reading a journal found.
enum class JournalState {
  readable,       // a valid begin record, windows, maybe a done record, maybe a torn tail
  never_started,  // empty, zeros, or less than a begin record: nothing was overwritten
  damaged         // a record fails before a valid one, or the begin record does
};

struct JournalContents {
  JournalState state = JournalState::never_started;
  JournalNonce nonce{};
  JournalBegin begin;
  std::vector<JournalWindow> windows;
  bool done = false;
  bool torn_tail = false;          // a failing last record was ignored
  std::uint64_t damaged_at = 0;    // for `damaged`: where the first failing record starts
  std::string damage;              // for `damaged`: what is wrong there
};

/// Reads and checks every record of the journal in `source` (every byte is read once, in
/// pieces of at most a window). An error is a failure to read, never a verdict on the content.
Result<JournalContents> read_journal(JournalSource& source);

/// The begin record alone, where the journal starts with a valid one; none otherwise. For a
/// live run's journal, which may be as long as the file it guards and grows while it is read:
/// only its file is wanted.
Result<std::optional<JournalBegin>> read_journal_begin(JournalSource& source);

}  // namespace prefixed_replace
