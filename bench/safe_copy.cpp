// The whole-job baseline: the same safe write-back as the program, without any searching.
// Each file named is streamed into a fresh temporary file beside it, flushed, given the
// original's mode and owner, and renamed over it; each folder is flushed once per run of
// consecutive files in it, and before the program ends, as the program does.
//
//   safe_copy FILE...

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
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

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool flush_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t size = std::size_t{1} << 20;
  // On a page, as a streaming copy such as cp takes its buffer: the kernel copies a read into
  // memory that is not aligned to 32 bytes at a quarter of the speed on this project's
  // machines, and a heap block of this size starts 16 bytes past a page.
  constexpr std::align_val_t page{4096};
  const std::unique_ptr<unsigned char[], void (*)(unsigned char*)> buffer(
      new (page) unsigned char[size], [](unsigned char* bytes) { operator delete[](bytes, page); });
  std::string pending;
  for (int i = 1; i < argc; ++i) {
    const std::string folder = folder_of(argv[i]);
    if (!pending.empty() && pending != folder && !flush_folder(pending)) {
      std::perror(pending.c_str());
      return 1;
    }
    if (!copy_back(argv[i], buffer.get(), size)) {
      std::perror(argv[i]);
      return 1;
    }
    pending = folder;
  }
  if (!pending.empty() && !flush_folder(pending)) {
    std::perror(pending.c_str());
    return 1;
  }
  return 0;
}
