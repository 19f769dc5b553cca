/*
 * Keeps the bytes a run is about to overwrite as a log of checksummed records, and reads that log
 * back after an interruption. The writer appends one begin record that identifies the file, then a
 * record for each window handed to `keep`, and last a done record that counts them. A window goes
 * in either whole or as the runs of bytes that changed, whichever `keep` finds worth it. Appending
 * makes nothing durable: the caller flushes before it overwrites the windows kept, and each flush
 * starts a new group of records. `read_journal` walks the records in order and uses the group
 * numbers to tell a tail torn by a crash from real damage.
 */
#include "platform/undo_journal.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/crc32c.hpp"

namespace prefixed_replace {
namespace {

// These numbers are stored in the first four bytes of a record, so changing one makes the journals
// already on disk unreadable.
constexpr std::uint32_t kind_begin = 1;
constexpr std::uint32_t kind_window = 2;
constexpr std::uint32_t kind_done = 3;
constexpr std::uint32_t kind_changes = 4;

// A header holds the kind at 0, the body's length at 4, the sequence number at 8, the group's
// first sequence number at 16, and the nonce from 24 to its end. `append_record` and
// `Reader::record_at` must agree on this layout.
constexpr std::size_t header_length = 40;
constexpr std::size_t trailer_length = 4;
constexpr std::size_t group_at = 16;
constexpr std::size_t nonce_at = 24;
constexpr std::uint8_t magic[8] = {'p', 'r', 'j', 'r', 'n', 'l', '\r', '\n'};
constexpr std::uint32_t format_version = 1;
constexpr std::size_t max_path_length = 0xFFFF;
// magic, version, three sizes, piece length, file id, volume kind and id, device, path length.
constexpr std::size_t begin_fixed_length = 8 + 4 + 3 * 8 + 4 + 16 + 4 + 16 + 8 + 4;
// offset, old length, new length, old CRC; then a CRC a piece.
constexpr std::size_t window_fixed_length = 8 + 4 + 4 + 4;
// offset, length; then two CRCs a piece (new, then old).
constexpr std::size_t changes_fixed_length = 8 + 4;
// Equal bytes between two changed ones that still join them in one run: a new run would cost
// its two LEB128 numbers.
constexpr std::size_t joined_gap = 3;
constexpr std::size_t done_length = 8;
constexpr std::uint32_t smallest_piece = 512;
constexpr std::uint32_t largest_piece = std::uint32_t{1} << 20;
// The smallest piece length gives the most checksums, and a changes record keeps two of 4 bytes
// for each piece, hence the 8. With this bound the head of either kind of window record fits in
// the reader's head buffer.
constexpr std::size_t max_window_head_length =
    window_fixed_length + 8 * (max_journal_window / smallest_piece + 1);
constexpr std::size_t max_body_length = max_window_head_length + max_journal_window;
// What a record's head is read into at once; the rest of a body only passes through the CRC.
constexpr std::size_t max_head_length =
    std::max(begin_fixed_length + max_path_length, max_window_head_length);
// The journal is read and searched in chunks of this size, so that memory stays bounded however
// long it is.
constexpr std::size_t read_piece = std::size_t{1} << 20;

// Lowest byte first whatever the processor: 0x01020304 is stored as 04 03 02 01. Going byte by
// byte also leaves `p` free of any alignment.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// For input the format cannot hold; the code is 0 because no system call failed.
SystemError refused(const char* what) { return SystemError{"write journal", 0, what}; }

// The last test passes powers of two only: 512 & 511 is 0, but 1536 & 1535 is 1024. Zero would
// pass it as well, and is stopped by the lower bound, which matters because offsets are divided by
// this length.
bool valid_piece_length(std::uint32_t length) {
  return length >= smallest_piece && length <= largest_piece && (length & (length - 1)) == 0;
}

// LEB128: seven bits a byte, the lowest first, with the top bit set on each byte but the last. 300
// becomes AC 02, and 0 still takes one byte. There is no bounds check here; the caller makes sure
// of the room with `number_length`.
std::size_t put_number(std::uint8_t* p, std::uint64_t v) {
  std::size_t n = 0;
  do {
    const auto low = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    p[n++] = static_cast<std::uint8_t>(low | (v != 0 ? 0x80 : 0));
  } while (v != 0);
  return n;
}

// Must give exactly what `put_number` writes, since `encode_changes` checks its room by it: 127
// takes one byte, 128 takes two.
std::size_t number_length(std::uint64_t v) {
  std::size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

// A LEB128 number of at most 32 bits at `at`, which moves past it.
bool get_number(ByteView bytes, std::size_t& at, std::uint64_t& v) {
  v = 0;
  // Five bytes carry 35 bits, so a fifth byte can push the value past 32 bits, which the test at
  // the last byte refuses. A number that goes on after five bytes is refused too. After a failure
  // `at` may already have moved.
  for (int shift = 0; shift < 35; shift += 7) {
    if (at >= bytes.size()) return false;
    const std::uint8_t b = bytes[at++];
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v <= 0xFFFFFFFF;
  }
  return false;
}

// The first index from `from` at which `a` and `b` differ, or their length.
std::size_t next_difference(ByteView a, ByteView b, std::size_t from) {
  // `b` must be at least as long as `a`, since only the length of `a` is tested.
  std::size_t i = from;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // The lowest set bit tells the byte: on a little-endian processor a first difference in the
      // third byte leaves 16 to 23 zero bits below it, and dividing by 8 gives index 2.
      const std::uint64_t differ = x ^ y;
      // The first byte in memory: the lowest on a little-endian processor, the highest else.
      return i + static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                                    : std::countl_zero(differ)) / 8;
    }
  }
  while (i < a.size() && a[i] == b[i]) ++i;
  return i;
}

