#include "rewriter/rewriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "naive_rewriter.hpp"
#include "test_bytes.hpp"

namespace prefixed_replace::testing {
namespace {

using namespace std::string_view_literals;

Bytes to_bytes(ByteView view) { return {view.begin(), view.end()}; }

struct Case {
  const char* name;
  Bytes input;
  std::string_view search;
  std::string_view replacement;
  Bytes expected;
  std::uint64_t rewritten;
  std::uint64_t left;
  std::uint64_t first_left = 0;
};

Bytes string_with_count(std::uint16_t count, std::string_view start, std::uint8_t fill = 'z') {
  Bytes out{static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
  out.insert(out.end(), start.begin(), start.end());
  out.resize(2 + count, fill);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<Case> rewrite_cases() {
  return {
      // The documented examples.
      {"no occurrence", bytes({0, 3, "xyz", 0, 1, "q"}), "abc", "d", bytes({0, 3, "xyz", 0, 1, "q"}), 0, 0},
      {"growing", bytes({0, 3, "abc"}), "abc", "abcd", bytes({0, 4, "abcd"}), 1, 0},
      {"shrinking a longer string", bytes({0, 6, "abcdef"}), "abc", "xy", bytes({0, 5, "xydef"}), 1, 0},
      {"carry into the high byte", string_with_count(0xFF, "abc"), "abc", "abcd",
       concat({bytes({1, 0, "abcd"}), Bytes(0xFF - 3, 'z')}), 1, 0},
      {"borrow from the high byte", string_with_count(0x100, "abcd"), "abcd", "abc",
       concat({bytes({0, 0xFF, "abc"}), Bytes(0x100 - 4, 'z')}), 1, 0},
      {"empty replacement", bytes({0, 3, "abc", 0x7A}), "abc", "", bytes({0, 0, 0x7A}), 1, 0},
      {"equal lengths", bytes({0, 4, "abcd", 0, 3, "abc"}), "abc", "xyz", bytes({0, 4, "xyzd", 0, 3, "xyz"}), 2, 0},
      {"two strings in a row", bytes({0, 1, "a", 0, 1, "a"}), "a", "bb", bytes({0, 2, "bb", 0, 2, "bb"}), 2, 0},
      {"replacement contains the search", bytes({0, 1, "a"}), "a", "aa", bytes({0, 2, "aa"}), 1, 0},
      {"bytes after the last occurrence", bytes({9, 0, 3, "abc", 1, 2, 3}), "abc", "x", bytes({9, 0, 1, "x", 1, 2, 3}), 1, 0},
      {"empty input", {}, "abc", "x", {}, 0, 0},

      // Rule 1: no room for a count field after the previous occurrence or the input's start.
      {"occurrence at offset 0", bytes("abc"), "abc", "x", bytes("abc"), 0, 1, 0},
      {"occurrence at offset 1", bytes({3, "abc"}), "abc", "x", bytes({3, "abc"}), 0, 1, 1},
      {"search twice in a row in one string", bytes({0, 6, "abcabc"}), "abc", "xyz",
       bytes({0, 6, "xyzabc"}), 1, 1, 5},
      {"one byte between occurrences", bytes({0, 7, "abc", 0, "abc"}), "abc", "xyz",
       bytes({0, 7, "xyz", 0, "abc"}), 1, 1, 6},
      {"left occurrence still blocks the next one", bytes({0, 2, "ab", "ab"}), "ab", "x",
       bytes({0, 1, "x", "ab"}), 1, 1, 4},

      // Rule 2: the count field lies inside the text of the string rewritten last.
      {"count field inside the previous text", bytes({0, 10, "abc", 0, 3, "abc", "zz"}), "abc", "Q",
       bytes({0, 8, "Q", 0, 3, "abc", "zz"}), 1, 1, 7},
      {"count field right after the previous text", bytes({0, 3, "abc", 0, 3, "abc"}), "abc", "Q",
       bytes({0, 1, "Q", 0, 1, "Q"}), 2, 0},
      {"count field straddles the previous text's end", bytes({0, 4, "abc", 0, 3, "abc"}), "abc", "Q",
       bytes({0, 2, "Q", 0, 3, "abc"}), 1, 1, 7},

      // Rule 3: the string could not hold the occurrence.
      {"count smaller than the search", bytes({0, 2, "abc"}), "abc", "x", bytes({0, 2, "abc"}), 0, 1, 2},
      {"count zero", bytes({0, 0, "abc"}), "abc", "x", bytes({0, 0, "abc"}), 0, 1, 2},
      {"count equal to the search", bytes({0, 3, "abc", 1}), "abc", "x", bytes({0, 1, "x", 1}), 1, 0},

      // Rule 4: the string would run off the end of the input.
      {"count past the end", bytes({0, 4, "abc"}), "abc", "x", bytes({0, 4, "abc"}), 0, 1, 2},
      {"count reaching the end exactly", bytes({0, 4, "abcd"}), "abc", "x", bytes({0, 2, "xd"}), 1, 0},
      {"a left string does not hide the next", bytes({0, 9, "abc", 0, 3, "abc"}), "abc", "x",
       bytes({0, 9, "abc", 0, 1, "x"}), 1, 1, 2},
      {"the largest count that fits", string_with_count(0xFFFE, "abc"), "abc", "abcd",
       concat({bytes({0xFF, 0xFF, "abcd"}), Bytes(0xFFFE - 3, 'z')}), 1, 0},
  };
}

TEST(RewritePrefixedStrings, Cases) {
  for (const Case& c : rewrite_cases()) {
    SCOPED_TRACE(c.name);
    const RewriteRequest request = make_rewrite_request(bytes_of(c.search), bytes_of(c.replacement));
    const RewriteResult result = rewrite_prefixed_strings(ByteView(c.input), request);
    EXPECT_FALSE(result.overflow);
    EXPECT_EQ(to_bytes(result.output), c.expected);
    EXPECT_EQ(result.stats.rewritten, c.rewritten);
    EXPECT_EQ(result.stats.left, c.left);
    if (c.left > 0) {
      EXPECT_EQ(result.stats.first_left_offset, c.first_left);
    }
    // The model in the test tree agrees on every case.
    const NaiveResult naive = naive_rewrite(c.input, bytes(c.search), bytes(c.replacement));
    EXPECT_EQ(naive.output, c.expected);
  }
}

// Rule 5: a count that cannot hold the new length stops the rewrite with where and why.
TEST(RewritePrefixedStrings, CountOverflowIsReported) {
  const Bytes input = concat({bytes({0, 3, "abc"}), string_with_count(0xFFFF, "abc")});
  const RewriteRequest request = make_rewrite_request(bytes_of("abc"), bytes_of("abcd"));
  const RewriteResult result = rewrite_prefixed_strings(ByteView(input), request);
  ASSERT_TRUE(result.overflow);
  EXPECT_EQ(result.overflow->count_offset, 5u);
  EXPECT_EQ(result.overflow->count, 0xFFFFu);
  EXPECT_EQ(result.overflow->needed_count, 0x10000);
}

TEST(RewritePrefixedStrings, EmptySearchRewritesNothing) {
  const Bytes input = bytes({0, 0, 0, 1, "a"});
  const RewriteRequest request = make_rewrite_request({}, bytes_of("x"));
  const RewriteResult result = rewrite_prefixed_strings(ByteView(input), request);
  EXPECT_EQ(to_bytes(result.output), input);
  EXPECT_EQ(result.stats.rewritten + result.stats.left, 0u);
}

// Inputs with many occurrences, valid and not, from a small alphabet so that every rule fires.
Bytes random_input(std::mt19937& random, std::size_t size, const Bytes& search) {
  Bytes input(size);
  std::uniform_int_distribution<int> byte(0, 5);
  for (auto& b : input) b = static_cast<std::uint8_t>(std::array<int, 6>{0, 1, 2, 'a', 'b', 'c'}[static_cast<std::size_t>(byte(random))]);
  std::uniform_int_distribution<std::size_t> where(0, size > search.size() + 2 ? size - search.size() - 2 : 0);
  std::uniform_int_distribution<int> small(0, 12);
  for (std::size_t k = size / 16; k > 0 && size > search.size() + 2; --k) {
    const std::size_t at = where(random);
    input[at] = 0;
    input[at + 1] = static_cast<std::uint8_t>(small(random));
    std::copy(search.begin(), search.end(), input.begin() + static_cast<std::ptrdiff_t>(at + 2));
  }
  return input;
}

Bytes random_word(std::mt19937& random, std::size_t max_size) {
  std::uniform_int_distribution<std::size_t> size(0, max_size);
  std::uniform_int_distribution<int> letter(0, 2);
  Bytes word(size(random));
  for (auto& b : word) b = static_cast<std::uint8_t>('a' + letter(random));
  return word;
}

TEST(RewritePrefixedStrings, AgreesWithTheNaiveModelOnRandomInputs) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 3000; ++round) {
    Bytes search = random_word(random, 4);
    if (search.empty()) search.push_back('a');
    const Bytes replacement = random_word(random, 6);
    const Bytes input = random_input(random, std::uniform_int_distribution<std::size_t>(0, 300)(random), search);
    SCOPED_TRACE("round " + std::to_string(round));
    const RewriteRequest request = make_rewrite_request(ByteView(search), ByteView(replacement));
    const RewriteResult result = rewrite_prefixed_strings(ByteView(input), request);
    const NaiveResult naive = naive_rewrite(input, search, replacement);
    ASSERT_FALSE(naive.overflow_at);
    ASSERT_EQ(to_bytes(result.output), naive.output);
    ASSERT_EQ(result.stats.rewritten, naive.rewritten);
    ASSERT_EQ(result.stats.left, naive.left);
    if (naive.left > 0) {
      ASSERT_EQ(result.stats.first_left_offset, naive.first_left_offset);
    }
  }
}

TEST(RewritePrefixedStrings, AgreesWithTheNaiveModelOnALargeInput) {
  std::mt19937 random(7);
  const Bytes search = bytes("abca");
  const Bytes replacement = bytes("Z");
  Bytes input = random_input(random, 4 << 20, search);
  const RewriteRequest request = make_rewrite_request(ByteView(search), ByteView(replacement));
  const RewriteResult result = rewrite_prefixed_strings(ByteView(input), request);
  const NaiveResult naive = naive_rewrite(input, search, replacement);
  EXPECT_GT(naive.rewritten, 1000u);
  EXPECT_GT(naive.left, 1000u);
  EXPECT_TRUE(to_bytes(result.output) == naive.output);
  EXPECT_EQ(result.stats.rewritten, naive.rewritten);
  EXPECT_EQ(result.stats.left, naive.left);
}

// ---- Streaming ---------------------------------------------------------------------------

// Where a source runs the follow-up of a read (the search of its bytes): nowhere, as a source
// on the caller's thread may; at the end of the read, on the caller's thread; or on a thread of
// its own, which reads and runs it while the caller works, as the program's reader does.
enum class FollowUp { skipped, in_the_read, on_a_thread };

const char* name_of(FollowUp follow_up) {
  switch (follow_up) {
    case FollowUp::skipped: return "follow-up skipped";
    case FollowUp::in_the_read: return "follow-up in the read";
    case FollowUp::on_a_thread: return "follow-up on a thread";
  }
  return "?";
}

// One thread that runs one job at a time, from `post` until `wait`.
class Worker {
 public:
  Worker() : thread_([this] { serve(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return job_ || stopping_; });
      if (stopping_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stopping_ = false;
  std::thread thread_;
};

// Hands out the input in reads of the given sizes, then in reads of `then` bytes, and runs each
// read's follow-up where `follow_up` says.
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(const Bytes& input, std::vector<std::size_t> sizes, std::size_t then,
                 FollowUp follow_up = FollowUp::skipped)
      : input_(input), sizes_(std::move(sizes)), then_(then), follow_up_(follow_up) {
    if (follow_up_ == FollowUp::on_a_thread) worker_.emplace();
  }
  std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override {
    std::size_t want = next_ < sizes_.size() ? sizes_[next_++] : then_;
    want = std::min({want, space.size(), input_.size() - at_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), want, space.begin());
    at_ += want;
    return want;
  }
  void start_read(std::span<std::uint8_t> space, ReadFollowUp* follow_up) override {
    space_ = space;
    job_ = follow_up_ == FollowUp::skipped ? nullptr : follow_up;
    if (worker_) worker_->post([this] { got_ = read_and_follow_up(); });
  }
  std::optional<std::size_t> finish_read() override {
    if (!worker_) return read_and_follow_up();
    worker_->wait();
    return got_;
  }
  // Also where it leaves them out: the rewrite must then find what they would have listed.
  bool may_run_follow_ups() const override { return true; }
  // How many reads ran their follow-up.
  int followed_up = 0;

 private:
  std::size_t read_and_follow_up() {
    const std::size_t got = *read_some(space_);
    if (job_ != nullptr) {
      job_->after_read({space_.data(), got});
      ++followed_up;
    }
    return got;
  }

  const Bytes& input_;
  std::vector<std::size_t> sizes_;
  std::size_t then_;
  FollowUp follow_up_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  std::span<std::uint8_t> space_;
  ReadFollowUp* job_ = nullptr;
  std::size_t got_ = 0;
  std::optional<Worker> worker_;
};

// Collects the output, and checks that what comes as a copy of the input is the input's own
// bytes at the offset given: a sink over a clone of the file keeps those bytes unwritten.
class CollectingSink final : public ByteSink {
 public:
  explicit CollectingSink(const Bytes& input) : input_(input) {}
  bool write(ByteView bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool copy(ByteView bytes, std::uint64_t input_offset) override {
    if (input_offset + bytes.size() > input_.size() ||
        !std::equal(bytes.begin(), bytes.end(), input_.begin() + static_cast<std::ptrdiff_t>(input_offset))) {
      ++wrong_copies;
    }
    return write(bytes);
  }
  Bytes out;
  int wrong_copies = 0;

 private:
  const Bytes& input_;
};

StreamOutcome stream(const Bytes& input, const RewriteRequest& request, std::vector<std::size_t> sizes,
                     std::size_t then, std::size_t window, Bytes& out,
                     FollowUp follow_up = FollowUp::skipped, std::size_t list_room = 0) {
  ScriptedSource source(input, std::move(sizes), then, follow_up);
  CollectingSink sink(input);
  StreamOutcome outcome = rewrite_stream(source, sink, request, window, list_room);
  out = std::move(sink.out);
  EXPECT_EQ(sink.wrong_copies, 0) << "copies that are not the input's bytes at their offset";
  return outcome;
}

// The streamed rewrite gave what the naive model gives: the same overflow, or the same bytes
// and counts (and the first string left, where `first_left` asks).
void expect_as_naive(const StreamOutcome& outcome, const Bytes& out, const NaiveResult& naive, bool first_left) {
  if (naive.overflow_at) {
    ASSERT_TRUE(outcome.overflow);
    ASSERT_EQ(outcome.overflow->count_offset, *naive.overflow_at);
    return;
  }
  ASSERT_TRUE(outcome.complete());
  ASSERT_TRUE(out == naive.output);
  ASSERT_EQ(outcome.stats.rewritten, naive.rewritten);
  ASSERT_EQ(outcome.stats.left, naive.left);
  if (first_left) {
    ASSERT_EQ(outcome.stats.first_left_offset, naive.first_left_offset);
  }
}

// A fixture of strings placed so that reads end at every offset around an occurrence, its
// count field, and the end of the string it begins (where rule 4 is decided).
TEST(RewriteStream, CutsAtEveryOffsetNearAnOccurrence) {
  const Bytes search = bytes("needle");
  const Bytes replacement = bytes("pin");
  const Bytes input = concat({Bytes(1000, 'x'), string_with_count(300, "needle"), Bytes(50, 'y'),
                              bytes({0, 40, "needle"}),  // runs off the end: left
                              Bytes(30, 'w')});
  const RewriteRequest request = make_rewrite_request(ByteView(search), ByteView(replacement));
  const RewriteResult whole = rewrite_prefixed_strings(ByteView(input), request);
  ASSERT_EQ(whole.stats.rewritten, 1u);
  ASSERT_EQ(whole.stats.left, 1u);
  const std::size_t first = 1002;
  const std::size_t second = 1002 + 300 + 50 + 2;
  for (const std::size_t around : {first - 2, first + 6, first + 300, second - 2, second + 6, input.size()}) {
    for (std::size_t cut = around - 9; cut <= around + 9 && cut <= input.size(); ++cut) {
      for (const std::size_t then : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
        for (const FollowUp follow_up : {FollowUp::skipped, FollowUp::in_the_read}) {
          SCOPED_TRACE("cut " + std::to_string(cut) + ", then " + std::to_string(then) + ", " + name_of(follow_up));
          Bytes out;
          const StreamOutcome outcome = stream(input, request, {cut}, then, 64, out, follow_up);
          ASSERT_TRUE(outcome.complete());
          ASSERT_EQ(out, to_bytes(whole.output));
          ASSERT_EQ(outcome.stats.rewritten, whole.stats.rewritten);
          ASSERT_EQ(outcome.stats.left, whole.stats.left);
          ASSERT_EQ(outcome.stats.first_left_offset, whole.stats.first_left_offset);
        }
      }
    }
  }
}

// Windows smaller than the input: occurrences straddle the edges, and a string's end lies
// up to 64 KiB beyond the window that holds its count.
TEST(RewriteStream, AgreesWithTheNaiveModelAcrossWindows) {
  std::mt19937 random(99);
  for (int round = 0; round < 40; ++round) {
    Bytes search = random_word(random, 3);
    search.push_back('c');
    // Every third replacement as long as the search text, which is written over the input
    // where it lies.
    Bytes replacement = random_word(random, 5);
    if (round % 3 == 0) replacement.resize(search.size(), 'b');
    Bytes input = random_input(random, 300000, search);
    // A few long strings, whose ends are far past a window edge.
    for (const std::size_t at : {std::size_t{70000}, std::size_t{150000}}) {
      const std::size_t count = std::uniform_int_distribution<std::size_t>(60000, 65000)(random);
      input[at] = static_cast<std::uint8_t>(count >> 8);
      input[at + 1] = static_cast<std::uint8_t>(count & 0xFF);
      std::copy(search.begin(), search.end(), input.begin() + static_cast<std::ptrdiff_t>(at + 2));
    }
    const RewriteRequest request = make_rewrite_request(ByteView(search), ByteView(replacement));
    const NaiveResult naive = naive_rewrite(input, search, replacement);
    const std::size_t window = std::uniform_int_distribution<std::size_t>(1, 100000)(random);
    const std::size_t then = std::uniform_int_distribution<std::size_t>(1, 200000)(random);
    for (const FollowUp follow_up : {FollowUp::skipped, FollowUp::in_the_read}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", window " + std::to_string(window) + ", reads " +
                   std::to_string(then) + ", " + name_of(follow_up));
      Bytes out;
      const StreamOutcome outcome = stream(input, request, {}, then, window, out, follow_up);
      ASSERT_NO_FATAL_FAILURE(expect_as_naive(outcome, out, naive, false));
    }
  }
}

// Dense inputs, where most strings are rewritten: the output goes to the sink in batches of
// many pieces, with the short runs between the strings copied beside the new bytes. Every
// length of replacement the batch treats apart (none, short, as long as it keeps beside the
// counts, longer), whole inputs and small windows.
TEST(RewriteStream, DenseInputsWithReplacementsOfEveryLength) {
  struct Row {
    const char* name;
    std::size_t replacement_size;
  };
  const Row rows[] = {
      {"empty", 0},     {"shorter than the search", 2}, {"as long", 5}, {"64 bytes", 64},
      {"65 bytes", 65}, {"a few hundred bytes", 300},
  };
  std::mt19937 random(31);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes search = bytes("melon");
    Bytes replacement(row.replacement_size);
    for (std::size_t i = 0; i < replacement.size(); ++i)
      replacement[i] = static_cast<std::uint8_t>('A' + i % 26);
    // Strings of 0 to 90 bytes, most of them beginning with the search; runs of every length
    // between the rewritten ones, up to a few hundred bytes.
    Bytes input;
    while (input.size() < 200000) {
      const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 90)(random);
      Bytes text(length);
      for (auto& b : text)
        b = static_cast<std::uint8_t>(std::uniform_int_distribution<int>('a', 'e')(random));
      if (length >= search.size() && random() % 3 != 0)
        std::copy(search.begin(), search.end(), text.begin());
      input.push_back(0);
      input.push_back(static_cast<std::uint8_t>(length));
      input.insert(input.end(), text.begin(), text.end());
    }
    const RewriteRequest request = make_rewrite_request(ByteView(search), ByteView(replacement));
    const NaiveResult naive = naive_rewrite(input, search, replacement);
    ASSERT_FALSE(naive.overflow_at);
    ASSERT_GT(naive.rewritten, 2000u);
    const RewriteResult whole = rewrite_prefixed_strings(ByteView(input), request);
    ASSERT_TRUE(to_bytes(whole.output) == naive.output);
    ASSERT_EQ(whole.stats.rewritten, naive.rewritten);
    for (const std::size_t window : {std::size_t{1}, std::size_t{777}, default_window_size}) {
      for (const FollowUp follow_up : {FollowUp::skipped, FollowUp::in_the_read}) {
        SCOPED_TRACE("window " + std::to_string(window) + ", " + name_of(follow_up));
        Bytes out;
        const StreamOutcome outcome = stream(input, request, {}, 100000, window, out, follow_up);
        ASSERT_TRUE(outcome.complete());
        ASSERT_TRUE(out == naive.output);
        ASSERT_EQ(outcome.stats.rewritten, naive.rewritten);
        ASSERT_EQ(outcome.stats.left, naive.left);
      }
    }
  }
}

// Dense inputs built from one pattern repeated, each pattern a case that stops a run of plain
// rewrites (or sits at one of its limits) amid strings that are rewritten: the output must be
// the naive model's however the occurrences fall against the windows' edges, for replacements
// written over the window, copied beside the counts, and too long for one store.
struct DenseRow {
  const char* name;  // also the test's name
  Bytes pattern;
  Bytes tail = {};
};

void PrintTo(const DenseRow& row, std::ostream* out) { *out << row.name; }

std::vector<DenseRow> dense_rows() {
  const Bytes melon_string = bytes({0, 8, "melon_ab"});
  return {
      {"StringsBackToBack", bytes({0, 5, "melon"})},
      // Rule 1.
      {"AnOccurrenceInTheCountFieldsWay", bytes({0, 5, "melon", "melon", 0, 5, "melon"})},
      // Rule 2.
      {"ACountFieldInTheTextRewrittenLast", concat({bytes({0, 12, "melon", 0, 5, "melon"}), melon_string})},
      // Rule 3.
      {"ACountTooShortForTheOccurrence", concat({bytes({0, 3, "melon"}), melon_string})},
      // Rule 4.
      {"AStringThatRunsOffTheEnd", melon_string, bytes({0, 200, "melon_ab"})},
      {"RunsOf63And64Bytes", concat({melon_string, Bytes(63, 'x'), melon_string, Bytes(64, 'y')})},
      {"RunsOf65And255Bytes", concat({melon_string, Bytes(65, 'x'), melon_string, Bytes(255, 'y')})},
      {"RunsOf256And4095Bytes", concat({melon_string, Bytes(256, 'x'), melon_string, Bytes(4095, 'y')})},
      {"RunsOf4096Bytes", concat({melon_string, Bytes(4096, 'x')})},
      {"LongStringsThatEndInTheNextWindow",
       concat({string_with_count(3000, "melon"), melon_string, string_with_count(65000, "melon")})},
      // Rule 5, for a longer replacement.
      {"TheLongestCounts",
       concat({melon_string, string_with_count(0xFFFE, "melon"), melon_string, string_with_count(0xFFFF, "melon")})},
  };
}

// As long, longer, shorter, empty, and longer by as much as the batch writes over the window
// and by a byte more.
const std::string_view dense_replacements[] = {"lemon", "lemons", "lem", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd",
                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde"};

// One test a pattern and a replacement, so that the slowest (small reads through long strings)
// run side by side.
class DenseRunsStoppedByEveryRule : public ::testing::TestWithParam<std::tuple<DenseRow, std::string_view>> {};

TEST_P(DenseRunsStoppedByEveryRule, StreamsAsTheNaiveModel) {
  const auto& [row, text] = GetParam();
  const Bytes search = bytes("melon");
  Bytes input;
  while (input.size() < 40000) input.insert(input.end(), row.pattern.begin(), row.pattern.end());
  input.insert(input.end(), row.tail.begin(), row.tail.end());
  const Bytes replacement(text.begin(), text.end());
  const RewriteRequest request = make_rewrite_request(ByteView(search), ByteView(replacement));
  const NaiveResult naive = naive_rewrite(input, search, replacement);
  const RewriteResult whole = rewrite_prefixed_strings(ByteView(input), request);
  if (naive.overflow_at) {
    ASSERT_TRUE(whole.overflow);
    ASSERT_EQ(whole.overflow->count_offset, *naive.overflow_at);
  } else {
    ASSERT_FALSE(whole.overflow);
    ASSERT_TRUE(to_bytes(whole.output) == naive.output);
    ASSERT_EQ(whole.stats.rewritten, naive.rewritten);
    ASSERT_EQ(whole.stats.left, naive.left);
    ASSERT_EQ(whole.stats.first_left_offset, naive.first_left_offset);
  }
  for (const std::size_t window : {std::size_t{1}, std::size_t{61}, std::size_t{4096}, default_window_size}) {
    for (const std::size_t then : {std::size_t{7}, std::size_t{1} << 20}) {
      for (const FollowUp follow_up : {FollowUp::skipped, FollowUp::in_the_read}) {
        // Reads of a byte with their search ahead: TakesTheSearchRunAheadAsItsOwn.
        if (window == 1 && follow_up == FollowUp::in_the_read) continue;
        SCOPED_TRACE("window " + std::to_string(window) + ", reads " + std::to_string(then) + ", " + name_of(follow_up));
        Bytes out;
        const StreamOutcome outcome = stream(input, request, {}, then, window, out, follow_up);
        ASSERT_NO_FATAL_FAILURE(expect_as_naive(outcome, out, naive, true));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    RewriteStream, DenseRunsStoppedByEveryRule,
    ::testing::Combine(::testing::ValuesIn(dense_rows()), ::testing::ValuesIn(dense_replacements)),
    [](const ::testing::TestParamInfo<std::tuple<DenseRow, std::string_view>>& row) {
      return std::string(std::get<0>(row.param).name) + "_ReplacementOf" +
             std::to_string(std::get<1>(row.param).size()) + "Bytes";
    });

// The search of each read run ahead by the read's follow-up, its occurrences then taken from a
// list: the output and the counts are the whole input's, for needles that overlap themselves,
// occurrences that straddle a read's first byte, lists that fill, reads of a byte, strings
// that end at the input's end or whose end rule 4 has to wait for past the window.
TEST(RewriteStream, TakesTheSearchRunAheadAsItsOwn) {
  const Bytes melon_string = bytes({0, 8, "melon_ab"});
  std::mt19937 random(41);
  const auto repeated = [](const Bytes& pattern, std::size_t size, const Bytes& tail = {}) {
    Bytes input;
    while (input.size() < size) input.insert(input.end(), pattern.begin(), pattern.end());
    input.insert(input.end(), tail.begin(), tail.end());
    return input;
  };
  // Strings of the bench's kind: half of them begin with the search text.
  Bytes half_dense;
  while (half_dense.size() < 30000) {
    Bytes text = random() % 2 == 0 ? bytes("melon_") : Bytes{};
    const std::size_t words = 1 + random() % 3;
    for (std::size_t w = 0; w < words; ++w) {
      const Bytes word = random_word(random, 6);
      text.insert(text.end(), word.begin(), word.end());
    }
    half_dense.push_back(0);
    half_dense.push_back(static_cast<std::uint8_t>(text.size()));
    half_dense.insert(half_dense.end(), text.begin(), text.end());
    half_dense.insert(half_dense.end(), {0, 0, 0, static_cast<std::uint8_t>(random())});
  }
  struct Row {
    const char* name;
    const char* search;
    const char* replacement;
    Bytes input;
  };
  const Row rows[] = {
      {"dense strings back to back", "melon", "lemons", repeated(bytes({0, 5, "melon"}), 20000)},
      {"half of the strings", "melon", "lemon", half_dense},
      {"runs of a needle that overlaps itself (aa)", "aa", "b",
       repeated(bytes({0, 5, "aaaaa", "aaa", 0, 2, "aa", 0, 3, "aaa"}), 20000)},
      {"random bytes, a needle that overlaps itself (aa)", "aa", "xyz", random_input(random, 20000, bytes("aa"))},
      {"a needle with a border (aba)", "aba", "Q",
       repeated(bytes({0, 5, "ababa", "ba", 0, 3, "aba", "b", 0, 7, "abababa"}), 20000)},
      {"random bytes, a needle with a border (abcab)", "abcab", "ab", random_input(random, 20000, bytes("abcab"))},
      {"occurrences at every offset against the reads", "needle", "pin",
       repeated(bytes({0, 6, "needle", "xyz"}), 20000)},
      {"strings whose end rule 4 waits for past the window", "melon", "lemon",
       concat({repeated(melon_string, 3000), string_with_count(9000, "melon"), repeated(melon_string, 3000),
               string_with_count(0xFFF0, "melon"), repeated(melon_string, 70000)})},
      {"an occurrence that ends the input, its string running off it", "melon", "lemons",
       repeated(melon_string, 20000, bytes({0, 9, "melon"}))},
      {"a string that ends with the input", "melon", "lemons", repeated(melon_string, 20000, bytes({0, 5, "melon"}))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes search = bytes(row.search);
    const Bytes replacement = bytes(row.replacement);
    const RewriteRequest request = make_rewrite_request(ByteView(search), ByteView(replacement));
    const RewriteResult whole = rewrite_prefixed_strings(ByteView(row.input), request);
    const NaiveResult naive = naive_rewrite(row.input, search, replacement);
    ASSERT_FALSE(naive.overflow_at);
    ASSERT_GT(naive.rewritten, 100u);
    ASSERT_TRUE(to_bytes(whole.output) == naive.output);
    const std::size_t read_sizes[] = {1, 7, 1000, std::size_t{1} << 20};
    for (const std::size_t window : {std::size_t{1}, std::size_t{64}, std::size_t{4096}, default_window_size}) {
      for (std::size_t r = 0; r < std::size(read_sizes); ++r) {
        const std::size_t then = read_sizes[r];
        // Reads no longer than the window once: a longer read gives the same. Reads of a few
        // bytes into a large window are as slow as they are alike, and reads of a byte are
        // those of the window of a byte.
        if ((r > 0 && read_sizes[r - 1] >= window) || then < window / 64 || (then == 1 && window > 1)) continue;
        for (const std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
          // A read of a byte holds no occurrence: every room is alike.
          if (window == 1 && room != 0) continue;
          for (const FollowUp follow_up : {FollowUp::in_the_read, FollowUp::on_a_thread}) {
            // A thread takes a hand-off a read: reads of a few bytes are left to the other.
            if (follow_up == FollowUp::on_a_thread && std::min(window, then) < 1000) continue;
            SCOPED_TRACE("window " + std::to_string(window) + ", reads " + std::to_string(then) + ", room " +
                         std::to_string(room) + ", " + name_of(follow_up));
            ScriptedSource source(row.input, {}, then, follow_up);
            CollectingSink sink(row.input);
            const StreamOutcome outcome = rewrite_stream(source, sink, request, window, room);
            ASSERT_EQ(sink.wrong_copies, 0);
            ASSERT_NO_FATAL_FAILURE(expect_as_naive(outcome, sink.out, naive, true));
            ASSERT_GT(source.followed_up, 0);
          }
        }
      }
    }
  }
}

// The occurrences of a listed read are the list's: a source whose follow-up searches other
// bytes than it read (none of the search text) leaves the occurrences of those reads unfound,
// but for those that start before the read's first byte, which the cursor looks for itself.
TEST(RewriteStream, TakesTheOccurrencesOfAListedReadFromItsList) {
  class BlankingSource final : public ByteSource {
   public:
    explicit BlankingSource(const Bytes& input) : inner_(input, {}, 100) {}
    std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override { return inner_.read_some(space); }
    void start_read(std::span<std::uint8_t> space, ReadFollowUp* follow_up) override {
      space_ = space;
      follow_up_ = follow_up;
    }
    bool may_run_follow_ups() const override { return true; }
    std::optional<std::size_t> finish_read() override {
      const std::optional<std::size_t> got = inner_.read_some(space_);
      const Bytes blank(*got, 0);
      if (follow_up_ != nullptr) follow_up_->after_read(ByteView(blank));
      return got;
    }

   private:
    ScriptedSource inner_;
    std::span<std::uint8_t> space_;
    ReadFollowUp* follow_up_ = nullptr;
  };
  // Reads of 100 bytes: the first (the cursor's own search) holds 9 strings, then an occurrence
  // at 97 that straddles the second read's first byte; 20 strings follow, each occurrence
  // wholly inside a later read.
  const Bytes string = bytes({0, 8, "melon_ab"});
  Bytes input;
  for (int i = 0; i < 9; ++i) input.insert(input.end(), string.begin(), string.end());
  input.insert(input.end(), {'x', 'x', 'x', 'x', 'x', 0, 5, 'm', 'e', 'l', 'o', 'n'});
  for (int i = 0; i < 20; ++i) input.insert(input.end(), string.begin(), string.end());
  const RewriteRequest request = make_rewrite_request(bytes_of("melon"), bytes_of("lemon"));
  ASSERT_EQ(naive_rewrite(input, bytes("melon"), bytes("lemon")).rewritten, 30u);
  BlankingSource source(input);
  CollectingSink sink(input);
  const StreamOutcome outcome = rewrite_stream(source, sink, request);
  ASSERT_TRUE(outcome.complete());
  EXPECT_EQ(outcome.stats.rewritten, 10u);
}

// Counts how the output arrives; what it is, CollectingSink checks.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(const Bytes& input) : collecting(input) {}
  bool write(ByteView bytes) override {
    ++single_calls;
    return collecting.write(bytes);
  }
  bool copy(ByteView bytes, std::uint64_t input_offset) override {
    ++single_calls;
    return collecting.copy(bytes, input_offset);
  }
  bool put(std::span<const OutputPiece> pieces) override {
    ++puts;
    return collecting.put(pieces);
  }
  CollectingSink collecting;
  int puts = 0;
  int single_calls = 0;
};

// The output of a dense input reaches the sink many pieces a call, not a call a piece: a sink
// pays for each call (a check, a buffer, a system call), and a rewritten string every few dozen
// bytes would make those calls cost more than the bytes.
TEST(RewriteStream, HandsTheSinkManyPiecesACall) {
  Bytes input;
  for (int i = 0; i < 20000; ++i) {
    const Bytes string = i % 2 == 0 ? bytes({0, 8, "melon_ab"}) : bytes({0, 5, "other"});
    input.insert(input.end(), string.begin(), string.end());
  }
  const RewriteRequest request = make_rewrite_request(bytes_of("melon"), bytes_of("lemon"));
  for (const std::size_t window : {std::size_t{4096}, default_window_size}) {
    SCOPED_TRACE("window " + std::to_string(window));
    ScriptedSource source(input, {}, 1 << 20);
    CountingSink sink(input);
    const StreamOutcome outcome = rewrite_stream(source, sink, request, window);
    ASSERT_TRUE(outcome.complete());
    ASSERT_EQ(outcome.stats.rewritten, 10000u);
    EXPECT_EQ(sink.collecting.out, naive_rewrite(input, bytes("melon"), bytes("lemon")).output);
    EXPECT_EQ(sink.collecting.wrong_copies, 0);
    EXPECT_EQ(sink.single_calls, 0);
    // Two pieces a rewritten string, a few hundred pieces a call at the least.
    EXPECT_LE(sink.puts, 100) << "for " << outcome.stats.rewritten << " strings rewritten";
  }
}

class FailingSource final : public ByteSource {
 public:
  std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override {
    if (calls_++ == 0) {
      std::fill(space.begin(), space.begin() + 10, 'a');
      return 10;
    }
    return std::nullopt;
  }

 private:
  int calls_ = 0;
};

class RefusingSink final : public ByteSink {
 public:
  bool write(ByteView) override { return false; }
};

// A source that reads ahead as a thread of its own would: the space `start_read` names is
// filled at once ("eager") and must be left alone until `finish_read`, or filled only at
// `finish_read` ("late"), so that bytes taken from it before then are garbage. The read's
// follow-up runs as soon as its bytes are there: a list it makes at once must not be the one the
// rewrite is taking. It also keeps the protocol: one read at a time, each finished, none started
// once one has found the end.
class ReadAheadSource final : public ByteSource {
 public:
  enum class Fill { eager, late };
  ReadAheadSource(const Bytes& input, std::size_t chunk, Fill fill) : input_(input), chunk_(chunk), fill_(fill) {}

  std::optional<std::size_t> read_some(std::span<std::uint8_t> space) override {
    if (pending_) ++faults;
    return take(space);
  }
  void start_read(std::span<std::uint8_t> space, ReadFollowUp* follow_up) override {
    if (pending_ || at_end_) ++faults;
    pending_ = true;
    space_ = space;
    follow_up_ = follow_up;
    if (fill_ == Fill::eager) {
      got_ = take(space);
      kept_.assign(space.begin(), space.begin() + static_cast<std::ptrdiff_t>(got_));
      if (follow_up_ != nullptr) follow_up_->after_read({space.data(), got_});
    } else {
      std::fill(space.begin(), space.end(), std::uint8_t{0xA5});
    }
  }
  bool may_run_follow_ups() const override { return true; }
  std::optional<std::size_t> finish_read() override {
    if (!pending_) ++faults;
    pending_ = false;
    if (fill_ == Fill::late) {
      const std::size_t got = take(space_);
      if (follow_up_ != nullptr) follow_up_->after_read({space_.data(), got});
      return got;
    }
    if (!std::equal(kept_.begin(), kept_.end(), space_.begin())) ++faults;  // touched meanwhile
    return got_;
  }
  bool pending() const { return pending_; }
  int faults = 0;

 private:
  std::size_t take(std::span<std::uint8_t> space) {
    const std::size_t n = std::min({chunk_, space.size(), input_.size() - at_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), n, space.begin());
    at_ += n;
    at_end_ = n == 0;
    return n;
  }

  const Bytes& input_;
  std::size_t chunk_;
  Fill fill_;
  std::size_t at_ = 0;
  bool at_end_ = false;
  bool pending_ = false;
  std::span<std::uint8_t> space_;
  ReadFollowUp* follow_up_ = nullptr;
  std::size_t got_ = 0;
  Bytes kept_;
};

// The next read runs while a window is rewritten: the window, the bytes it keeps for the next
// one and the space being read never meet, whether the replacement is written over the window
// or the output gathered elsewhere, and whether a step keeps a few bytes or a long string's
// count and text.
TEST(RewriteStream, ReadsAheadIntoSpaceItLeavesAlone) {
  struct Row {
    const char* name;
    const char* replacement;
    std::size_t window;
    std::size_t chunk;
  };
  const Row rows[] = {
      {"as long, small windows", "lemon", 1000, 700},
      {"as long, whole reads", "lemon", 64 * 1024, 1 << 20},
      {"longer, small windows", "lemons", 1000, 1 << 20},
      {"shorter, reads of a few bytes", "fig", 4096, 13},
  };
  std::mt19937 random(5);
  const Bytes search = bytes("melon");
  Bytes input = random_input(random, 400000, search);
  // A string whose end lies far past the window that holds its count: kept whole for the next.
  input[100000] = 0xF0;
  input[100001] = 0x00;
  std::copy(search.begin(), search.end(), input.begin() + 100002);
  for (const Row& row : rows) {
    for (const auto fill : {ReadAheadSource::Fill::eager, ReadAheadSource::Fill::late}) {
      SCOPED_TRACE(std::string(row.name) + (fill == ReadAheadSource::Fill::eager ? ", filled at once" : ", filled late"));
      const RewriteRequest request = make_rewrite_request(ByteView(search), bytes_of(row.replacement));
      const NaiveResult naive = naive_rewrite(input, search, bytes(row.replacement));
      ASSERT_FALSE(naive.overflow_at);
      ReadAheadSource source(input, row.chunk, fill);
      CollectingSink sink(input);
      const StreamOutcome outcome = rewrite_stream(source, sink, request, row.window);
      ASSERT_TRUE(outcome.complete());
      EXPECT_EQ(source.faults, 0);
      EXPECT_FALSE(source.pending());
      EXPECT_EQ(sink.wrong_copies, 0);
      EXPECT_TRUE(sink.out == naive.output);
      EXPECT_EQ(outcome.stats.rewritten, naive.rewritten);
      EXPECT_EQ(outcome.stats.left, naive.left);
    }
  }
}

// A rewrite that stops early (the sink fails, a count overflows, the sink runs out of memory and
// throws) still finishes the read it started: the space is the source's until then.
TEST(RewriteStream, FinishesTheReadAheadWhenItStopsEarly) {
  const Bytes overflowing = concat({Bytes(5000, 'x'), string_with_count(0xFFFF, "a"), Bytes(5000, 'y')});
  const Bytes plain = concat({Bytes(5000, 'x'), bytes({0, 1, "a"}), Bytes(5000, 'y')});
  struct Row {
    const char* name;
    const Bytes& input;
    bool refusing_sink;
  };
  const Row rows[] = {{"the sink fails", plain, true}, {"a count overflows", overflowing, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RewriteRequest request = make_rewrite_request(bytes_of("a"), bytes_of("aa"));
    ReadAheadSource source(row.input, 1024, ReadAheadSource::Fill::late);
    RefusingSink refusing;
    CollectingSink collecting(row.input);
    ByteSink& sink = row.refusing_sink ? static_cast<ByteSink&>(refusing) : collecting;
    const StreamOutcome outcome = rewrite_stream(source, sink, request, 1024);
    EXPECT_FALSE(outcome.complete());
    EXPECT_EQ(outcome.sink_failed, row.refusing_sink);
    EXPECT_EQ(outcome.overflow.has_value(), !row.refusing_sink);
    EXPECT_FALSE(source.pending());
    EXPECT_EQ(source.faults, 0);
  }
  {
    SCOPED_TRACE("the sink throws");
    struct ThrowingSink final : ByteSink {
      bool write(ByteView) override { throw std::bad_alloc(); }
    } throwing;
    const RewriteRequest request = make_rewrite_request(bytes_of("a"), bytes_of("aa"));
    ReadAheadSource source(plain, 1024, ReadAheadSource::Fill::late);
    EXPECT_THROW(rewrite_stream(source, throwing, request, 1024), std::bad_alloc);
    EXPECT_FALSE(source.pending());
    EXPECT_EQ(source.faults, 0);
  }
}


TEST(RewriteStream, StopsAtASourceOrSinkFailure) {
  const RewriteRequest request = make_rewrite_request(bytes_of("a"), bytes_of("b"));
  FailingSource failing;
  const Bytes nothing;
  CollectingSink sink(nothing);
  EXPECT_TRUE(rewrite_stream(failing, sink, request).source_failed);

  const Bytes input = bytes({0, 1, "a", 0, 1, "a"});
  ScriptedSource source(input, {}, 100);
  RefusingSink refusing;
  const StreamOutcome outcome = rewrite_stream(source, refusing, request);
  EXPECT_TRUE(outcome.sink_failed);
  EXPECT_FALSE(outcome.complete());
}

TEST(RewriteStream, OverflowStopsBeforeTheString) {
  const Bytes input = concat({bytes({0, 1, "a"}), string_with_count(0xFFFF, "a")});
  const RewriteRequest request = make_rewrite_request(bytes_of("a"), bytes_of("aa"));
  Bytes out;
  const StreamOutcome outcome = stream(input, request, {}, 4096, 1024, out);
  ASSERT_TRUE(outcome.overflow);
  EXPECT_EQ(outcome.overflow->count_offset, 3u);
  // Nothing of the failing string reached the sink.
  EXPECT_EQ(out, bytes({0, 2, "aa"}));
}

}  // namespace
}  // namespace prefixed_replace::testing
