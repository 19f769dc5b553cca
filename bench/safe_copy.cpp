// The whole-job baseline: the same safe write-back as the program, without any searching.
// Each file named is streamed into a fresh temporary file beside it, flushed, given the
// original's mode and owner, and renamed over it.
//
//   safe_copy FILE...

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

bool copy_back(const std::string& path, unsigned char* buffer, std::size_t size) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) < 0) return false;
  const std::string temporary = path + ".copy.tmp";
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return false;
  for (;;) {
    const ssize_t got = ::read(in, buffer, size);
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put <= 0) return false;
      done += put;
    }
  }
  ::close(in);
  if (::fchown(out, st.st_uid, st.st_gid) < 0 || ::fchmod(out, st.st_mode & 07777) < 0 ||
      ::fsync(out) < 0 || ::close(out) < 0) {
    return false;
  }
  return ::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t size = std::size_t{1} << 20;
  const auto buffer = std::make_unique<unsigned char[]>(size);
  for (int i = 1; i < argc; ++i) {
    if (!copy_back(argv[i], buffer.get(), size)) {
      std::perror(argv[i]);
      return 1;
    }
  }
  return 0;
}
