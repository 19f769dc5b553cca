#include "platform/linux/interrupts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/console.hpp"
#include "platform/file_system.hpp"

namespace prefixed_replace {
namespace {

// Signals a process can receive from outside at any moment; they can be held back.
constexpr int asynchronous_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1,
                                        SIGUSR2, SIGXCPU,   SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                                        SIGSTKFLT};
// Signals raised by the program's own faults: caught, never held back (holding them back
// would turn a fault into a hang).
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// The published names: each written only while its slot's folder is -1, so the handler never
// reads one half written. The program has at most `most_files_flushed_together` temporary files
// at once (the new contents of files committed together), or two for an overwrite in place (the
// new content and the old); the slots beyond those are to spare.
struct PublishedName {
  char name[256];
  std::atomic<int> folder{-1};
};
PublishedName published[most_files_flushed_together + 8];

// What erases the progress line on the terminal, or null; its owner never rewrites it while it
// is published.
std::atomic<const char*> published_erase{nullptr};

// The interrupt report, in one of two buffers: the one not published is written, then
// published. The handler runs on the thread that publishes (the flush workers block every
// signal), so it never sees a buffer while it is written.
std::string report_buffers[2];
int report_published = -1;
std::atomic<const char*> published_report{nullptr};

// Interrupts held by `InterruptsHeld`: how deep, and the mask from before the first.
int hold_depth = 0;
sigset_t mask_before_hold;

// Never waits: standard error may be a pipe that nobody reads (or that is full because the
// program itself was blocked writing to it when the signal came), and a handler that waits
// there would keep the process from ending. The line is lost then, not the exit. The flag is
// put back, as the open file description may be shared with the shell.
void write_to_standard_error(const char* text) {
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  const bool set = flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
  if (set) ::fcntl(STDERR_FILENO, F_SETFL, flags);
}

extern "C" void remove_temporary_and_die(int signal_number) {
  if (const char* erase = published_erase.load()) write_to_standard_error(erase);
  if (const char* report = published_report.load()) write_to_standard_error(report);
  for (PublishedName& slot : published) {
    const int folder = slot.folder.load();
    if (folder >= 0) ::unlinkat(folder, slot.name, 0);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);  // delivered, with its default effect, once this handler returns
}

void catch_signal(int signal_number) {
  struct sigaction previous {};
  if (::sigaction(signal_number, nullptr, &previous) < 0) return;
  // Ignored at start (nohup) stays ignored; a handler of someone else's (a sanitizer) stays.
  if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = remove_temporary_and_die;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

void add_asynchronous_signals(sigset_t& set) {
  for (const int signal_number : asynchronous_signals) sigaddset(&set, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    sigaddset(&set, signal_number);
  }
}

}  // namespace

void install_termination_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal_number : asynchronous_signals) catch_signal(signal_number);
  for (const int signal_number : fault_signals) catch_signal(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    catch_signal(signal_number);
  }
}

int publish_temporary_name(int folder_fd, const char* name) {
  const std::size_t length = std::strlen(name);
  if (length >= sizeof published[0].name) return -1;
  for (int slot = 0; slot < static_cast<int>(std::size(published)); ++slot) {
    PublishedName& entry = published[slot];
    if (entry.folder.load() >= 0) continue;
    std::memcpy(entry.name, name, length + 1);
    entry.folder.store(folder_fd);
    return slot;
  }
  return -1;
}

void withdraw_temporary_name(int slot) {
  if (slot >= 0) published[slot].folder.store(-1);
}

void publish_erase_sequence(const char* text) { published_erase.store(text); }

void publish_interrupt_report(std::string_view line) {
  install_termination_handlers();
  if (line.empty()) {
    published_report.store(nullptr);
    return;
  }
  const int next = report_published == 0 ? 1 : 0;
  report_buffers[next].assign(line);
  published_report.store(report_buffers[next].c_str());
  report_published = next;
}

InterruptsHeld::InterruptsHeld() {
  if (hold_depth++ > 0) return;
  sigset_t held;
  sigemptyset(&held);
  add_asynchronous_signals(held);
  ::sigprocmask(SIG_BLOCK, &held, &mask_before_hold);
}

InterruptsHeld::~InterruptsHeld() {
  if (--hold_depth == 0) ::sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

}  // namespace prefixed_replace
