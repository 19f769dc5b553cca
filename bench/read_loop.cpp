// What reading a file costs, for the clone cases: each file named is read to its end in windows
// of the program's size, and nothing is written. Over a clone the program writes next to
// nothing, so that the time of this read is what its run can at best come to.
//
//   read_loop FILE...

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

int main(int argc, char** argv) {
  // The rewriter's window, on a page as the rewriter's is (see safe_copy.cpp).
  constexpr std::size_t size = std::size_t{1} << 20;
  constexpr std::align_val_t page{4096};
  const std::unique_ptr<unsigned char[], void (*)(unsigned char*)> buffer(
      new (page) unsigned char[size], [](unsigned char* bytes) { operator delete[](bytes, page); });
  for (int i = 1; i < argc; ++i) {
    const int in = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      std::perror(argv[i]);
      return 1;
    }
    for (;;) {
      const ssize_t got = ::read(in, buffer.get(), size);
      if (got < 0) {
        std::perror(argv[i]);
        return 1;
      }
      if (got == 0) break;
    }
    ::close(in);
  }
  return 0;
}
