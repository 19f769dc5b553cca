// Searcher benchmark: our searcher against glibc memmem, std::boyer_moore_horspool_searcher
// and std::search, counting every non-overlapping occurrence in each kind of data. Every
// figure is a ratio to memmem timed in the same run; every engine's count must equal
// memmem's, or the run fails.
//
//   search_bench [haystack MiB]   (default 64)

#include <string.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rewriter/searcher.hpp"
#include "rewriter/simd/pair_scan.hpp"

namespace {

using prefixed_replace::ByteView;
using prefixed_replace::Searcher;
using Bytes = std::vector<std::uint8_t>;

// One kind of input and the needles sought in it. The name is more than a label: it keys the
// ratios and goals in `main`, the prefix "adversarial" leaves out the slow cases, and "random
// bytes" picks the run that the adversarial ones are compared with.
struct Data {
  std::string name;
  Bytes haystack;
  std::vector<Bytes> needles;
};

// Identifier-like words, as in a resource table: lower case with underscores and digits.
std::string identifier(std::mt19937_64& random) {
  static const char* parts[] = {"user", "name", "level", "item", "sword", "menu", "title",
                                "count", "score", "text", "label", "dialog", "quest", "npc",
                                "map", "tile", "sound", "music", "shop", "price"};
  // The modulus must match the number of entries in `parts`, as nothing else bounds the index.
  std::string word = parts[random() % 20];
  const int more = static_cast<int>(random() % 3);
  for (int i = 0; i < more; ++i) word += std::string("_") + parts[random() % 20];
  if (random() % 4 == 0) word += std::to_string(random() % 100);
  return word;
}

Bytes text_of(std::size_t size, std::mt19937_64& random) {
  static const char* words[] = {"the", "of", "and", "to", "in", "a", "is", "that", "for", "it",
                                "as", "was", "with", "be", "by", "on", "not", "he", "this",
                                "are", "or", "his", "from", "at", "which", "but", "have",
                                "an", "had", "they", "you", "were", "their", "one", "all",
                                "we", "can", "her", "has", "there", "been", "if", "more",
                                "when", "will", "would", "who", "so", "no", "river", "market"};
  Bytes text;
  // The loop may run past `size` by the end of one word; six letters and a separator fit well
  // within the 16 spare bytes, so the buffer is not reallocated.
  text.reserve(size + 16);
  while (text.size() < size) {
    const char* word = words[random() % 51];
    text.insert(text.end(), word, word + strlen(word));
    text.push_back(random() % 12 == 0 ? '\n' : ' ');
  }
  text.resize(size);
  return text;
}

// Length-prefixed strings between small binary fields; 1% of the strings hold the marker.
Bytes prefixed_of(std::size_t size, std::mt19937_64& random, const std::string& marker) {
  Bytes data;
  // The largest record is 92 bytes: 2 of length, 64 of marker, 22 of identifier and 4 of fields.
  // The spare 256 cover the last one's overshoot.
  data.reserve(size + 256);
  while (data.size() < size) {
    std::string text = identifier(random);
    if (random() % 100 == 0) text = marker + text;
    // The length is big-endian in two bytes and is taken after the marker is put in front, so that
    // it covers both: the 64-byte marker with "user_name" gives 73, stored as 00 49.
    data.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    data.push_back(static_cast<std::uint8_t>(text.size()));
    data.insert(data.end(), text.begin(), text.end());
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(i == 3 ? random() % 256 : 0));
  }
  // Cuts to the exact size, so the last record may end in the middle of its text or fields.
  data.resize(size);
  return data;
}

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

using Engine = std::function<std::size_t(const Bytes& haystack, const Bytes& needle)>;