// Whether each of the 8 bytes at `a` differs from the one at `b`.
bool every_byte_differs(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  const std::uint64_t v = x ^ y;
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  // Subtracting 1 from a zero byte borrows and sets its high bit, while `~v` has that bit set too,
  // so the mask catches it. A byte of 0x81 or more keeps its high bit after the subtraction but is
  // masked out by `~v`.
  return ((v - ones) & ~v & highs) == 0;  // no zero byte in v
}

// The changes that turn `new_bytes` back into `old_bytes` (as long), encoded into `out`; none
// when they do not fit.
std::optional<std::size_t> encode_changes(ByteView old_bytes, ByteView new_bytes, std::span<std::uint8_t> out) {
  // The encoding is a list of runs, each a gap, a length and that many old bytes. Identical
  // windows produce an empty list, a result of 0, which is not the same as none.
  std::size_t used = 0;
  std::size_t previous_end = 0;
  for (std::size_t i = next_difference(old_bytes, new_bytes, 0); i < old_bytes.size();
       i = next_difference(old_bytes, new_bytes, i)) {
    const std::size_t start = i;
    std::size_t end = i + 1;
    // The run ends once three equal bytes in a row follow its last changed one, or at the window's
    // end. Changes at 2 and 5 therefore make one run of 4 bytes, and changes at 2 and 6 make two
    // runs of 1.
    for (std::size_t k = end; k < old_bytes.size() && k - end < joined_gap;) {
      if (k == end && k + 8 <= old_bytes.size() && every_byte_differs(old_bytes.data() + k, new_bytes.data() + k)) {
        // Eight at a time through a long run (a window of bytes that moved, say): none of
        // them can start a gap.
        end = k += 8;
      } else {
        const bool differs = old_bytes[k] != new_bytes[k];
        ++k;
        if (!differs) continue;
        end = k;
      }
      if (end - start > out.size() - used) return std::nullopt;  // dense: not worth it
    }
    const std::size_t need = number_length(start - previous_end) + number_length(end - start) + (end - start);
    // Tested before anything is written, so the numbers and the bytes stay inside `out`. It also
    // keeps `used` at or below `out.size()`, without which the subtraction would wrap.
    if (need > out.size() - used) return std::nullopt;
    // The gap counts from the end of the previous run, not from the window's start. With old bytes
    // "abcdefgh" and new bytes "abXdefYh" the output is 2, 1, "c", then 3, 1, "g": six bytes in
    // all.
    used += put_number(out.data() + used, start - previous_end);
    used += put_number(out.data() + used, end - start);
    std::memcpy(out.data() + used, old_bytes.data() + start, end - start);
    used += end - start;
    previous_end = end;
    i = end;
  }
  return used;
}

}  // namespace

// Two identities without a volume id do not match, even when their other fields are equal, because
// a file id means little without its volume. The path and the device hint are left out of the
// comparison.
bool same_file(const DurableIdentity& a, const DurableIdentity& b) {
  return a.volume_kind != VolumeIdKind::none && a.volume_kind == b.volume_kind &&
         a.volume_id == b.volume_id && a.file_id == b.file_id;
}

// Counts the pieces, cut at multiples of `piece_length` in the file, that hold a byte of the
// range. With pieces of 4096, offset 4000 and length 200 the last byte is 4199, so the answer is 1
// - 0 + 1 = 2. An empty range returns early, as `offset + length - 1` would wrap at offset 0.
std::uint64_t pieces_touched(std::uint64_t offset, std::uint64_t length, std::uint32_t piece_length) {
  if (length == 0) return 0;
  return (offset + length - 1) / piece_length - offset / piece_length + 1;
}

// An upper bound on the whole journal, for setting room aside; `window_length` must not be 0. Old
// size 10000, new size 12000, windows and pieces of 4096: 3 windows at 44 + 20 + 12 bytes, 10000
// old bytes, 132 for the begin record and 52 for the done record make 10412, plus the path.
std::uint64_t journal_size_bound(const JournalBegin& begin, std::uint32_t window_length) {
  const std::uint64_t record = header_length + trailer_length;
  // Windows start at multiples of the window length: one a window, their pieces at most one
  // more than the window holds, and every old byte once.
  const std::uint64_t rewritten = (begin.new_size + window_length - 1) / window_length;
  // A file that shrinks has windows past its new end. They have old bytes but no new ones, so
  // their records carry no piece checksums.
  const std::uint64_t cut_off =
      begin.old_size > begin.new_size ? (begin.old_size - begin.new_size + window_length - 1) / window_length : 0;
  const std::uint64_t pieces_a_window = window_length / begin.piece_length + 2;
  // Changes records need no term of their own, because `keep` picks one only where it is shorter
  // than the window record counted here.
  return record + begin_fixed_length + begin.file.path.size() +
         rewritten * (record + window_fixed_length + 4 * pieces_a_window) +
         cut_off * (record + window_fixed_length) + begin.old_size + record + done_length;
}

