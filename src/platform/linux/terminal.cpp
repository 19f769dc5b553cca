#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/console.hpp"
#include "platform/linux/interrupts.hpp"
#include "platform/terminal.hpp"

namespace prefixed_replace {
namespace {

class ErrorTerminal final : public ProgressTerminal {
 public:
  explicit ErrorTerminal(bool vt) : vt_(vt) {}
  ~ErrorTerminal() override { publish_erase_sequence(nullptr); }

  std::uint64_t now_ns() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  bool takes_vt_sequences() override { return vt_; }

  // Asked at every draw, rather than kept from a SIGWINCH handler: a draw is at most ten times
  // a second, and the ioctl costs less than the write that follows it.
  std::size_t columns() override {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) < 0) return 0;
    return size.ws_col;
  }

  std::size_t wrap_columns() override { return columns(); }

  void write(std::string_view bytes) override { write_standard_error(bytes_of(bytes)); }

  // The signal handler may interrupt this at any point, so the sequence it can see is never
  // the one being written: the new one goes to the other buffer, then is published.
  void publish_erase(std::string_view bytes) override {
    if (bytes.empty() || bytes.size() >= sizeof buffers_[0]) {
      publish_erase_sequence(nullptr);
      return;
    }
    install_termination_handlers();
    published_ = 1 - published_;
    char* buffer = buffers_[published_];
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    publish_erase_sequence(buffer);
  }

 private:
  bool vt_;
  char buffers_[2][max_progress_columns + 8] = {};
  int published_ = 0;
};

// Every terminal that sets TERM takes ESC [ J and ESC [ ? 7 l / h (the automatic wrap off and
// on) but the one that says it takes nothing: "dumb" (Emacs's shell buffers, some editors'
// consoles), where the escapes would show as text. No TERM at all is a terminal nobody has
// described, taken as dumb too.
bool term_takes_vt_sequences() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

std::unique_ptr<ProgressTerminal> standard_error_terminal() {
  if (::isatty(STDERR_FILENO) != 1) return nullptr;
  return std::make_unique<ErrorTerminal>(term_takes_vt_sequences());
}

}  // namespace prefixed_replace
