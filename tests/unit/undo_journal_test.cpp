#include "platform/undo_journal.hpp"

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

using testing::MemoryJournal;
using Bytes = std::vector<std::uint8_t>;

constexpr JournalNonce nonce_a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr JournalNonce nonce_b = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr std::uint32_t longest_window = 2048;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return v;
}

JournalBegin sample_begin() {
  JournalBegin begin;
  begin.file.path = "/srv/data/app.bin";
  begin.file.file_id = file_id_from_number(0x0102030405060708);
  begin.file.volume_kind = VolumeIdKind::file_system_uuid;
  for (std::size_t i = 0; i < 16; ++i) begin.file.volume_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  begin.file.device_hint = 0x0803;
  begin.old_size = 5000;
  begin.reserved_size = 6000;
  begin.new_size = 6000;
  begin.piece_length = 512;
  return begin;
}

struct Kept {
  std::uint64_t offset;
  Bytes old_bytes;
  Bytes new_bytes;
};

// `b` with a byte changed every `every` bytes (and two together at the end): the changes of a
// same-length replacement.
Bytes sprinkled(Bytes b, std::size_t every) {
  for (std::size_t at = 3; at < b.size(); at += every) b[at] ^= 0x5A;
  b[b.size() - 2] ^= 1;
  b[b.size() - 1] ^= 1;
  return b;
}

// A window rewritten at an offset that is no multiple of the piece, another that changes in
// few bytes (kept as its changes), one that grows the file past its old end, and old bytes cut
// off (no new bytes).
std::vector<Kept> sample_windows() {
  return {{100, pattern(1200, 1), pattern(1200, 2)},
          {2000, pattern(700, 3), sprinkled(pattern(700, 3), 40)},
          {4800, pattern(200, 5), pattern(1200, 6)},
          {3000, pattern(100, 7), {}}};
}

// The journal of `windows`, flushed after each, with or without its done record; `ends` gets
// where each record ends.
MemoryJournal journal_of(const std::vector<Kept>& windows, bool finished, const JournalNonce& nonce = nonce_a,
                         std::vector<std::size_t>* ends = nullptr, std::vector<std::uint64_t>* old_bytes_at = nullptr) {
  MemoryJournal journal;
  Result<JournalWriter> writer = JournalWriter::start(journal, nonce, sample_begin(), longest_window);
  EXPECT_TRUE(writer.ok());
  if (ends) ends->push_back(journal.bytes.size());
  for (const Kept& k : windows) {
    Result<JournalWriter::Kept> at = writer->keep(k.offset, k.old_bytes, k.new_bytes);
    EXPECT_TRUE(at.ok());
    if (at.ok() && old_bytes_at) old_bytes_at->push_back(at->at);
    EXPECT_TRUE(writer->flush().ok());
    if (ends) ends->push_back(journal.bytes.size());
  }
  if (finished) {
    EXPECT_TRUE(writer->finish().ok());
  }
  return journal;
}

Bytes read_back(MemoryJournal& journal, std::uint64_t at, std::size_t n) {
  Bytes out(n);
  EXPECT_EQ(*journal.read_at(at, out), n);
  return out;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

void expect_window(MemoryJournal& journal, const JournalWindow& got, const Kept& want, std::uint32_t piece) {
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.old_length, want.old_bytes.size());
  EXPECT_EQ(got.new_length, want.new_bytes.size());
  if (got.changes) {
    // The new bytes with the changes put back are the old ones.
    Bytes window = want.new_bytes;
    EXPECT_TRUE(put_back_changes(read_back(journal, got.changes_at, got.changes_length), window));
    EXPECT_EQ(window, want.old_bytes);
  } else {
    EXPECT_EQ(got.old_crc, crc32c(0, want.old_bytes));
    EXPECT_EQ(read_back(journal, got.old_bytes_at, want.old_bytes.size()), want.old_bytes);
  }
  // One checksum a piece, the pieces cut at multiples of the piece length in the file; a
  // changes record has the old pieces' checksums too.
  const std::uint64_t pieces = pieces_touched(want.offset, want.new_bytes.size(), piece);
  const Bytes crcs = read_back(journal, got.new_crcs_at, static_cast<std::size_t>(4 * pieces));
  const Bytes old_crcs = got.changes ? read_back(journal, got.old_crcs_at, static_cast<std::size_t>(4 * pieces)) : Bytes{};
  std::size_t done = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece - (want.offset + done) % piece, want.new_bytes.size() - done));
    EXPECT_EQ(le32(crcs, 4 * k), crc32c(0, ByteView{want.new_bytes}.subspan(done, length))) << "piece " << k;
    if (got.changes) {
      EXPECT_EQ(le32(old_crcs, 4 * k), crc32c(0, ByteView{want.old_bytes}.subspan(done, length))) << "old piece " << k;
    }
    done += length;
  }
  EXPECT_EQ(done, want.new_bytes.size());
}