// The number fills the first 8 bytes, lowest first, and the rest stay zero, so the same number
// gives the same id on every processor.
std::array<std::uint8_t, 16> file_id_from_number(std::uint64_t number) {
  std::array<std::uint8_t, 16> id{};
  put64(id.data(), number);
  return id;
}

// ---- writing -------------------------------------------------------------------------------

JournalWriter::JournalWriter(JournalSink& sink, const JournalNonce& nonce, std::uint32_t piece_length,
                             std::uint32_t longest_window)
    : sink_(&sink), nonce_(nonce), piece_length_(piece_length),
      window_head_(header_length + window_fixed_length + 8 * (max_journal_window / piece_length + 1)),
      changes_(longest_window / 2) {}

// Appends the begin record but does not flush it. Until the caller does, a crash can leave a
// journal that reads as never started, so nothing may be overwritten before that.
Result<JournalWriter> JournalWriter::start(JournalSink& sink, const JournalNonce& nonce,
                                           const JournalBegin& begin, std::uint32_t longest_window) {
  // This limit lets the reader hold a whole begin record in its head buffer, where `parse_begin`
  // needs the entire path.
  if (begin.file.path.size() > max_path_length) return refused("the path is too long for a journal");
  if (!valid_piece_length(begin.piece_length)) return refused("a piece length a journal cannot hold");
  if (longest_window > max_journal_window) return refused("a window is too long for a journal");
  // The first `header_length` bytes are left blank for `append_record`, which fills in the header
  // in place.
  std::vector<std::uint8_t> record(header_length + begin_fixed_length + begin.file.path.size());
  std::uint8_t* p = record.data() + header_length;
  std::memcpy(p, magic, sizeof magic);
  put32(p + 8, format_version);
  // `parse_begin` reads these fields at the same offsets, so a change to one side needs the same
  // change on the other and a new format version.
  put64(p + 12, begin.old_size);
  put64(p + 20, begin.reserved_size);
  put64(p + 28, begin.new_size);
  put32(p + 36, begin.piece_length);
  std::memcpy(p + 40, begin.file.file_id.data(), 16);
  put32(p + 56, static_cast<std::uint32_t>(begin.file.volume_kind));
  std::memcpy(p + 60, begin.file.volume_id.data(), 16);
  put64(p + 76, begin.file.device_hint);
  put32(p + 84, static_cast<std::uint32_t>(begin.file.path.size()));
  std::memcpy(p + begin_fixed_length, begin.file.path.data(), begin.file.path.size());
  JournalWriter writer(sink, nonce, begin.piece_length, longest_window);
  Result<void> appended = writer.append_record(kind_begin, record, {});
  if (!appended.ok()) return appended.error();
  return writer;
}

// `front`: the header's room, then the body's head; `tail`: the rest of the body, and
// `tail_crc` its CRC-32C where the caller has it (so that the bytes are summed once).
Result<void> JournalWriter::append_record(std::uint32_t kind, std::span<std::uint8_t> front,
                                          ByteView tail, std::optional<std::uint32_t> tail_crc) {
  // The first failure sticks. A failed append may have left part of a record in the sink, and
  // anything added after it would sit behind a broken record, so each later call returns the same
  // error.
  if (failed_) return *failed_;
  put32(front.data(), kind);
  // The length covers the body alone: a done record passes 48 bytes of front and no tail, and
  // stores 8.
  put32(front.data() + 4, static_cast<std::uint32_t>(front.size() - header_length + tail.size()));
  put64(front.data() + 8, sequence_);
  // The first record after a flush opens a group, and the others repeat its sequence number. If a
  // flush comes before record 5, then records 5, 6 and 7 all store 5, until the next flush. The
  // reader relies on this to know which records were still unflushed together.
  if (flushed_since_) {
    group_start_ = sequence_;
    flushed_since_ = false;
  }
  put64(front.data() + group_at, group_start_);
  std::memcpy(front.data() + nonce_at, nonce_.data(), nonce_.size());
  std::array<std::uint8_t, trailer_length> trailer{};
  const std::uint32_t front_crc = crc32c(0, front);
  // The checksum runs over header, head and tail as one stretch. Combining the two sums gives the
  // same value as summing the tail after the front, so a window's old bytes are not read a second
  // time.
  put32(trailer.data(), tail_crc ? crc32c_combine(front_crc, *tail_crc, tail.size()) : crc32c(front_crc, tail));
  const ByteView pieces[] = {front, tail, ByteView{trailer.data(), trailer.size()}};
  for (const ByteView piece : pieces) {
    if (piece.empty()) continue;
    Result<void> appended = sink_->append(piece);
    if (!appended.ok()) {
      failed_ = appended.error();
      return appended;
    }
    // Counts the bytes handed to the sink so far, which is where the next record starts. `keep`
    // derives the positions it returns from it.
    appended_ += piece.size();
  }
  ++sequence_;
  return {};
}

