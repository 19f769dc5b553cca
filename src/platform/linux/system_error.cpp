/*
 * Pairs a failed operation's name with its errno code and message.
 */
#include <cerrno>
#include <cstring>

#include "platform/system_error.hpp"

namespace prefixed_replace {

SystemError system_error(const char* operation, int code) {
  return {operation, code, std::strerror(code)};
}

// Call this before anything else can overwrite errno.
SystemError last_system_error(const char* operation) { return system_error(operation, errno); }

}  // namespace prefixed_replace
