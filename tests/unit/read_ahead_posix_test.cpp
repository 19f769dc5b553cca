// The reader thread reads what the program's own thread would, fails as it would, runs the
// work handed over with a read on the bytes read, and takes no signal.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/read_ahead.hpp"

namespace prefixed_replace {
namespace {

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/read-ahead-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What the work after a read saw: each run's thread and bytes.
struct AfterReads {
  int runs = 0;
  std::thread::id thread;
  std::span<const std::uint8_t> bytes;

  ReadAhead::AfterRead handed() { return {&record, this}; }
  static void record(void* context, std::span<const std::uint8_t> bytes) noexcept {
    auto& seen = *static_cast<AfterReads*>(context);
    ++seen.runs;
    seen.thread = std::this_thread::get_id();
    seen.bytes = bytes;
  }
};

std::string content_of_size(std::size_t size) {
  std::string content(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return content;
}

TEST(ReadAhead, ReadsWhatTheCallersThreadWouldWindowByWindow) {
  ReadAhead* const reader = ReadAhead::get();
  ASSERT_NE(reader, nullptr);
  const Folder folder;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, (std::size_t{3} << 20) + 7}) {
    for (const std::size_t window : {std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in reads of " + std::to_string(window));
      const std::string content = content_of_size(size);
      std::ofstream(folder.path("a.bin"), std::ios::binary) << content;
      Result<InputFile> file = InputFile::open(folder.path("a.bin"));
      ASSERT_TRUE(file.ok());
      std::vector<std::uint8_t> space(window);
      std::string got;
      for (bool after_each = false;; after_each = !after_each) {
        AfterReads after;
        reader->start(*file, space, after_each ? after.handed() : ReadAhead::AfterRead{});
        Result<std::size_t> read = reader->finish();
        ASSERT_TRUE(read.ok()) << read.error().text;
        if (after_each) {
          // Once, on the reader's thread, over the bytes read, done by the time the read is.
          EXPECT_EQ(after.runs, 1);
          EXPECT_NE(after.thread, std::this_thread::get_id());
          EXPECT_EQ(after.bytes.data(), space.data());
          EXPECT_EQ(after.bytes.size(), *read);
        }
        if (*read == 0) break;
        got.append(reinterpret_cast<const char*>(space.data()), *read);
      }
      EXPECT_EQ(got.size(), content.size());
      EXPECT_TRUE(got == content);
    }
  }
}

TEST(ReadAhead, AFailedReadIsReportedAsOnTheCallersThread) {
  // A folder opens for reading, and every read of it fails (EISDIR).
  const Folder folder;
  ASSERT_EQ(::mkdir(folder.path("sub").c_str(), 0700), 0);
  Result<InputFile> file = InputFile::open(folder.path("sub"));
  ASSERT_TRUE(file.ok()) << file.error().text;
  std::vector<std::uint8_t> space(4096);
  Result<std::size_t> here = file->read(space);
  ReadAhead* const reader = ReadAhead::get();
  ASSERT_NE(reader, nullptr);
  AfterReads after;
  reader->start(*file, space, after.handed());
  Result<std::size_t> there = reader->finish();
  EXPECT_EQ(after.runs, 0) << "the work after a read ran on a failed one";
  ASSERT_FALSE(here.ok());
  ASSERT_FALSE(there.ok());
  EXPECT_EQ(there.error().operation, here.error().operation);
  EXPECT_EQ(there.error().code, here.error().code);
  EXPECT_EQ(there.error().text, here.error().text);
}

// A termination signal must reach the program's own thread, whose handlers remove the temporary
// file: every other thread (the reader, and the flush workers where they run) blocks them all.
TEST(ReadAhead, TheReaderBlocksEverySignal) {
  ASSERT_NE(ReadAhead::get(), nullptr);
  const std::string own = std::to_string(::getpid());
  DIR* const tasks = ::opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  int others = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string task = entry->d_name;
    if (task == "." || task == ".." || task == own) continue;
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    std::uint64_t blocked = 0;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    SCOPED_TRACE("thread " + task);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGXCPU, SIGXFSZ}) {
      EXPECT_TRUE(blocked >> (signal - 1) & 1) << "signal " << signal << " not blocked";
    }
    ++others;
  }
  ::closedir(tasks);
  EXPECT_GE(others, 1);
}

}  // namespace
}  // namespace prefixed_replace