// Appends what is needed to restore one window and tells where in the journal it lies. Empty
// `new_bytes` stand for a part of the file that will be cut off; otherwise they must be at least
// as many as the old ones, a rule `parse_window` checks again.
Result<JournalWriter::Kept> JournalWriter::keep(std::uint64_t offset, ByteView old_bytes, ByteView new_bytes) {
  if (failed_) return *failed_;
  if (old_bytes.size() > max_journal_window || new_bytes.size() > max_journal_window) {
    return refused("a window is too long for a journal");
  }
  if (!new_bytes.empty() && new_bytes.size() < old_bytes.size()) {
    return refused("a window's new bytes are fewer than its old ones");
  }
  // Keeps the sum of offset and length from wrapping in the piece arithmetic below.
  if (offset > std::numeric_limits<std::uint64_t>::max() - max_journal_window) {
    return refused("a window lies past the largest offset");
  }
  // A changes record has a single length field, so it serves only windows whose old and new bytes
  // are equally many. `changes_` holds half of the longest window announced at the start, and the
  // last test keeps `room` within it.
  if (!old_bytes.empty() && old_bytes.size() == new_bytes.size() && old_bytes.size() <= 2 * changes_.size()) {
    // Worth it only where the record comes out shorter than the window record: that is the
    // most the room reserved for the journal allows a window.
    const auto pieces = static_cast<std::ptrdiff_t>(pieces_touched(offset, old_bytes.size(), piece_length_));
    // A changes record spends 12 bytes and 8 a piece, a window record 20 and 4 a piece plus the
    // old bytes. For 4096 bytes in one piece, 4099 bytes of changes would still come out one byte
    // shorter; half the window, 2048, is the tighter limit and decides.
    const std::ptrdiff_t shorter = static_cast<std::ptrdiff_t>(old_bytes.size() + window_fixed_length) -
                                   static_cast<std::ptrdiff_t>(changes_fixed_length) - 4 * pieces - 1;
    const std::ptrdiff_t room = std::min(shorter, static_cast<std::ptrdiff_t>(old_bytes.size() / 2));
    // A window of one byte has no room and goes in whole.
    if (room > 0) {
      const std::optional<std::size_t> changes =
          encode_changes(old_bytes, new_bytes, std::span<std::uint8_t>{changes_}.first(static_cast<std::size_t>(room)));
      if (changes) return keep_changes(offset, old_bytes, new_bytes, *changes);
    }
  }
  std::uint8_t* p = window_head_.data() + header_length;
  put64(p, offset);
  put32(p + 8, static_cast<std::uint32_t>(old_bytes.size()));
  put32(p + 12, static_cast<std::uint32_t>(new_bytes.size()));
  // Used twice: stored in the head, to check the old bytes by, and passed to `append_record` as
  // the checksum of the tail.
  const std::uint32_t old_crc = crc32c(0, old_bytes);
  put32(p + 16, old_crc);
  std::size_t head = window_fixed_length;
  // The reader does not find a count of these checksums in the record. It works the number out
  // with `pieces_touched`, so the two must cut the window alike; for empty `new_bytes` both come
  // to none.
  for_each_piece(offset, new_bytes.size(), piece_length_, [&](std::size_t, std::size_t from, std::size_t n) {
    put32(p + head, crc32c(0, new_bytes.subspan(from, n)));
    head += 4;
  });
  // Taken before the append, which moves `appended_` on.
  const std::uint64_t old_bytes_at = appended_ + header_length + head;
  Result<void> appended = append_record(
      kind_window, std::span<std::uint8_t>{window_head_.data(), header_length + head}, old_bytes, old_crc);
  if (!appended.ok()) return appended.error();
  // Counted only once the record is in, as `finish` writes this number and `read_journal` compares
  // it with the windows it found.
  ++windows_;
  return Kept{old_bytes_at, static_cast<std::uint32_t>(old_bytes.size()), false};
}

// Expects the encoded runs in `changes_`, where `keep` has just put them, `changes` bytes long.
Result<JournalWriter::Kept> JournalWriter::keep_changes(std::uint64_t offset, ByteView old_bytes, ByteView new_bytes,
                                                        std::size_t changes) {
  std::uint8_t* p = window_head_.data() + header_length;
  put64(p, offset);
  put32(p + 8, static_cast<std::uint32_t>(old_bytes.size()));
  const std::uint64_t pieces = pieces_touched(offset, old_bytes.size(), piece_length_);
  std::uint8_t* const new_crcs = p + changes_fixed_length;
  // All the new checksums come first, then all the old. With two pieces the new ones lie at 12 and
  // 16 in the body, the old ones at 20 and 24, and the runs begin at 28.
  std::uint8_t* const old_crcs = new_crcs + 4 * pieces;
  for_each_piece(offset, old_bytes.size(), piece_length_, [&](std::size_t k, std::size_t from, std::size_t n) {
    put32(new_crcs + 4 * k, crc32c(0, new_bytes.subspan(from, n)));
    put32(old_crcs + 4 * k, crc32c(0, old_bytes.subspan(from, n)));
  });
  const std::size_t head = changes_fixed_length + static_cast<std::size_t>(8 * pieces);
  const std::uint64_t changes_at = appended_ + header_length + head;
  Result<void> appended = append_record(kind_changes, std::span<std::uint8_t>{window_head_.data(), header_length + head},
                                        ByteView{changes_.data(), changes});
  if (!appended.ok()) return appended.error();
  ++windows_;
  // The length here is that of the encoded runs, not of the window, and the flag tells the caller
  // that they must go through `put_back_changes`.
  return Kept{changes_at, static_cast<std::uint32_t>(changes), true};
}

