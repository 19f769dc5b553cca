#include <new>
#include <stdexcept>

#include "driver.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  using namespace prefixed_replace;
  prepare_process();
  std::optional<FatalError> failure;
  try {
    failure = run_interactive(command_line_arguments(argc, argv));
  } catch (const std::bad_alloc&) {
    // Only while the report itself is made: every step of the run catches its own. Unwinding
    // has removed any temporary file; the file at hand is as it was.
    failure = FatalError{"Unable to allocate memory!", "out of memory", {}, {}, {}, {}, {}};
  } catch (const std::length_error&) {
    // A buffer asked to grow past what any buffer can hold.
    failure = FatalError{"Unable to allocate memory!", "more memory than a buffer can hold", {}, {}, {}, {}, {}};
  }
  if (!failure) return 0;
  write_standard_error(bytes_of(format_report(*failure)));
  return 101;
}
