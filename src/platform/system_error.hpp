#pragma once

#include "base/result.hpp"

namespace prefixed_replace {

/// The error the system reported for the call that just failed (errno on POSIX,
/// GetLastError on Windows), tagged with `operation`.
SystemError last_system_error(const char* operation);

/// The error with the system's numeric code `code`.
SystemError system_error(const char* operation, int code);

}  // namespace prefixed_replace