// Undoes `encode_changes`: `window` holds the new bytes and gets the old ones laid over them. On
// "abXdefYh" the runs 2, 1, "c" and 3, 1, "g" write at 2, then at 3 + 3 = 6, giving "abcdefgh".
// When it returns false, earlier runs may already have been written, so the window must not be
// used.
bool put_back_changes(ByteView changes, std::span<std::uint8_t> window) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < changes.size();) {
    std::uint64_t gap = 0;
    std::uint64_t length = 0;
    if (!get_number(changes, i, gap) || !get_number(changes, i, length)) return false;
    // The order of the tests matters: each subtraction is reached only when the ones before have
    // shown that it cannot wrap. The encoder writes no run of length 0, so one is refused.
    if (length == 0 || gap > window.size() - at || length > window.size() - at - gap || length > changes.size() - i) {
      return false;
    }
    at += static_cast<std::size_t>(gap);
    std::memcpy(window.data() + at, changes.data() + i, static_cast<std::size_t>(length));
    i += static_cast<std::size_t>(length);
    at += static_cast<std::size_t>(length);
  }
  return true;
}

Result<void> JournalWriter::flush() {
  if (failed_) return *failed_;
  Result<void> flushed = sink_->flush();
  if (!flushed.ok()) failed_ = flushed.error();
  // Only a flush that succeeded ends a group. After one that failed, the writer takes no more
  // records.
  flushed_since_ = flushed.ok();
  return flushed;
}

// The count lets the reader notice a window missing from a journal that claims to be complete. The
// flush at the end makes the done record itself durable.
Result<void> JournalWriter::finish() {
  std::array<std::uint8_t, header_length + done_length> record{};
  put64(record.data() + header_length, windows_);
  Result<void> appended = append_record(kind_done, record, {});
  if (!appended.ok()) return appended;
  return flush();
}

// ---- reading -------------------------------------------------------------------------------

namespace {

// A record's header and its place in the journal. The body is not kept: what is parsed from it
// must be taken while the reader still has its head.
struct Record {
  std::uint32_t kind = 0;
  std::uint32_t length = 0;
  std::uint64_t sequence = 0;
  std::uint64_t group_start = 0;
  JournalNonce nonce{};
  std::uint64_t at = 0;
  std::uint64_t body_at() const { return at + header_length; }
  // One past the trailer, where the next record starts: a done record at 1000 ends at 1000 + 40 +
  // 8 + 4 = 1052.
  std::uint64_t end() const { return at + header_length + length + trailer_length; }
};

// Reads records through two buffers that are used again and again. `head_` holds the start of the
// body last read, and `piece_` serves the rest of a body, the search and the test for zeros, so
// none of these may run while another still needs its bytes.
class Reader {
 public:
  Reader(JournalSource& source, std::uint64_t size)
      : source_(source), size_(size), piece_(read_piece), head_(max_head_length) {}

