// The parts of the file layer that are the same on every platform.

#include "platform/file_system.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "platform/temporary_name.hpp"

namespace prefixed_replace {

Result<void> InputFile::read_to_end(ByteBuffer& buffer) {
  constexpr std::size_t step = 64 * 1024;
  // A sparse file can claim more bytes than any buffer could hold.
  if (is_regular() && size_at_open() >= buffer.max_size() - buffer.size()) {
    return SystemError{"read", 0, "the file is too large to hold in memory"};
  }
  // One read for the size the file had at open, one more to see its end.
  std::size_t chunk = is_regular() ? static_cast<std::size_t>(size_at_open()) + 1 : step;
  for (;;) {
    const std::size_t start = buffer.size();
    buffer.resize(start + chunk);
    Result<std::size_t> got = read({buffer.data() + start, chunk});
    buffer.resize(start + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) return {};
    chunk = std::max(chunk - *got, step);
  }
}

std::string temporary_name_beside(std::string_view target) {
  static std::mt19937_64 random([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  const std::size_t slash = target.find_last_of(path_separators);
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  // Short enough for any file system's limit on one name (255 bytes), and cut before a
  // character, not inside one: a UTF-8 continuation byte never starts the part left out.
  std::string_view name = target.substr(name_start);
  if (name.size() > 200) {
    std::size_t keep = 200;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(8, '0');
  std::uint64_t bits = random();
  for (char& c : suffix) {
    c = digits[bits % 36];
    bits /= 36;
  }
  return std::string(target.substr(0, name_start)) + "." + std::string(name) + "." + suffix + ".tmp";
}

}  // namespace prefixed_replace