TEST(UndoJournal, ReadsBackWhatWasWritten) {
  const std::vector<Kept> windows = sample_windows();
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "with its done record" : "without a done record");
    std::vector<std::uint64_t> old_bytes_at;  // as the writer said
    MemoryJournal journal = journal_of(windows, finished, nonce_a, nullptr, &old_bytes_at);
    Result<JournalContents> read = read_journal(journal);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->state, JournalState::readable);
    EXPECT_EQ(read->done, finished);
    EXPECT_FALSE(read->torn_tail);
    EXPECT_EQ(read->nonce, nonce_a);
    const JournalBegin want = sample_begin();
    EXPECT_EQ(read->begin.file.path, want.file.path);
    EXPECT_TRUE(same_file(read->begin.file, want.file));
    EXPECT_EQ(read->begin.file.device_hint, want.file.device_hint);
    EXPECT_EQ(read->begin.old_size, want.old_size);
    EXPECT_EQ(read->begin.reserved_size, want.reserved_size);
    EXPECT_EQ(read->begin.new_size, want.new_size);
    EXPECT_EQ(read->begin.piece_length, want.piece_length);
    ASSERT_EQ(read->windows.size(), windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      SCOPED_TRACE("window " + std::to_string(i));
      // Only the window that changes in few bytes is kept as its changes.
      EXPECT_EQ(read->windows[i].changes, i == 1);
      expect_window(journal, read->windows[i], windows[i], want.piece_length);
      EXPECT_EQ(read->windows[i].changes ? read->windows[i].changes_at : read->windows[i].old_bytes_at, old_bytes_at[i]);
    }
  }
}

// A live run's journal is read for its file alone: the begin record, and nothing after it,
// whatever follows (windows, a torn tail, damage); a journal that does not start with a valid
// begin record gives none.
TEST(UndoJournal, TheBeginRecordIsReadAlone) {
  struct CountingSource final : JournalSource {
    MemoryJournal& journal;
    std::uint64_t farthest = 0;
    explicit CountingSource(MemoryJournal& j) : journal(j) {}
    Result<std::uint64_t> size() override { return journal.size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> space) override {
      Result<std::size_t> got = journal.read_at(offset, space);
      if (got.ok()) farthest = std::max(farthest, offset + *got);
      return got;
    }
  };
  const std::size_t begin_end = journal_of({}, false).bytes.size();
  const JournalBegin want = sample_begin();

  MemoryJournal whole = journal_of(sample_windows(), true);
  MemoryJournal damaged_after = journal_of(sample_windows(), false);
  damaged_after.bytes[begin_end + 40] ^= 1;
  MemoryJournal torn = journal_of(sample_windows(), false);
  torn.bytes.resize(torn.bytes.size() - 3);
  for (MemoryJournal* journal : {&whole, &damaged_after, &torn}) {
    CountingSource source(*journal);
    Result<std::optional<JournalBegin>> begin = read_journal_begin(source);
    ASSERT_TRUE(begin.ok());
    ASSERT_TRUE(begin->has_value());
    EXPECT_EQ((*begin)->file.path, want.file.path);
    EXPECT_TRUE(same_file((*begin)->file, want.file));
    EXPECT_EQ((*begin)->old_size, want.old_size);
    EXPECT_LE(source.farthest, begin_end);
    EXPECT_LT(source.farthest, journal->bytes.size() / 2);
  }

  MemoryJournal empty;
  MemoryJournal begin_damaged = journal_of(sample_windows(), false);
  begin_damaged.bytes[20] ^= 1;
  MemoryJournal begin_cut = journal_of({}, false);
  begin_cut.bytes.resize(begin_end - 1);
  for (MemoryJournal* journal : {&empty, &begin_damaged, &begin_cut}) {
    Result<std::optional<JournalBegin>> begin = read_journal_begin(*journal);
    ASSERT_TRUE(begin.ok());
    EXPECT_FALSE(begin->has_value());
  }
}

