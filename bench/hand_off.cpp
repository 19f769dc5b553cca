// What a window costs to search on another processor than the one that read it. The program's
// reader thread reads each window of a large file and searches it right there, while its bytes
// are in that core's cache; a window searched on another processor is fetched from that cache
// first, however far it is. This times, over the same 1 GiB and in interleaved rounds, one
// thread that copies each window in (as a read does) and searches it ("alone"), against two
// threads, one copying the next window in while the other searches the last ("handed"), and
// says on which processors they ran. A needle that is never found makes every byte count.
//
//   hand_off [rounds]   (default 9), e.g. under taskset -c 13,14 for two processors

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "rewriter/searcher.hpp"

namespace {

using prefixed_replace::ByteView;
using prefixed_replace::Searcher;
using Clock = std::chrono::steady_clock;

constexpr std::size_t window = std::size_t{1} << 20;  // the program's
constexpr std::size_t windows = 1024;                  // 1 GiB in all
// Read from memory, not from any cache, as a read copies from the page cache.
constexpr std::size_t source_size = std::size_t{256} << 20;

struct Timing {
  double seconds = 0;         // the whole pass
  double search_seconds = 0;  // the searches alone
  int reader_cpu = -1;
  int searcher_cpu = -1;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Bench {
 public:
  Bench() : source_(source_size, 'x'), buffers_{std::make_unique<unsigned char[]>(window),
                                                std::make_unique<unsigned char[]>(window)} {
    // Touched once, so that no page is first faulted in during a timed pass.
    for (auto& buffer : buffers_) std::memset(buffer.get(), 'x', window);
  }

  Timing alone() {
    Timing timing;
    const Clock::time_point start = Clock::now();
    for (std::size_t k = 0; k < windows; ++k) {
      read_into(k);
      const Clock::time_point search_start = Clock::now();
      search(k);
      timing.search_seconds += since(search_start);
    }
    timing.seconds = since(start);
    timing.reader_cpu = timing.searcher_cpu = ::sched_getcpu();
    return timing;
  }

  Timing handed() {
    Timing timing;
    std::atomic<std::size_t> read{0};      // windows read so far
    std::atomic<std::size_t> searched{0};  // windows searched so far
    const Clock::time_point start = Clock::now();
    std::thread searcher([&] {
      for (std::size_t k = 0; k < windows; ++k) {
        while (read.load(std::memory_order_acquire) <= k) {
        }
        const Clock::time_point search_start = Clock::now();
        search(k);
        timing.search_seconds += since(search_start);
        searched.store(k + 1, std::memory_order_release);
      }
      timing.searcher_cpu = ::sched_getcpu();
    });
    for (std::size_t k = 0; k < windows; ++k) {
      // Two windows: the one being searched and the one being read.
      while (k >= 2 && searched.load(std::memory_order_acquire) + 1 < k) {
      }
      read_into(k);
      read.store(k + 1, std::memory_order_release);
    }
    timing.reader_cpu = ::sched_getcpu();
    searcher.join();
    timing.seconds = since(start);
    return timing;
  }

  std::size_t found() const { return found_; }

 private:
  void read_into(std::size_t k) {
    std::memcpy(buffers_[k % 2].get(), source_.data() + (k * window) % source_size, window);
  }

  void search(std::size_t k) {
    if (searcher_.find(ByteView(buffers_[k % 2].get(), window))) ++found_;
  }

  std::vector<unsigned char> source_;
  std::unique_ptr<unsigned char[]> buffers_[2];
  const unsigned char needle_[3] = {'Q', 'Z', 'X'};
  const Searcher searcher_{ByteView(needle_, sizeof needle_)};
  std::size_t found_ = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void summary(const char* name, const std::vector<double>& ratios) {
  std::printf("%-36s %5.2f (%.2f-%.2f)\n", name, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: hand_off [rounds]\n");
    return 2;
  }
  Bench bench;
  std::printf("1 GiB in 1 MiB windows; seconds per pass, the searches' share in brackets\n\n");
  std::printf("round  alone s (search)  on cpu   handed s (search)  reader, searcher cpu\n");
  std::vector<double> totals;
  std::vector<double> searches;
  for (int round = 0; round < rounds; ++round) {
    // Turn by turn which goes first, so that neither always finds the other's leftovers.
    Timing alone;
    Timing handed;
    if (round % 2 == 0) {
      alone = bench.alone();
      handed = bench.handed();
    } else {
      handed = bench.handed();
      alone = bench.alone();
    }
    std::printf("%5d  %7.3f (%.3f)  %6d   %8.3f (%.3f)  %6d, %d\n", round + 1, alone.seconds, alone.search_seconds,
                alone.reader_cpu, handed.seconds, handed.search_seconds, handed.reader_cpu, handed.searcher_cpu);
    totals.push_back(handed.seconds / alone.seconds);
    searches.push_back(handed.search_seconds / alone.search_seconds);
  }
  std::printf("\nhanded over alone, median (min-max):\n");
  summary("the searches", searches);
  summary("the whole pass", totals);
  // The needle is never in the source: a find means the search is broken.
  return bench.found() == 0 ? 0 : 1;
}