// Each engine counts non-overlapping occurrences, resuming after each one.
std::size_t count_memmem(const Bytes& haystack, const Bytes& needle) {
  // The reference count that the other engines must match. The needle must not be empty: memmem
  // would then report a hit at `at` itself, which would not advance, and the loop would not end.
  std::size_t count = 0;
  const std::uint8_t* at = haystack.data();
  const std::uint8_t* end = haystack.data() + haystack.size();
  while (true) {
    const void* hit = memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
    if (hit == nullptr) return count;
    ++count;
    at = static_cast<const std::uint8_t*>(hit) + needle.size();
  }
}

// Collects matches in batches of up to 64 offsets. A batch that is not full is taken as the end of
// the haystack; a full one resumes just past its last match, so that a hit at 1000 with an 8-byte
// needle resumes at 1008. Building the searcher is part of the time measured.
std::size_t count_ours(const Bytes& haystack, const Bytes& needle) {
  const Searcher searcher{ByteView(needle)};
  Searcher::Scan scan = searcher.scan(ByteView(haystack));
  std::size_t count = 0;
  std::size_t found[64];
  for (std::size_t from = 0;;) {
    const std::size_t n = scan.find_all_from(from, found);
    count += n;
    if (n < std::size(found)) return count;
    from = found[n - 1] + needle.size();
  }
}

// `make` must take the needle by reference: the standard searchers hold iterators into it, which
// would dangle if they pointed into a copy local to the lambda.
template <typename MakeSearcher>
std::size_t count_std(const Bytes& haystack, const Bytes& needle, MakeSearcher make) {
  const auto searcher = make(needle);
  std::size_t count = 0;
  auto at = haystack.begin();
  while (true) {
    const auto hit = std::search(at, haystack.end(), searcher);
    if (hit == haystack.end()) return count;
    ++count;
    at = hit + static_cast<std::ptrdiff_t>(needle.size());
  }
}

// libc++ 14 has no Boyer-Moore-Horspool searcher: its column then shows "n/a".
#if defined(__cpp_lib_boyer_moore_searcher)
constexpr bool have_bmh = true;
std::size_t count_bmh(const Bytes& haystack, const Bytes& needle) {
  return count_std(haystack, needle, [](const Bytes& n) {
    return std::boyer_moore_horspool_searcher(n.begin(), n.end());
  });
}
#else
constexpr bool have_bmh = false;
// Stands in so that the engine table compiles. `main` tests `have_bmh` before it runs this engine,
// as a count of 0 would otherwise be reported as wrong.
std::size_t count_bmh(const Bytes&, const Bytes&) { return 0; }
#endif

std::size_t count_search(const Bytes& haystack, const Bytes& needle) {
  return count_std(haystack, needle, [](const Bytes& n) { return std::default_searcher(n.begin(), n.end()); });
}

// One vector kernel alone, with the two rarest bytes and the third offset picked as the
// searcher picks them; where the kernel hands over, memmem finds the next occurrence.
prefixed_replace::PairNeedle pair_of(const Bytes& needle) {
  using prefixed_replace::byte_rank;
  // The strict comparison keeps the earliest offset among bytes of equal rank.
  std::size_t rare1 = 0;
  for (std::size_t i = 1; i < needle.size(); ++i) {
    if (byte_rank(needle[i]) < byte_rank(needle[rare1])) rare1 = i;
  }
  // A byte equal to the rarest one tells little more than that one does, so it is put 256 behind.
  // If ranks fit in a byte, it is then chosen only when the needle has no other value to offer.
  const auto score = [&](std::size_t k) { return byte_rank(needle[k]) + (needle[k] == needle[rare1] ? 256 : 0); };
  // Starts from an offset other than `rare1`, which takes a needle of at least two bytes; `main`
  // skips shorter ones before it runs a kernel.
  std::size_t rare2 = rare1 == 0 ? 1 : 0;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (i != rare1 && score(i) < score(rare2)) rare2 = i;
  }
  // The third offset is worked out from `rare1` < `rare2`, so the swap has to come first.
  if (rare1 > rare2) std::swap(rare1, rare2);
  // The last byte, unless `rare2` already is that one; then the first byte, or the second if the
  // first is taken too. In 8 bytes, offsets 2 and 7 give 0, and 0 and 7 give 1. A two-byte needle
  // has no third byte, so offset 0 is used twice.
  std::size_t third = needle.size() - 1;
  if (third == rare2) third = rare1 == 0 ? (rare2 > 1 ? 1 : rare1) : 0;
  return {needle.data(), needle.size(), rare1, rare2, third};
}

