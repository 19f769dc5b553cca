#include "text/console_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace prefixed_replace {

Result<std::size_t> ConsoleReader::read(std::span<std::uint8_t> space) {
  while (pending_.empty() && !ended_) {
    if (interrupted_) return SystemError{"read console", 0, console_read_interrupted};
    char16_t room[4096];
    Result<ConsoleRead> got = source_.read(room);
    if (!got.ok()) return got.error();
    // A console read that returns nothing was cut short: a real end of input is Ctrl-Z, which
    // arrives as a character.
    if (got->aborted || got->units == 0) {
      interrupted_ = true;
      continue;
    }
    const std::u16string_view typed(room, std::min(got->units, std::size(room)));
    const std::size_t end_mark = typed.find(u'\x1a');
    decoder_.decode(typed.substr(0, end_mark), pending_);
    if (end_mark != std::u16string_view::npos) {
      decoder_.finish(pending_);
      ended_ = true;
    }
  }
  const std::size_t n = std::min(space.size(), pending_.size());
  std::memcpy(space.data(), pending_.data(), n);
  pending_.erase(0, n);
  return n;
}

}  // namespace prefixed_replace