// The same bytes on every processor: integers little-endian at fixed places, the checksum over
// the whole record before it.
TEST(UndoJournal, RecordLayoutIsFixed) {
  std::vector<std::size_t> ends;
  MemoryJournal journal = journal_of({{0x0A0B0C0D0E, pattern(16, 1), pattern(16, 2)}}, false, nonce_a, &ends);
  const Bytes& b = journal.bytes;
  const Bytes begin_header = {1, 0, 0, 0};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), begin_header);
  EXPECT_EQ(le32(b, 4), ends[0] - 44);                            // the body's length
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24), Bytes(16, 0));  // sequence number, group: 0
  EXPECT_TRUE(std::equal(nonce_a.begin(), nonce_a.end(), b.begin() + 24));
  EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 48), "prjrnl\r\n");
  const Bytes old_size = {0x88, 0x13, 0, 0, 0, 0, 0, 0};  // 5000
  EXPECT_EQ(Bytes(b.begin() + 52, b.begin() + 60), old_size);
  EXPECT_EQ(le32(b, ends[0] - 4), crc32c(0, ByteView{b}.first(ends[0] - 4)));

  const std::size_t w = ends[0];
  EXPECT_EQ(le32(b, w), 2u);
  EXPECT_EQ(b[w + 8], 1);   // sequence number 1
  EXPECT_EQ(b[w + 16], 0);  // in the begin record's group: no flush between them
  const Bytes offset = {0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0};
  EXPECT_EQ(Bytes(b.begin() + static_cast<std::ptrdiff_t>(w + 40), b.begin() + static_cast<std::ptrdiff_t>(w + 48)), offset);
  EXPECT_EQ(le32(b, w + 48), 16u);  // old length
  EXPECT_EQ(le32(b, w + 52), 16u);  // new length
  EXPECT_EQ(le32(b, ends[1] - 4), crc32c(0, ByteView{b}.subspan(w, ends[1] - 4 - w)));
}

Bytes testing_text() {
  const std::string line = "Not a journal: a line of text that someone put here.\n";
  Bytes b;
  while (b.size() < 200) b.insert(b.end(), line.begin(), line.end());
  return b;
}

