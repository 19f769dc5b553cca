/*
 * Turns a Windows error code into a SystemError holding the operation, the code and the system's
 * own text for it as UTF-8.
 */
#include <windows.h>

#include "platform/system_error.hpp"
#include "text/utf16.hpp"

namespace prefixed_replace {

SystemError system_error(const char* operation, int code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a buffer of its own in `text`, hence the cast; no
  // arguments are passed, so inserts such as %1 must stay unexpanded.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? utf16_to_utf8({reinterpret_cast<const char16_t*>(text), length})
                                   : "unknown error";
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line end; the report supplies its own.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return {operation, code, std::move(message)};
}

// Call it straight after the failure: another API call in between may replace the thread's last
// error.
SystemError last_system_error(const char* operation) {
  return system_error(operation, static_cast<int>(GetLastError()));
}

}  // namespace prefixed_replace
