// The undo journal's cost per byte: what its checksum and its records take over the old bytes
// of the windows an overwrite in place changes, as ratios to a plain copy of the same bytes
// (the least the journal must do with them) timed in the same run. The checksum engines must
// agree and the records must hold every byte, or the run fails.
//
//   journal_bench [MiB]   (default 256)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "platform/crc32c.hpp"
#include "platform/undo_journal.hpp"

namespace {

using namespace prefixed_replace;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t window = std::size_t{1} << 20;

// A journal file that keeps nothing but copies what it is given, as a write into the page
// cache does, into one window's worth of room.
class CopyingSink : public JournalSink {
 public:
  CopyingSink() : room_(2 * window) {}
  Result<void> append(ByteView bytes) override {
    for (std::size_t done = 0; done < bytes.size();) {
      const std::size_t n = std::min(bytes.size() - done, room_.size());
      std::memcpy(room_.data(), bytes.data() + done, n);
      done += n;
    }
    appended += bytes.size();
    return {};
  }
  Result<void> flush() override { return {}; }
  std::uint64_t appended = 0;

 private:
  Bytes room_;
};

double best_seconds(const std::function<void()>& run) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "journal_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
  Bytes data(mib * window);
  std::mt19937_64 random(20);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(data.data() + i, &word, 8);
  }
  Bytes copy(window);

  const double baseline = best_seconds([&] {
    for (std::size_t at = 0; at < data.size(); at += window) std::memcpy(copy.data(), data.data() + at, window);
  });
  std::uint32_t fast = 0, portable = 0;
  const double by_dispatch = best_seconds([&] { fast = crc32c(0, data); });
  const double by_table = best_seconds([&] { portable = crc32c_portable(0, data); });
  if (fast != portable) fail("the checksum engines disagree");

  // What an overwrite's journal takes per window: the old bytes of a window rewritten whole, and
  // the changes alone of one where a byte in a hundred changes (a same-length replacement).
  Bytes dense = data;
  for (std::uint8_t& b : dense) b ^= 0x5A;
  Bytes sparse = data;
  for (std::size_t i = 3; i < sparse.size(); i += 100) sparse[i] ^= 0x5A;
  const auto journal_of = [&](const Bytes& new_bytes, std::uint64_t& appended) {
    return best_seconds([&] {
      CopyingSink sink;
      JournalBegin begin;
      begin.old_size = data.size();
      begin.reserved_size = data.size();
      begin.new_size = data.size();
      Result<JournalWriter> writer = JournalWriter::start(sink, JournalNonce{}, begin, window);
      if (!writer.ok()) fail("the journal did not start");
      for (std::size_t at = 0; at < data.size(); at += window) {
        if (!writer->keep(at, {data.data() + at, window}, {new_bytes.data() + at, window}).ok()) {
          fail("a window was not kept");
        }
      }
      appended = sink.appended;
    });
  };
  std::uint64_t dense_appended = 0, sparse_appended = 0;
  const double journal = journal_of(dense, dense_appended);
  const double changes = journal_of(sparse, sparse_appended);
  if (dense_appended < data.size()) fail("the journal holds fewer bytes than the windows");
  // Each changed byte joins two LEB128 numbers of a byte or two.
  if (sparse_appended < 3 * (data.size() / 100) || sparse_appended > data.size() / 10) {
    fail("the journal of a few changes is not about three bytes a change");
  }

  const double gib = static_cast<double>(data.size()) / (1024.0 * 1024.0 * 1024.0);
  std::printf("Undo journal over %zu MiB in 1 MiB windows; ratios to a plain copy (%.1f GiB/s)\n", mib,
              gib / baseline);
  std::printf("  %-44s %6.2fx  (%.1f GiB/s)\n", "CRC-32C as the processor allows", by_dispatch / baseline,
              gib / by_dispatch);
  std::printf("  %-44s %6.2fx  (%.1f GiB/s)\n", "CRC-32C by the table alone", by_table / baseline, gib / by_table);
  std::printf("  %-44s %6.2fx  (%.1f GiB/s)\n", "journal records: old bytes, both checksums", journal / baseline,
              gib / journal);
  std::printf("  %-44s %6.2fx  (%.1f GiB/s; %.1f%% of the bytes journaled)\n",
              "journal records: a byte in 100 changed", changes / baseline, gib / changes,
              100.0 * static_cast<double>(sparse_appended) / static_cast<double>(data.size()));
  return 0;
}