// Rewrites the checksum of the record from `start` to `end`, as a forger would.
void reseal(Bytes& b, std::size_t start, std::size_t end) {
  const std::uint32_t crc = crc32c(0, ByteView{b}.subspan(start, end - 4 - start));
  for (int i = 0; i < 4; ++i) b[end - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

TEST(UndoJournal, RecordsAreValidUpToTheFirstThatFails) {
  const std::vector<Kept> windows = sample_windows();
  std::vector<std::size_t> ends;  // of the begin record and each window record
  const MemoryJournal whole = journal_of(windows, false, nonce_a, &ends);
  std::vector<std::size_t> finished_ends;
  const MemoryJournal finished = journal_of(windows, true, nonce_a, &finished_ends);
  std::vector<std::size_t> other_ends;
  std::vector<Kept> five = windows;
  five.push_back({4000, pattern(50, 9), pattern(50, 10)});
  const MemoryJournal other = journal_of(five, false, nonce_b, &other_ends);

  using Mutation = std::function<void(Bytes&)>;
  struct Row {
    const char* name;
    Bytes start;
    Mutation mutate;
    JournalState state;
    std::size_t windows = 0;
    bool torn = false;
    std::size_t damaged_at = 0;
  };
  const Bytes& w = whole.bytes;
  const Row rows[] = {
      {"a whole journal", w, [](Bytes&) {}, JournalState::readable, 4},
      {"the last record cut short", w, [](Bytes& b) { b.resize(b.size() - 10); }, JournalState::readable, 3, true},
      {"the last record cut to its header", w, [&](Bytes& b) { b.resize(ends[3] + 20); }, JournalState::readable, 3, true},
      {"a byte of the last record changed", w, [](Bytes& b) { b[b.size() - 30] ^= 1; }, JournalState::readable, 3, true},
      {"noise after the last record", w, [](Bytes& b) { const Bytes noise = pattern(300, 77); b.insert(b.end(), noise.begin(), noise.end()); },
       JournalState::readable, 4, true},
      {"zeros after the last record", w, [](Bytes& b) { b.resize(b.size() + 4096); }, JournalState::readable, 4, true},
      {"a byte of a middle record changed", w, [&](Bytes& b) { b[ends[1] + 100] ^= 0x40; }, JournalState::damaged, 1, false, ends[1]},
      {"a middle record's length changed", w, [&](Bytes& b) { b[ends[1] + 6] = 0x7F; }, JournalState::damaged, 1, false, ends[1]},
      {"a middle record cut out", w, [&](Bytes& b) { b.erase(b.begin() + static_cast<std::ptrdiff_t>(ends[1]), b.begin() + static_cast<std::ptrdiff_t>(ends[2])); },
       JournalState::damaged, 1, false, ends[1]},
      {"a record twice", w, [&](Bytes& b) { b.insert(b.begin() + static_cast<std::ptrdiff_t>(ends[2]), w.begin() + static_cast<std::ptrdiff_t>(ends[1]), w.begin() + static_cast<std::ptrdiff_t>(ends[2])); },
       JournalState::damaged, 2, false, ends[2]},
      {"a record of another journal after the last", w, [&](Bytes& b) { b.insert(b.end(), other.bytes.begin() + static_cast<std::ptrdiff_t>(other_ends[4]), other.bytes.end()); },
       JournalState::damaged, 4, false, ends[4]},
      {"a done record that miscounts, sealed again", finished.bytes, [&](Bytes& b) { b[finished_ends[4] + 40] = 3; reseal(b, finished_ends[4], b.size()); },
       JournalState::damaged, 4, false, finished_ends[4]},
      {"a window past the old end, sealed again", w, [&](Bytes& b) { b[ends[0] + 41] = 0x40; reseal(b, ends[0], ends[1]); },
       JournalState::damaged, 0, false, ends[0]},
      // Begin records.
      {"no byte at all", {}, [](Bytes&) {}, JournalState::never_started},
      {"zeros only", Bytes(5000, 0), [](Bytes&) {}, JournalState::never_started},
      {"the begin record cut short", w, [&](Bytes& b) { b.resize(ends[0] - 1); }, JournalState::never_started},
      {"a byte of the begin record changed", w, [](Bytes& b) { b[40] ^= 1; }, JournalState::damaged},
      {"another format's magic, sealed again", w, [&](Bytes& b) { b[40] = 'P'; reseal(b, 0, ends[0]); }, JournalState::damaged},
      {"a window record first", w, [&](Bytes& b) { b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(ends[0])); }, JournalState::damaged},
      {"a text file", testing_text(), [](Bytes&) {}, JournalState::damaged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryJournal journal;
    journal.bytes = row.start;
    row.mutate(journal.bytes);
    Result<JournalContents> read = read_journal(journal);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->state, row.state) << read->damage;
    if (row.state == JournalState::never_started) continue;
    EXPECT_EQ(read->windows.size(), row.windows);
    EXPECT_EQ(read->torn_tail, row.torn);
    if (row.state == JournalState::damaged) {
      EXPECT_EQ(read->damaged_at, row.damaged_at);
    }
    for (std::size_t i = 0; i < read->windows.size() && row.state == JournalState::readable; ++i) {
      expect_window(journal, read->windows[i], windows[i], 512);
    }
  }
}

// Records appended since the last flush may reach the disk in any order (a power cut keeps
// some of their blocks and not others), while every window of theirs still holds its old
// bytes: a hole among them is a torn tail, and the records found past it are kept. A hole in a
// group that was flushed, shown by a record of a later group, is damage.
TEST(UndoJournal, AnUnflushedGroupMayReachTheDiskInAnyOrder) {
  const std::vector<Kept> windows = sample_windows();
  MemoryJournal written;
  std::vector<std::size_t> ends;  // of each window record
  Result<JournalWriter> writer = JournalWriter::start(written, nonce_a, sample_begin(), longest_window);
  ASSERT_TRUE(writer.ok());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    ASSERT_TRUE(writer->keep(windows[i].offset, windows[i].old_bytes, windows[i].new_bytes).ok());
    ends.push_back(written.bytes.size());
    if (i == 1) {
      ASSERT_TRUE(writer->flush().ok());  // windows 0 and 1 flushed, 2 and 3 not
    }
  }
  struct Row {
    const char* name;
    std::size_t zeroed;  // the window record whose bytes never reached the disk
    JournalState state;
    std::vector<std::size_t> kept;
  };
  const Row rows[] = {
      {"the first record of the unflushed group lost", 2, JournalState::readable, {0, 1, 3}},
      {"the last record of the unflushed group lost", 3, JournalState::readable, {0, 1, 2}},
      {"a record of the flushed group lost", 1, JournalState::damaged, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryJournal journal;
    journal.bytes = written.bytes;
    const std::size_t start = ends[row.zeroed - 1];
    std::fill(journal.bytes.begin() + static_cast<std::ptrdiff_t>(start),
              journal.bytes.begin() + static_cast<std::ptrdiff_t>(ends[row.zeroed]), 0);
    Result<JournalContents> read = read_journal(journal);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->state, row.state) << read->damage;
    if (row.state == JournalState::damaged) {
      EXPECT_EQ(read->damaged_at, start);
      continue;
    }
    EXPECT_TRUE(read->torn_tail);
    ASSERT_EQ(read->windows.size(), row.kept.size());
    for (std::size_t i = 0; i < row.kept.size(); ++i) {
      SCOPED_TRACE("window " + std::to_string(row.kept[i]));
      expect_window(journal, read->windows[i], windows[row.kept[i]], 512);
    }
  }
}

