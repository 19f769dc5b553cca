#pragma once

#include <string>
#include <string_view>

namespace prefixed_replace {

/// The characters that end a folder in a path on this platform.
extern const char* const path_separators;

/// A fresh name for a temporary file in the folder of `target`: ".NAME.XXXXXXXX.tmp", with
/// eight random letters and digits, so that no other program can predict it. Callers create it
/// exclusively and take another on a clash.
std::string temporary_name_beside(std::string_view target);

}  // namespace prefixed_replace