  // The record at `at` if its bytes are all there, its length possible and its checksum
  // right; its body's first bytes (up to `max_head_length`) in `head()`.
  Result<std::optional<Record>> record_at(std::uint64_t at) {
    // No record is an empty result, while a read that failed is an error; callers treat the first
    // as a torn or damaged place and give up on the second. `at` must not lie past the size, or
    // the subtraction wraps.
    if (size_ - at < header_length + trailer_length) return std::optional<Record>{};
    std::array<std::uint8_t, header_length> header{};
    Result<void> got = read_exactly(at, header);
    if (!got.ok()) return got.error();
    Record r;
    r.kind = get32(header.data());
    r.length = get32(header.data() + 4);
    r.sequence = get64(header.data() + 8);
    r.group_start = get64(header.data() + group_at);
    std::memcpy(r.nonce.data(), header.data() + nonce_at, r.nonce.size());
    r.at = at;
    // The length has not been checked against the checksum yet and may be garbage, so it is held
    // to the format's limit and to the bytes left before it steers any read.
    if (r.length > max_body_length ||
        size_ - at - header_length - trailer_length < r.length) {
      return std::optional<Record>{};
    }
    std::uint32_t crc = crc32c(0, header);
    const std::size_t head_length = std::min<std::size_t>(r.length, max_head_length);
    got = read_exactly(r.body_at(), {head_.data(), head_length});
    if (!got.ok()) return got.error();
    head_length_ = head_length;
    crc = crc32c(crc, {head_.data(), head_length});
    for (std::uint64_t done = head_length; done < r.length;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, r.length - done));
      got = read_exactly(r.body_at() + done, {piece_.data(), length});
      if (!got.ok()) return got.error();
      crc = crc32c(crc, {piece_.data(), length});
      done += length;
    }
    std::array<std::uint8_t, trailer_length> trailer{};
    got = read_exactly(r.body_at() + r.length, trailer);
    if (!got.ok()) return got.error();
    if (get32(trailer.data()) != crc) return std::optional<Record>{};
    return std::optional<Record>{r};
  }

  // A view into the buffer, good until the next `record_at`. After a call that found no valid
  // record it must not be parsed.
  ByteView head() const { return {head_.data(), head_length_}; }

  // Every valid record of the journal marked `nonce` that starts after `from`, found by its
  // nonce; `parse` is given each while its head is at hand.
  Result<std::vector<Record>> valid_records_after(std::uint64_t from, const JournalNonce& nonce,
                                                  const std::function<void(const Record&, ByteView)>& parse) {
    std::vector<Record> found;
    // Searched in pieces that overlap by a nonce's length less one.
    std::vector<std::uint64_t> candidates;
    // The first place a nonce can be when its record starts one byte after `from`. Starting here
    // also keeps the step back by `nonce_at` below from going under zero.
    for (std::uint64_t at = from + 1 + nonce_at; at < size_;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, size_ - at));
      if (length < nonce.size()) break;
      Result<void> got = read_exactly(at, {piece_.data(), length});
      if (!got.ok()) return got.error();
      const std::uint8_t* begin = piece_.data();
      const std::uint8_t* end = begin + length;
      for (const std::uint8_t* hit = begin;
           (hit = std::search(hit, end, nonce.begin(), nonce.end())) != end; ++hit) {
        candidates.push_back(at + static_cast<std::uint64_t>(hit - begin) - nonce_at);
      }
      // The candidates are checked after the piece, whose buffer `record_at` reuses.
      for (const std::uint64_t candidate : candidates) {
        Result<std::optional<Record>> r = record_at(candidate);
        if (!r.ok()) return r.error();
        // The nonce's bytes can turn up inside a body as well; such a hit is dropped because what
        // lies around it does not pass as a record.
        if (*r && (*r)->nonce == nonce) {
          found.push_back(**r);
          parse(**r, head());
        }
      }
      candidates.clear();
      if (at + length >= size_) break;
      // The overlap catches a nonce that straddles two pieces, and being shorter than a nonce it
      // cannot hold a whole one, so no record is found twice.
      at += length - (nonce.size() - 1);
    }
    return found;
  }

  Result<bool> all_zero() {
    for (std::uint64_t at = 0; at < size_;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, size_ - at));
      Result<void> got = read_exactly(at, {piece_.data(), length});
      if (!got.ok()) return got.error();
      if (std::any_of(piece_.begin(), piece_.begin() + static_cast<std::ptrdiff_t>(length),
                      [](std::uint8_t b) { return b != 0; })) {
        return false;
      }
      at += length;
    }
    return true;
  }

  std::uint64_t size() const { return size_; }

 private:
  // Callers have already checked the range against the size taken at the start, so a short read
  // means that the journal shrank or could not be read in full, and counts as an error rather than
  // as a torn record.
  Result<void> read_exactly(std::uint64_t at, std::span<std::uint8_t> space) {
    Result<std::size_t> got = source_.read_at(at, space);
    if (!got.ok()) return got.error();
    if (*got != space.size()) return SystemError{"read journal", 0, "the journal ended early"};
    return {};
  }

  JournalSource& source_;
  std::uint64_t size_;
  std::vector<std::uint8_t> piece_;
  std::vector<std::uint8_t> head_;
  std::size_t head_length_ = 0;
};

// The windows gathered before the damage stay in the result, so a caller must look at `state`
// before it uses them.
JournalContents damaged(JournalContents contents, std::uint64_t at, std::string what) {
  contents.state = JournalState::damaged;
  contents.damaged_at = at;
  contents.damage = std::move(what);
  return contents;
}

// The begin record's body, or what is wrong with it.
std::optional<std::string> parse_begin(ByteView body, JournalBegin& begin) {
  // The size comes first: the magic and the fixed fields below are read without further checks.
  if (body.size() < begin_fixed_length || std::memcmp(body.data(), magic, sizeof magic) != 0) {
    return "not a journal of this program";
  }
  const std::uint8_t* p = body.data();
  if (get32(p + 8) != format_version) return "a journal of another format version";
  begin.old_size = get64(p + 12);
  begin.reserved_size = get64(p + 20);
  begin.new_size = get64(p + 28);
  begin.piece_length = get32(p + 36);
  if (!valid_piece_length(begin.piece_length)) return "a piece length of no journal";
  std::memcpy(begin.file.file_id.data(), p + 40, 16);
  const std::uint32_t kind = get32(p + 56);
  // Checked while still a plain number, so that the cast cannot make a value outside the
  // enumeration.
  if (kind > static_cast<std::uint32_t>(VolumeIdKind::device_number)) {
    return "a volume id of unknown kind";
  }
  begin.file.volume_kind = static_cast<VolumeIdKind>(kind);
  std::memcpy(begin.file.volume_id.data(), p + 60, 16);
  begin.file.device_hint = get64(p + 76);
  const std::uint32_t path_length = get32(p + 84);
  if (body.size() != begin_fixed_length + path_length) return "a begin record of the wrong length";
  begin.file.path.assign(reinterpret_cast<const char*>(p + begin_fixed_length), path_length);
  return std::nullopt;
}

