/*
 * Transfers a span in a loop, each WriteFile or ReadFile call carrying its own offset, so the
 * handle's current position never decides where bytes go.
 */
#include "platform/windows/descriptor_io.hpp"

#include <windows.h>

#include <algorithm>

namespace prefixed_replace {
namespace {

// Applied before the cast to DWORD, which would turn a 4 GiB size into 0.
constexpr DWORD largest_transfer = 1u << 30;

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  // The cast keeps the low 32 bits: offset 0x100000005 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

Result<void> write_all_at(void* file, ByteView bytes, std::uint64_t offset, const char* operation) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), largest_transfer));
    OVERLAPPED at = at_offset(offset);
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, &at)) return last_system_error(operation);
    // Without this, a write making no progress would repeat forever.
    if (written == 0) return SystemError{operation, 0, "failed to write whole buffer"};
    bytes = bytes.subspan(written);
    offset += written;
  }
  return {};
}

Result<std::size_t> read_at(void* file, std::span<std::uint8_t> space, std::uint64_t offset, const char* operation) {
  std::size_t done = 0;
  while (done < space.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(space.size() - done, largest_transfer));
    OVERLAPPED at = at_offset(offset + done);
    DWORD got = 0;
    if (!ReadFile(file, space.data() + done, chunk, &got, &at)) {
      // A read starting at the end can fail this way instead of giving 0 bytes; earlier rounds'
      // bytes still count.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return last_system_error(operation);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace prefixed_replace