// Every append and every flush failing in turn, with and without half its bytes written: the
// failing call reports it, every later call fails too, and what was on disk at any moment
// reads back as a journal (never as a damaged one) that holds every window flushed before the
// failure and only windows as they were kept.
TEST(UndoJournal, FaultAtEveryWriteAndFlush) {
  const std::vector<Kept> windows = sample_windows();
  for (const bool tear : {false, true}) {
    for (int fail_at = 0;; ++fail_at) {
      SCOPED_TRACE(std::string(tear ? "torn " : "") + "failure at call " + std::to_string(fail_at));
      MemoryJournal journal;
      journal.fail_at = fail_at;
      journal.tear = tear;
      bool failed = false;
      std::size_t flushed_windows = 0;  // windows whose records a successful flush covers
      std::size_t kept = 0;
      bool finished = false;
      const auto step = [&](const auto& r) {
        if (failed) {
          EXPECT_FALSE(r.ok()) << "a call after the failure succeeded";
        } else if (!r.ok()) {
          failed = true;
        }
        return r.ok();
      };
      Result<JournalWriter> writer = JournalWriter::start(journal, nonce_a, sample_begin(), longest_window);
      if (!writer.ok()) {
        failed = true;
      } else {
        // Two groups of windows, a flush after each, then the done record.
        for (std::size_t i = 0; i < windows.size(); ++i) {
          if (step(writer->keep(windows[i].offset, windows[i].old_bytes, windows[i].new_bytes))) ++kept;
          if (i == 1 || i == 3) {
            if (step(writer->flush())) flushed_windows = kept;
          }
        }
        finished = step(writer->finish());
      }
      EXPECT_EQ(failed, fail_at < journal.calls);
      // What a crash leaves: what was flushed, or everything written.
      for (const bool only_durable : {true, false}) {
        SCOPED_TRACE(only_durable ? "the flushed bytes" : "every byte written");
        MemoryJournal left;
        left.bytes = journal.bytes;
        if (only_durable) left.bytes.resize(journal.durable);
        Result<JournalContents> read = read_journal(left);
        ASSERT_TRUE(read.ok());
        ASSERT_NE(read->state, JournalState::damaged) << read->damage;
        if (read->state == JournalState::never_started) {
          EXPECT_EQ(flushed_windows, 0u);
          continue;
        }
        EXPECT_GE(read->windows.size(), only_durable ? flushed_windows : kept);
        EXPECT_LE(read->windows.size(), kept);
        for (std::size_t i = 0; i < read->windows.size(); ++i) expect_window(left, read->windows[i], windows[i], 512);
        // A done record counts once flushed; one written whose flush failed may show.
        if (finished) {
          EXPECT_TRUE(read->done);
        }
        if (only_durable && !finished) {
          EXPECT_FALSE(read->done);
        }
      }
      if (!failed) break;  // the fault came after the last call: every call has had its turn
    }
  }
}