// A window record's head, or what is wrong with it.
std::optional<std::string> parse_window(const Record& r, ByteView head, const JournalBegin& begin,
                                        JournalWindow& window) {
  if (r.length < window_fixed_length) return "a window record too short";
  const std::uint8_t* p = head.data();
  window.offset = get64(p);
  window.old_length = get32(p + 8);
  window.new_length = get32(p + 12);
  window.old_crc = get32(p + 16);
  // Tested before the lengths enter the piece arithmetic, where they decide how long the head is
  // taken to be.
  if (window.new_length > max_journal_window || window.old_length > max_journal_window) {
    return "a window longer than any";
  }
  const std::uint64_t head_length =
      window_fixed_length + 4 * pieces_touched(window.offset, window.new_length, begin.piece_length);
  // Only positions in the journal are noted; the checksums and the old bytes themselves are read
  // later by whoever restores the window.
  window.new_crcs_at = r.body_at() + window_fixed_length;
  window.old_bytes_at = r.body_at() + head_length;
  if (r.length != head_length + window.old_length) return "a window record of the wrong length";
  if (window.new_length != 0 && window.new_length < window.old_length) {
    return "a window with fewer new bytes than old ones";
  }
  // Written as a subtraction so that a huge offset cannot wrap the sum. With an old size of 10000
  // and an offset of 8192, a length of 1808 passes and 1809 does not.
  if (window.old_length != 0 &&
      (window.offset > begin.old_size || begin.old_size - window.offset < window.old_length)) {
    return "a window's old bytes past the old end of the file";
  }
  if (window.new_length != 0 &&
      (window.offset > begin.new_size || begin.new_size - window.offset < window.new_length)) {
    return "a window's new bytes past the new end of the file";
  }
  return std::nullopt;
}

// A changes record's head, or what is wrong with it.
std::optional<std::string> parse_changes(const Record& r, ByteView head, const JournalBegin& begin,
                                         JournalWindow& window) {
  if (r.length < changes_fixed_length) return "a changes record too short";
  const std::uint8_t* p = head.data();
  window.offset = get64(p);
  // One stored length serves for both sides, since `keep` writes this kind only for windows that
  // keep their length.
  window.old_length = window.new_length = get32(p + 8);
  window.changes = true;
  if (window.old_length == 0 || window.old_length > max_journal_window) return "a window longer than any";
  const std::uint64_t pieces = pieces_touched(window.offset, window.old_length, begin.piece_length);
  const std::uint64_t head_length = changes_fixed_length + 8 * pieces;
  if (r.length < head_length) return "a changes record too short";
  window.new_crcs_at = r.body_at() + changes_fixed_length;
  window.old_crcs_at = window.new_crcs_at + 4 * pieces;
  window.changes_at = r.body_at() + head_length;
  // The test on `head_length` above keeps this from wrapping. Zero is allowed and means that
  // nothing in the window differed. The runs themselves are not looked at here; `put_back_changes`
  // checks them as it goes.
  window.changes_length = static_cast<std::uint32_t>(r.length - head_length);
  if (window.offset > begin.old_size || begin.old_size - window.offset < window.old_length ||
      window.offset > begin.new_size || begin.new_size - window.offset < window.new_length) {
    return "a window past the end of the file";
  }
  return std::nullopt;
}

// As with the other parsers, a value returned is the complaint and none means that the head is
// good.
std::optional<std::string> parse_any_window(const Record& r, ByteView head, const JournalBegin& begin,
                                            JournalWindow& window) {
  return r.kind == kind_changes ? parse_changes(r, head, begin, window) : parse_window(r, head, begin, window);
}

bool is_window(std::uint32_t kind) { return kind == kind_window || kind == kind_changes; }

}  // namespace

// Looks at the first record alone, so it costs little on a long journal. Anything wrong with that
// record gives an empty result, and only a read that fails gives an error.
Result<std::optional<JournalBegin>> read_journal_begin(JournalSource& source) {
  Result<std::uint64_t> size = source.size();
  if (!size.ok()) return size.error();
  Reader reader(source, *size);
  Result<std::optional<Record>> first = reader.record_at(0);
  if (!first.ok()) return first.error();
  JournalBegin begin;
  if (!*first || (*first)->kind != kind_begin || (*first)->sequence != 0 || parse_begin(reader.head(), begin)) {
    return std::optional<JournalBegin>{};
  }
  return std::optional<JournalBegin>{std::move(begin)};
}

