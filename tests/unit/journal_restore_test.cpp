/*
 * Checks how an overwrite in place that stopped halfway is undone from its journal, with both the
 * journal and the file held in memory. An Overwrite cuts old and new content into windows,
 * journals the changed ones through JournalWriter and builds the bytes that a stop at a chosen
 * point leaves behind. The restore tests hand such a file and the parsed journal to
 * decide_restore, and call apply_restore only when the decision is to apply. Whatever alters the
 * journal has to come before read_journal, because the parsed contents are reused for each later
 * decision on that file.
 */
#include "platform/journal_restore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "memory_files.hpp"
#include "platform/crc32c.hpp"

namespace prefixed_replace {
namespace {

using testing::MemoryFile;
using testing::MemoryJournal;
using Bytes = std::vector<std::uint8_t>;

constexpr JournalNonce nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr std::size_t window = 1024;
// Two pieces make a full window. A third content is reported at the start of its piece, counted
// from the start of the file and not of the window: a wrong byte at 4000 is expected at 3584,
// which is 7 * 512, although the window around it starts at 3124.
constexpr std::uint32_t piece = 512;

// The same seed gives the same leading bytes whatever n is, so a longer or shorter content built
// from it has unchanged windows. i * 7 alone repeats every 256 bytes; i >> 9 makes neighbouring
// pieces differ, so bytes put back in the wrong piece show up. With seed 1, byte 0 is 131 and byte
// 512 is 132.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 9));
  return v;
}

// Goes into the journal's begin record and into the file under test, so the two match unless a row
// changes one of them. The rows for another file and another volume each alter a single field.
DurableIdentity the_file() {
  DurableIdentity id;
  id.path = "/home/user/lib/app.jar";
  id.file_id = file_id_from_number(424242);
  id.volume_kind = VolumeIdKind::file_system_id;
  id.volume_id = {7, 7, 7, 7};
  return id;
}

struct Window {
  std::uint64_t offset;
  // Shorter than new_bytes where the window reaches past the old end, and empty where it lies
  // wholly beyond it.
  Bytes old_bytes;
  // Empty marks old content that a shorter new content cuts off: there is nothing to write there,
  // only old bytes to keep.
  Bytes new_bytes;
};

// An overwrite in place as the program makes it: room reserved for growth, then window by
// window, each unchanged window skipped and each other one journaled; old bytes a shorter new
// content cuts off journaled too. Every record is flushed before the first window is written.
struct Overwrite {
  Bytes old_content;
  Bytes new_content;
  // Rewritten windows come first, by rising offset, then the cut-off ones. file() counts along
  // this order to find which windows count as written.
  std::vector<Window> windows;
  MemoryJournal journal;

  Overwrite(Bytes old_bytes, Bytes new_bytes) : old_content(std::move(old_bytes)), new_content(std::move(new_bytes)) {
    const std::size_t o = old_content.size();
    const std::size_t n = new_content.size();
    for (std::size_t at = 0; at < n; at += window) {
      const std::size_t length = std::min(window, n - at);
      const std::size_t old_length = at < o ? std::min(length, o - at) : 0;
      const Bytes old_part(old_content.begin() + static_cast<std::ptrdiff_t>(at),
                           old_content.begin() + static_cast<std::ptrdiff_t>(at + old_length));
      const Bytes new_part(new_content.begin() + static_cast<std::ptrdiff_t>(at),
                           new_content.begin() + static_cast<std::ptrdiff_t>(at + length));
      // Vectors of different length compare unequal, so a window that grows is kept even if its
      // old part is unchanged. Going from 5000 to 7300 bytes, the window at 4096 has 904 old bytes
      // and 1024 new ones.
      if (old_part == new_part) continue;
      windows.push_back({at, old_part, new_part});
    }
    // Starts at the new end and not at a multiple of the window size. Shrinking 5000 bytes to 2100
    // gives windows at 2100, 3124 and 4148, the last one 852 bytes long. The loop does not run
    // when the content keeps its length or grows.
    for (std::size_t at = n; at < o; at += window) {
      const std::size_t length = std::min(window, o - at);
      windows.push_back({at, Bytes(old_content.begin() + static_cast<std::ptrdiff_t>(at),
                                   old_content.begin() + static_cast<std::ptrdiff_t>(at + length)),
                         {}});
    }
    write_journal(windows);
  }