// A window whose old and new bytes are as long and differ in few places is kept as what
// changes: runs of changed bytes (joined across two equal bytes, not three), each after the
// count of bytes since the run before, both as LEB128 numbers. Anything else is kept whole.
TEST(UndoJournal, AWindowIsKeptAsItsChangesOnlyWhereThatIsShorter) {
  const auto with = [](Bytes b, std::initializer_list<std::size_t> at) {
    for (const std::size_t i : at) b[i] ^= 0xFF;
    return b;
  };
  const Bytes old_bytes = pattern(2000, 5);
  struct Row {
    const char* name;
    std::uint64_t offset;
    Bytes old_bytes;
    Bytes new_bytes;
    bool changes;
    Bytes encoded;  // when kept as changes and the encoding is checked
  };
  const Row rows[] = {
      {"two changes with two equal bytes between: one run", 600, old_bytes, with(old_bytes, {10, 13}), true,
       {10, 4, old_bytes[10], old_bytes[11], old_bytes[12], old_bytes[13]}},
      {"two changes with three equal bytes between: two runs", 600, old_bytes, with(old_bytes, {10, 14}), true,
       {10, 1, old_bytes[10], 3, 1, old_bytes[14]}},
      {"a gap that takes two bytes to count", 600, old_bytes, with(old_bytes, {5, 1900}), true,
       {5, 1, old_bytes[5], 0xE6, 0x0E, 1, old_bytes[1900]}},
      {"the first and the last byte", 0, old_bytes, with(old_bytes, {0, 1999}), true, {}},
      {"a byte every forty", 100, old_bytes, sprinkled(old_bytes, 40), true, {}},
      {"a run of 101 changed bytes amid a few", 100, old_bytes,
       [&] { Bytes b = with(old_bytes, {7, 700, 1999}); for (std::size_t i = 301; i < 402; ++i) b[i] ^= 0x80; return b; }(),
       true, {}},
      {"every byte: kept whole", 100, old_bytes, pattern(2000, 6), false, {}},
      {"one byte in two: changes as long as the window's half, kept whole", 100, old_bytes,
       [&] { Bytes b = old_bytes; for (std::size_t i = 0; i < b.size(); i += 2) b[i] ^= 1; return b; }(), false, {}},
      {"more new bytes than old: kept whole", 100, Bytes(old_bytes.begin(), old_bytes.begin() + 1500), with(old_bytes, {3}), false, {}},
      {"longer than the longest window given: kept whole", 100, pattern(3000, 5), with(pattern(3000, 5), {3}), false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JournalBegin begin = sample_begin();
    begin.old_size = begin.reserved_size = begin.new_size = 8000;
    MemoryJournal journal;
    Result<JournalWriter> writer = JournalWriter::start(journal, nonce_a, begin, longest_window);
    ASSERT_TRUE(writer.ok());
    const std::size_t before = journal.bytes.size();
    Result<JournalWriter::Kept> kept = writer->keep(row.offset, row.old_bytes, row.new_bytes);
    ASSERT_TRUE(kept.ok());
    const std::size_t record = journal.bytes.size() - before;
    ASSERT_TRUE(writer->flush().ok());
    Result<JournalContents> read = read_journal(journal);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->windows.size(), 1u);
    const JournalWindow& got = read->windows[0];
    EXPECT_EQ(got.changes, row.changes);
    EXPECT_EQ(kept->changes, row.changes);
    expect_window(journal, got, {row.offset, row.old_bytes, row.new_bytes}, begin.piece_length);
    if (!row.changes) continue;
    EXPECT_EQ(kept->at, got.changes_at);
    EXPECT_EQ(kept->length, got.changes_length);
    EXPECT_LT(record, row.old_bytes.size()) << "a changes record no shorter than the window";
    if (!row.encoded.empty()) {
      EXPECT_EQ(read_back(journal, got.changes_at, got.changes_length), row.encoded);
    }
  }
}

TEST(UndoJournal, ChangesThatDoNotReadAreRefused) {
  struct Row {
    const char* name;
    Bytes changes;
    bool reads;
    Bytes window_after;  // of a window of four 'n's
  };
  const Row rows[] = {
      {"none", {}, true, {'n', 'n', 'n', 'n'}},
      {"two runs", {1, 1, 'o', 1, 1, 'p'}, true, {'n', 'o', 'n', 'p'}},
      {"a run to the window's end", {0, 4, 'a', 'b', 'c', 'd'}, true, {'a', 'b', 'c', 'd'}},
      {"a run past the window's end", {2, 3, 'a', 'b', 'c'}, false, {}},
      {"a gap past the window's end", {5, 1, 'a'}, false, {}},
      {"a run of no byte", {1, 0}, false, {}},
      {"a run whose bytes are missing", {0, 3, 'a'}, false, {}},
      {"a number cut short", {0x80}, false, {}},
      {"a number past 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10, 1, 'a'}, false, {}},
      {"a number of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 'a'}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes window(4, 'n');
    EXPECT_EQ(put_back_changes(row.changes, window), row.reads);
    if (row.reads) {
      EXPECT_EQ(window, row.window_after);
    }
  }
}

}  // namespace
}  // namespace prefixed_replace