// Leaves the state at its initial value for a run that overwrote nothing, and otherwise reports
// readable or damaged. A readable journal without `done` belongs to a run that did not reach its
// end.
Result<JournalContents> read_journal(JournalSource& source) {
  Result<std::uint64_t> size = source.size();
  if (!size.ok()) return size.error();
  JournalContents contents;
  Reader reader(source, *size);
  if (*size == 0) return contents;  // never_started

  Result<std::optional<Record>> first = reader.record_at(0);
  if (!first.ok()) return first.error();
  if (!*first) {
    // The begin record is the first append and is flushed before anything is overwritten:
    // one that is cut short, or zeros where it was to be, is a run that overwrote nothing.
    Result<bool> zeros = reader.all_zero();
    if (!zeros.ok()) return zeros.error();
    // Room set aside but not yet written reads as zeros, and a file shorter than an empty record
    // cannot hold a begin record.
    if (*zeros || *size < header_length + trailer_length) return contents;
    std::array<std::uint8_t, 8> front{};
    Result<std::size_t> got = source.read_at(0, front);
    if (!got.ok()) return got.error();
    const std::uint64_t length = get32(front.data() + 4);
    // A begin record that claims to reach past the end of the file was cut short. With a length of
    // 100 it needs 144 bytes: a file of 120 counts as never started, one of 200 as damaged. The
    // limit on the length keeps garbage from passing for a cut.
    if (get32(front.data()) == kind_begin && length <= max_head_length &&
        header_length + length + trailer_length > *size) {
      return contents;
    }
    return damaged(std::move(contents), 0, "the begin record fails its checksum");
  }
  const Record begin = **first;
  if (begin.kind != kind_begin || begin.sequence != 0) {
    return damaged(std::move(contents), 0, "the first record is not a begin record");
  }
  if (std::optional<std::string> wrong = parse_begin(reader.head(), contents.begin)) {
    return damaged(std::move(contents), 0, *wrong);
  }
  contents.nonce = begin.nonce;
  contents.state = JournalState::readable;

  std::uint64_t sequence = 1;
  // `sequence` is the number the record at `at` must carry; the begin record was 0.
  for (std::uint64_t at = begin.end(); at < reader.size(); ++sequence) {
    Result<std::optional<Record>> next = reader.record_at(at);
    if (!next.ok()) return next.error();
    if (!*next) {
      // Records appended since the last flush may reach the disk in any order, and none of
      // their windows has been overwritten: valid ones after the failure, all of the group it
      // falls in (the group a flush ended), leave it a torn tail. A valid record of a later
      // group shows that the failing one was flushed: the journal is damaged.
      std::vector<JournalWindow> later_windows;
      bool later_wrong = false;
      Result<std::vector<Record>> later = reader.valid_records_after(
          at, contents.nonce, [&](const Record& found, ByteView head) {
            JournalWindow window;
            // A done record here counts as wrong too: `finish` writes it after all the windows, so
            // one that follows an unreadable record does not fit a torn tail.
            if (!is_window(found.kind) || parse_any_window(found, head, contents.begin, window)) {
              later_wrong = true;
            } else {
              later_windows.push_back(window);
            }
          });
      if (!later.ok()) return later.error();
      // Say record 5 fails. Valid records 6 and 7 of group 5 were unflushed along with it, so the
      // tail is torn; a valid record of group 6 proves a flush after 5, so the journal is damaged.
      // Nothing valid afterwards also counts as torn, which is how zeros in reserved room end the
      // walk.
      const bool one_unflushed_group =
          !later_wrong && std::all_of(later->begin(), later->end(), [&](const Record& found) {
            return found.group_start == later->front().group_start && found.group_start <= sequence &&
                   found.sequence > sequence;
          });
      if (!one_unflushed_group) {
        return damaged(std::move(contents), at, "a record fails its checksum before the last");
      }
      // The failing record, and perhaps others between these, are missing from the list, so with
      // `torn_tail` set the windows need not be consecutive.
      contents.windows.insert(contents.windows.end(), later_windows.begin(), later_windows.end());
      contents.torn_tail = true;
      break;
    }
    const Record& r = **next;
    if (r.nonce != contents.nonce) return damaged(std::move(contents), at, "a record of another journal");
    if (r.sequence != sequence) return damaged(std::move(contents), at, "a record out of sequence");
    if (is_window(r.kind)) {
      JournalWindow window;
      if (std::optional<std::string> wrong = parse_any_window(r, reader.head(), contents.begin, window)) {
        return damaged(std::move(contents), at, *wrong);
      }
      contents.windows.push_back(window);
    } else if (r.kind == kind_done) {
      // The length is tested first, so that the count is read from 8 bytes that really belong to
      // this record.
      if (r.length != done_length || get64(reader.head().data()) != contents.windows.size()) {
        return damaged(std::move(contents), at, "a done record that does not count the windows");
      }
      contents.done = true;
      // Whatever follows the done record, such as reserved room left over, is not read.
      break;
    } else {
      return damaged(std::move(contents), at, "a record of unknown kind");
    }
    // `record_at` has checked that the whole record lies within the file, so `at` stops at the
    // size at the latest.
    at = r.end();
  }
  return contents;
}

}  // namespace prefixed_replace