  // Writes the journal anew from the given windows, which need not be the ones the file was built
  // from; rows use this to drop a window, add one or end with the done record. It returns void
  // because the ASSERT macros need that, and a failed one leaves only this function.
  void write_journal(const std::vector<Window>& kept, bool done = false) {
    // Starting from an empty journal keeps a second call from adding its records after those of
    // the first.
    journal = MemoryJournal{};
    JournalBegin begin;
    begin.file = the_file();
    begin.old_size = old_content.size();
    begin.reserved_size = std::max(old_content.size(), new_content.size());
    begin.new_size = new_content.size();
    begin.piece_length = piece;
    Result<JournalWriter> writer = JournalWriter::start(journal, nonce, begin, window);
    ASSERT_TRUE(writer.ok());
    // A group a window, as the program's groups would be for windows this small.
    for (const Window& w : kept) {
      ASSERT_TRUE(writer->keep(w.offset, w.old_bytes, w.new_bytes).ok());
      ASSERT_TRUE(writer->flush().ok());
    }
    // Outside the loop, so that a journal with no windows is flushed too.
    ASSERT_TRUE(writer->flush().ok());
    if (done) {
      ASSERT_TRUE(writer->finish().ok());
    }
  }

  // The file after the reservation, `written` windows and `torn` bytes of the next one, and
  // the cut to the new size when `cut`.
  Bytes file(std::size_t written, std::size_t torn = 0, bool cut = false) const {
    Bytes f = old_content;
    // Growth adds zero bytes, which stand for the reserved room. When the content shrinks the size
    // stays the old one, since the cut comes last.
    f.resize(std::max(old_content.size(), new_content.size()));
    std::size_t done = 0;
    for (const Window& w : windows) {
      // Cut-off windows are never written, so they must not use up a place in the count. Their old
      // bytes stay in the file until the cut.
      if (w.new_bytes.empty()) continue;
      // Windows before the count are new in full, the one at the count gets its first `torn`
      // bytes, and later ones stay old. file(1, 512) on the same-length content writes window 0
      // whole and bytes 1024 to 1535 of the next.
      const std::size_t length = done < written ? w.new_bytes.size() : done == written ? torn : 0;
      std::copy_n(w.new_bytes.begin(), std::min(length, w.new_bytes.size()), f.begin() + static_cast<std::ptrdiff_t>(w.offset));
      ++done;
    }
    if (cut) f.resize(new_content.size());
    return f;
  }
  // Passed to file() as `written`, this gives the state in which no window is left to write.
  std::size_t rewritten() const {
    return static_cast<std::size_t>(std::count_if(windows.begin(), windows.end(), [](const Window& w) { return !w.new_bytes.empty(); }));
  }
};

// Works on its own copy. The range from at to at + n must lie inside b, because fill_n does not
// grow it.
Bytes with_change(Bytes b, std::size_t at, std::size_t n, std::uint8_t value) {
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), n, value);
  return b;
}

// Same length, one that grows and one that shrinks; some windows unchanged in each.
Bytes same_old() { return pattern(5000, 1); }
// Changes bytes 100 to 1599 and 4200 to 4499, so the windows at 0, 1024 and 4096 are journaled and
// those at 2048 and 3072 are skipped.
Bytes same_new() { return with_change(with_change(pattern(5000, 1), 100, 1500, 0xAA), 4200, 300, 0xBB); }
// The windows at 0, 2048 and 3072 stay unchanged. The one at 1024 changes, the one at 4096 grows,
// and those at 5120, 6144 and 7168 are new.
Bytes grown_new() { return with_change(pattern(7300, 1), 1100, 200, 0xCC); }
// Only the window at 0 is rewritten; the other journaled windows hold the 2900 bytes cut off.
Bytes shrunk_new() { return with_change(pattern(2100, 1), 10, 20, 0xDD); }
// Same length, a byte changed here and there: every window changed, each kept as its changes.
Bytes sprinkled_new() {
  Bytes b = pattern(5000, 1);
  // XOR with a value other than zero changes the byte whatever it was, where setting a fixed value
  // could hit an equal one. The first window gets 28 changes, at 7, 44 and so on up to 1006.
  for (std::size_t at = 7; at < b.size(); at += 37) b[at] ^= 0x21;
  return b;
}