// Wraps a kernel as an engine with the same counting rule as the others. The pair is chosen anew
// in each call and so is part of the time, as building the searcher is in `count_ours`.
Engine kernel_engine(prefixed_replace::PairScanKernel scan) {
  return [scan](const Bytes& haystack, const Bytes& needle) {
    using prefixed_replace::PairScanResult;
    const prefixed_replace::PairNeedle pair = pair_of(needle);
    std::size_t count = 0;
    std::size_t at = 0;
    // Carried from one kernel call to the next, and replaced only after memmem has moved the
    // position on.
    prefixed_replace::PairScanState state = prefixed_replace::start_pair_scan(0);
    std::size_t found[64];
    while (at + needle.size() <= haystack.size()) {
      prefixed_replace::MatchList matches{found, std::size(found)};
      const PairScanResult result =
          scan(pair, haystack.data(), haystack.size(), at, state, matches);
      // Matches reported before a hand-over count too, so they are added before the kind of result
      // is looked at.
      count += matches.count;
      at = result.position;
      if (result.kind == PairScanResult::Kind::continue_at) {
        // Fewer bytes are left than the needle has, so no occurrence can follow.
        if (at + needle.size() > haystack.size()) break;
        const void* hit =
            memmem(haystack.data() + at, haystack.size() - at, needle.data(), needle.size());
        if (hit == nullptr) break;
        ++count;
        // Turns the hit's pointer back into an offset and steps past the whole occurrence, which
        // keeps the count non-overlapping.
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - haystack.data()) +
             needle.size();
        state = prefixed_replace::start_pair_scan(at);  // the kernel again, anew
      }
    }
    return count;
  };
}

// Best of `rounds` timings, in seconds; the count must be the same every time.
double time_best(const Engine& engine, const Bytes& haystack, const Bytes& needle, std::size_t& count,
                 int rounds) {
  // Higher than any real timing, so the first round replaces it. `rounds` must be at least 1, or
  // this value is returned and `count` is left as it was.
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t got = engine(haystack, needle);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (i == 0) count = got;
    if (got != count) {
      std::fprintf(stderr, "inconsistent count\n");
      std::exit(1);
    }
    best = std::min(best, took.count());
  }
  return best;
}

