#include "platform/linux/flush_pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/file_system.hpp"

namespace prefixed_replace {
namespace {

// With the calling thread, a flush in flight for every file of the largest group flushed
// together: enough to keep a disk's queue busy, few enough that the threads cost nothing worth
// measuring.
constexpr int worker_count = static_cast<int>(most_files_flushed_together) - 1;
// A worker calls fsync and locks a mutex; it needs little stack (checked builds need more).
constexpr std::size_t worker_stack = std::size_t{256} * 1024;

struct Job {
  int (*call)(int);  // fsync or close
  const int* fds;
  int* errors;
  std::size_t count;
  std::atomic<std::size_t> next{0};

  // Calls `call` on descriptors until none is left to take.
  void take() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      const int done = call(fds[i]);
      if (errors != nullptr) errors[i] = done == 0 ? 0 : errno;
    }
  }
};

class FlushPool {
 public:
  // Never destroyed: the workers wait for jobs until the process ends.
  static FlushPool& instance() {
    static FlushPool* const pool = new FlushPool();
    return *pool;
  }

  void run(Job& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    work_.notify_all();
    job.take();
    std::unique_lock<std::mutex> lock(mutex_);
    // Every descriptor is taken; those a worker took are done once no worker is busy.
    idle_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  FlushPool() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // Inherited by the workers: every signal goes to the program's own thread.
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
      ::pthread_attr_setstacksize(&attributes, worker_stack);
      ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
      for (int i = 0; i < worker_count; ++i) {
        pthread_t thread;
        // A worker that cannot be started leaves its share to the others and the caller.
        if (::pthread_create(&thread, &attributes, &FlushPool::work, this) != 0) break;
      }
      ::pthread_attr_destroy(&attributes);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  static void* work(void* pool) {
    static_cast<FlushPool*>(pool)->serve();
    return nullptr;
  }

  void serve() {
    unsigned seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      Job* const job = job_;
      if (job == nullptr) continue;  // woken after that job was over
      ++busy_;
      lock.unlock();
      job->take();
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  Job* job_ = nullptr;
  unsigned generation_ = 0;
  int busy_ = 0;
};

}  // namespace

namespace {

void run_on_each(int (*call)(int), std::span<const int> fds, int* errors) {
  Job job;
  job.call = call;
  job.fds = fds.data();
  job.errors = errors;
  job.count = fds.size();
  if (fds.size() < 2) {
    job.take();  // nothing to overlap
    return;
  }
  FlushPool::instance().run(job);
}

}  // namespace

void flush_descriptors(std::span<const int> fds, std::span<int> errors) { run_on_each(::fsync, fds, errors.data()); }

void close_descriptors(std::span<const int> fds) { run_on_each(::close, fds, nullptr); }

}  // namespace prefixed_replace