// The journal with one byte of the first window's changes altered (its record sealed again,
// as a forger or a bug would leave it).
void alter_first_changes(MemoryJournal& journal) {
  Bytes& b = journal.bytes;
  // Puts the number together byte by byte, lowest first, so the result does not depend on the byte
  // order of the machine.
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24;
  };
  // A record is 40 bytes of header with the payload length at offset 4, then the payload, then a
  // 4-byte checksum. A begin payload of 100 bytes would put the next record at 144.
  const std::size_t start = 40 + le32(4) + 4;  // after the begin record
  const std::size_t end = start + 40 + le32(start + 4) + 4;
  ASSERT_EQ(le32(start), 4u) << "the first window is not kept as its changes";
  // The last change of the first window is at 1006, in the piece from 512 to 1023, which is why
  // the row expects 512.
  b[end - 5] ^= 0x01;  // the last old byte of its last run
  // The checksum covers header and payload but not itself. Without the new one the record would
  // fail its own check, and the row would not get as far as undoing the changes.
  const std::uint32_t crc = crc32c(0, ByteView{b}.subspan(start, end - 4 - start));
  for (std::size_t i = 0; i < 4; ++i) b[end - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

TEST(JournalRestore, DecisionForEachStateAFileCanBeLeftIn) {
  struct Row {
    const char* name;
    Bytes old_content;
    Bytes new_content;
    // Runs after the Overwrite has written its journal, and sets the file's bytes; it may also
    // change the file's identity or the journal.
    std::function<void(Overwrite&, MemoryFile&)> arrange;
    RestoreAction action;
    RestoreReason reason;
    // Where the decision should point. It is compared only for some of the leave_alone rows, so
    // the others keep the default.
    std::uint64_t at = 0;
  };
  using enum RestoreAction;
  using enum RestoreReason;
  const Row rows[] = {
      {"nothing written yet", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(0); }, apply, windows_hold_old_or_new},
      {"one window written", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(1); }, apply, windows_hold_old_or_new},
      {"a window torn at a piece's end", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(1, piece); }, apply, windows_hold_old_or_new},
      {"every window written", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten()); }, apply, windows_hold_old_or_new},
      {"growing: the crash before the room was reserved", same_old(), grown_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.old_content; }, apply, windows_hold_old_or_new},
      {"growing: room reserved, nothing written", same_old(), grown_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(0); }, apply, windows_hold_old_or_new},
      {"growing: every window written", same_old(), grown_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten()); }, apply, windows_hold_old_or_new},
      {"shrinking: every window written, not yet cut", same_old(), shrunk_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten()); }, apply, windows_hold_old_or_new},
      {"shrinking: cut to the new size", same_old(), shrunk_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten(), 0, true); }, apply, windows_hold_old_or_new},
      {"changes only: nothing written yet", same_old(), sprinkled_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(0); }, apply, windows_hold_old_or_new},
      {"changes only: two windows written", same_old(), sprinkled_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(2); }, apply, windows_hold_old_or_new},
      {"changes only: a window torn at a piece's end", same_old(), sprinkled_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(1, piece); }, apply, windows_hold_old_or_new},
      {"changes only: every window written", same_old(), sprinkled_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten()); }, apply, windows_hold_old_or_new},
      {"shrinking: a restore stopped in the cut-off end", same_old(), shrunk_new(),
       [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten(), 0, true); f.bytes.insert(f.bytes.end(), o.old_content.begin() + 2100, o.old_content.begin() + 3333); },
       apply, windows_hold_old_or_new},

      {"the done record", same_old(), same_new(),
       [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten()); o.write_journal(o.windows, true); }, remove, finished},
      {"a journal that never reached its first flush", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.old_content; o.journal.bytes.resize(20); }, remove, never_started},
      {"the file gone", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(1); f.id.reset(); }, leave_alone, file_gone},
      {"another file at the path", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(1); f.id->file_id = file_id_from_number(424243); }, leave_alone, other_file},
      {"another volume", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(1); f.id->volume_id[0] = 8; }, leave_alone, other_file},
      {"a window with a third content", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = with_change(o.file(1), 1030, 5, 0x11); }, leave_alone, third_content, 1024},
      {"a window torn inside a piece", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(0, 300); }, leave_alone, third_content, 0},
      {"changes only: a window with a third content", same_old(), sprinkled_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = with_change(o.file(1), 1600, 1, 0x11); }, leave_alone, third_content, 1536},
      {"changes only: a window torn inside a piece", same_old(), sprinkled_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(0, 300); }, leave_alone, third_content, 0},
      {"changes only: changes that do not give the old bytes", same_old(), sprinkled_new(),
       [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(1); alter_first_changes(o.journal); }, leave_alone, changes_wrong, 512},
      {"cut-off old bytes changed", same_old(), shrunk_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = with_change(o.file(o.rewritten()), 4000, 1, 0); }, leave_alone, third_content, 3584},
      {"another program appended", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten()); f.bytes.resize(5007); }, leave_alone, unexpected_size, 5007},
      {"another program cut the file", same_old(), grown_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(2); f.bytes.resize(4000); }, leave_alone, unexpected_size, 4000},
      {"a damaged journal", same_old(), same_new(), [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(1); o.journal.bytes[o.journal.bytes.size() / 2] ^= 1; }, leave_alone, journal_damaged},
      {"a cut-off end the journal does not hold", same_old(), shrunk_new(),
       [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(o.rewritten(), 0, true); std::vector<Window> without_end;
                                         // Drops the middle one of the three cut-off windows. The
                                         // file is already cut to 2100 bytes, so the old bytes
                                         // from 3124 on exist nowhere.
                                         for (const Window& w : o.windows) if (!w.new_bytes.empty() || w.offset != 3124) without_end.push_back(w);
                                         o.write_journal(without_end); },
       leave_alone, cut_off_end_not_kept, 3124},
      {"windows that overlap", same_old(), same_new(),
       [](Overwrite& o, MemoryFile& f) { f.bytes = o.file(0); std::vector<Window> kept = o.windows;
                                         // The added window covers 10 to 1033 and so runs into
                                         // both the window at 0 and the one at 1024. It is last in
                                         // the journal, so the overlap is not between neighbouring
                                         // records in file order alone.
                                         kept.push_back({kept[0].offset + 10, kept[0].old_bytes, kept[0].new_bytes}); o.write_journal(kept); },
       leave_alone, windows_overlap, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Overwrite o(row.old_content, row.new_content);
    MemoryFile f;
    f.id = the_file();
    row.arrange(o, f);
    const Bytes before = f.bytes;
    Result<JournalContents> contents = read_journal(o.journal);
    // Holds for the damaged and the cut-short journal too: reading them succeeds, and their state
    // comes out as the reason of the decision.
    ASSERT_TRUE(contents.ok());
    Result<RestoreDecision> decision = decide_restore(*contents, o.journal, f);
    ASSERT_TRUE(decision.ok());
    EXPECT_EQ(decision->action, row.action);
    EXPECT_EQ(decision->reason, row.reason);
    // For a damaged journal, a missing file or another file the position is not compared, as those
    // rows name none.
    if (row.action == leave_alone && row.reason != journal_damaged && row.reason != file_gone && row.reason != other_file) {
      EXPECT_EQ(decision->at, row.at);
    }
    EXPECT_EQ(f.bytes, before) << "the decision wrote to the file";
    if (decision->action != apply) continue;
    ASSERT_TRUE(apply_restore(*contents, *decision, o.journal, f).ok());
    EXPECT_EQ(f.bytes, o.old_content) << "the old file is not back whole";
    EXPECT_TRUE(f.flushed);
    // What a restore leaves is decided the same way: nothing more to put back.
    Result<RestoreDecision> again = decide_restore(*contents, o.journal, f);
    ASSERT_TRUE(again.ok());
    // A file that is whole again still gets apply, with an empty list, so repeating a restore is
    // harmless to its bytes.
    EXPECT_EQ(again->action, apply);
    EXPECT_TRUE(again->to_put_back.empty());
  }
}