std::string printable(const Bytes& needle) {
  std::string shown;
  for (const std::uint8_t b : needle) shown += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  // Past 14 bytes, only the first and last five and the length are shown: "river market the"
  // becomes "river…t the (16)".
  if (shown.size() > 14) shown = shown.substr(0, 5) + "…" + shown.substr(shown.size() - 5) + " (" +
                                 std::to_string(needle.size()) + ")";
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each finished row appear at once, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 64;
  const std::size_t size = mib << 20;
  // The fixed seed repeats the same data in each run of a given size. All kinds draw from this one
  // generator in turn, so adding or moving a draw changes the data made after it.
  std::mt19937_64 random(42);

  std::vector<Data> kinds;
  {
    Bytes noise(size);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    std::vector<Bytes> needles;
    for (const std::size_t n : {1u, 2u, 3u, 8u, 16u, 64u}) {
      Bytes needle(n);
      for (auto& b : needle) b = static_cast<std::uint8_t>(random());
      needles.push_back(needle);
    }
    kinds.push_back({"random bytes", std::move(noise), needles});
  }
  kinds.push_back({"text", text_of(size, random),
                   {bytes_of("q"), bytes_of("th"), bytes_of("ver"), bytes_of("market r"),
                    bytes_of("river market the"),
                    bytes_of("the river was at the market and they were there with all of "
                             "it")}});
  {
    const std::string marker = "melon_sorbet_from_the_river_market_in_summer_with_mint_leaves_xx";
    std::vector<Bytes> needles;
    for (const std::size_t n : {1u, 2u, 3u, 8u, 16u, 64u}) needles.push_back(bytes_of(marker.substr(0, n)));
    // Only this one differs from the marker's prefix, which would be "m". The words are in lower
    // case, so a "Q" turns up only in the binary bytes: the random one, or a length of 81.
    needles[0] = bytes_of("Q");
    needles[1] = bytes_of("me");
    needles[2] = bytes_of("mel");
    kinds.push_back({"length-prefixed", prefixed_of(size, random, marker), needles});
  }
  // The needle matches 999 bytes at each position and fails on the last, so there are no matches
  // and a naive search does about a thousand comparisons per byte.
  kinds.push_back({"adversarial a", Bytes(size, 'a'), {bytes_of(std::string(999, 'a') + "b")}});
  {
    Bytes abab(size);
    for (std::size_t i = 0; i < size; ++i) abab[i] = i % 2 == 0 ? 'a' : 'b';
    std::string needle;
    for (int i = 0; i < 20; ++i) needle += "ab";
    // The haystack holds no "c", so each long partial match fails only at the end.
    kinds.push_back({"adversarial ab", std::move(abab), {bytes_of(needle + "c")}});
  }

  // Plain read bandwidth: memchr for a byte that is not there, over zeros of the same size.
  double bandwidth = 0;
  {
    const Bytes zeros(size, 0);
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (std::memchr(zeros.data(), 1, zeros.size()) != nullptr) return 1;
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    bandwidth = static_cast<double>(size) / best / 1e9;
  }

  // The order matters: memmem comes first as the base, and the loops below know "ours" as index 1
  // and the wide last column as index 3.
  const std::vector<std::pair<std::string, Engine>> engines = {
      {"memmem", count_memmem}, {"ours", count_ours}, {"bmh", count_bmh}, {"std::search", count_search}};
  std::string kernel = "?";
  for (const auto& k : prefixed_replace::pair_scan_kernels()) kernel = k.name;  // the widest is last
  std::printf("Searcher: %zu MiB haystacks, best of 3; memmem GB/s, then each engine's speed as a\n"
              "multiple of memmem's (higher is faster). Vector kernel: %s. Plain read bandwidth\n"
              "(memchr over zeros): %.2f GB/s.\n\n",
              mib, kernel.c_str(), bandwidth);
  std::printf("%-16s %-22s %8s %10s %8s %8s %12s\n", "data", "needle", "matches", "memmem", "ours",
              "bmh", "std::search");

  bool failed = false;
  std::map<std::string, std::vector<double>> ratios;  // ours / memmem per kind, needles >= 2
  // The goal per case: 3× memmem, or 80% of the read bandwidth where 3× would pass it.
  std::map<std::string, std::vector<double>> goals;
  // Set by the 64-byte needle in random bytes, so that kind must come before the adversarial ones
  // in `kinds`, or their comparison is not printed.
  double friendly_seconds = 0;
  for (const Data& data : kinds) {
    for (const Bytes& needle : data.needles) {
      std::size_t expected = 0;
      const double base = time_best(count_memmem, data.haystack, needle, expected, 3);
      std::printf("%-16s %-22s %8zu %10.2f", data.name.c_str(), printable(needle).c_str(), expected,
                  static_cast<double>(size) / base / 1e9);
      const bool adversarial = data.name.rfind("adversarial", 0) == 0;
      for (std::size_t e = 1; e < engines.size(); ++e) {
        if (engines[e].first == "bmh" && !have_bmh) {
          std::printf(" %8s", "n/a");
          continue;
        }
        if (adversarial && engines[e].first == "std::search") {
          std::printf(" %12s", "(quadratic)");  // a×999 against a's: 64 G comparisons
          continue;
        }
        std::size_t count = 0;
        const double seconds = time_best(engines[e].second, data.haystack, needle, count, 3);
        if (count != expected) {
          std::printf("  WRONG COUNT %zu from %s", count, engines[e].first.c_str());
          // A wrong count does not stop the run: the remaining rows are still printed, and the
          // exit code tells of it.
          failed = true;
        }
        std::printf(e == 3 ? " %12.2f" : " %8.2f", base / seconds);
        if (e == 1 && needle.size() >= 2) {
          ratios[data.name].push_back(base / seconds);
          // With a read bandwidth of 20 GB/s, memmem at 10 GB/s gives a goal of 0.8 × 20 / 10 =
          // 1.6, while memmem at 2 GB/s would give 8 and is held to 3.
          goals[data.name].push_back(std::min(3.0, 0.8 * bandwidth / (static_cast<double>(size) / base / 1e9)));
        }
        if (e == 1 && data.name == "random bytes" && needle.size() == 64) friendly_seconds = seconds;
        if (e == 1 && adversarial && friendly_seconds > 0) {
          std::printf("  (%.2f× the time of a friendly search)", seconds / friendly_seconds);
        }
      }
      std::printf("\n");
    }
  }
  // Each vector kernel on its own against the portable one (memchr for a byte, then checks).
  const auto kernels = prefixed_replace::pair_scan_kernels();
  std::printf("\nVector kernels alone, each a multiple of the portable kernel's speed (higher is faster):\n");
  std::printf("%-16s %-22s %15s", "data", "needle", "portable/memmem");
  for (std::size_t k = 1; k < kernels.size(); ++k) std::printf(" %8s", kernels[k].name);
  std::printf("\n");
  for (const Data& data : kinds) {
    if (data.name.rfind("adversarial", 0) == 0) continue;
    for (const Bytes& needle : data.needles) {
      if (needle.size() < 2) continue;
      std::size_t expected = 0;
      // memmem is timed again here, so that its ratio to the portable kernel comes from
      // neighbouring runs.
      const double base_memmem = time_best(count_memmem, data.haystack, needle, expected, 3);
      std::size_t count = 0;
      const double portable = time_best(kernel_engine(kernels[0].scan), data.haystack, needle, count, 3);
      failed = failed || count != expected;
      std::printf("%-16s %-22s %15.2f", data.name.c_str(), printable(needle).c_str(), base_memmem / portable);
      for (std::size_t k = 1; k < kernels.size(); ++k) {
        const double seconds = time_best(kernel_engine(kernels[k].scan), data.haystack, needle, count, 3);
        if (count != expected) {
          std::printf("  WRONG COUNT %zu from %s", count, kernels[k].name);
          failed = true;
        }
        std::printf(" %8.2f", portable / seconds);
      }
      std::printf("\n");
    }
  }

  // Averages ratios so that a doubling and a halving cancel out: 2 and 0.5 give 1, not 1.25. The
  // values must be positive and the list not empty, which holds for the entries of `ratios` and
  // `goals`, as each is created by its first value.
  const auto geometric_mean = [](const std::vector<double>& values) {
    double log_sum = 0;
    for (const double v : values) log_sum += std::log(v);
    return std::exp(log_sum / static_cast<double>(values.size()));
  };
  std::printf("\nGeometric mean of ours/memmem over needles of 2 bytes and more, and the goal (3×,\n"
              "or 80%% of the read bandwidth where 3× would pass it):\n");
  for (const auto& [name, values] : ratios) {
    const double mean = geometric_mean(values);
    // `goals` is filled in the same branch as `ratios`, so each name is present with as many
    // values. As means are compared, a fast needle can make up for a slow one.
    const double goal = geometric_mean(goals[name]);
    std::printf("  %-16s %6.2f   goal %5.2f   %s\n", name.c_str(), mean, goal, mean >= goal ? "met" : "missed");
  }
  // Only wrong counts fail the run; a missed goal is just printed.
  return failed ? 1 : 0;
}