// The room reserved for a journal before its first record holds every record it gets.
TEST(JournalRestore, TheJournalFitsTheRoomReservedForIt) {
  struct Row {
    const char* name;
    Bytes new_content;
    bool every_window;  // every window changes, so that the journal is as large as it gets
  };
  const Row rows[] = {{"same length", same_new(), false},
                      {"grown", grown_new(), false},
                      {"shrunk", shrunk_new(), false},
                      {"changes only", sprinkled_new(), false},
                      {"every byte new", pattern(5000, 2), true},
                      {"every byte new, shrunk", pattern(3000, 2), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Overwrite o(same_old(), row.new_content);
    // Adds the done record, so that the size compared with the bound is that of a complete
    // journal.
    o.write_journal(o.windows, true);
    JournalBegin begin;
    begin.file = the_file();
    begin.old_size = o.old_content.size();
    begin.new_size = row.new_content.size();
    begin.piece_length = piece;
    const std::uint64_t bound = journal_size_bound(begin, window);
    EXPECT_LE(o.journal.bytes.size(), bound);
    if (row.every_window) {
      // Not far past it either: a few pieces' checksums a window.
      EXPECT_LE(bound, o.journal.bytes.size() + 5 * 4 * 2);
    }
  }
}

// A restore that fails at any of its writes (half written, as a kill can leave it) leaves a
// file decided the same way: a second restore finishes it.
TEST(JournalRestore, RestoreStoppedAtAnyWriteIsFinishedByTheNext) {
  struct Row {
    const char* name;
    Bytes new_content;
    bool cut;
  };
  const Row rows[] = {
      {"same length", same_new(), false},
      {"changes only", sprinkled_new(), false},
      {"grown", grown_new(), false},
      {"shrunk, not yet cut", shrunk_new(), false},
      {"shrunk and cut", shrunk_new(), true},
  };
  for (const Row& row : rows) {
    for (const bool tear : {false, true}) {
      // There is no upper limit because the number of writes differs by row; the loop ends with
      // the first restore that gets through without failing.
      for (int fail_at = 0;; ++fail_at) {
        SCOPED_TRACE(std::string(row.name) + (tear ? ", torn" : "") + ", write " + std::to_string(fail_at) + " fails");
        // Everything is built again for each failing write, so that no attempt starts from what an
        // earlier one put back.
        Overwrite o(same_old(), row.new_content);
        MemoryFile f;
        f.id = the_file();
        f.bytes = o.file(o.rewritten(), 0, row.cut);
        Result<JournalContents> contents = read_journal(o.journal);
        ASSERT_TRUE(contents.ok());
        Result<RestoreDecision> first = decide_restore(*contents, o.journal, f);
        ASSERT_TRUE(first.ok());
        ASSERT_EQ(first->action, RestoreAction::apply);
        f.fail_write_at = fail_at;
        f.tear = tear;
        const bool stopped = !apply_restore(*contents, *first, o.journal, f).ok();
        // Turns the failure off, so that the second restore can run to its end.
        f.fail_write_at = -1;
        // Judges the half-restored file against the same journal. Pieces already put back hold old
        // bytes and the rest still hold new ones, which must again lead to apply.
        Result<RestoreDecision> second = decide_restore(*contents, o.journal, f);
        ASSERT_TRUE(second.ok());
        ASSERT_EQ(second->action, RestoreAction::apply) << "reason " << static_cast<int>(second->reason);
        ASSERT_TRUE(apply_restore(*contents, *second, o.journal, f).ok());
        EXPECT_EQ(f.bytes, o.old_content);
        // Leaves only after the checks above, so the last pass also restores a file that is
        // already whole.
        if (!stopped) break;
      }
    }
  }
}

}  // namespace
}  // namespace prefixed_replace
