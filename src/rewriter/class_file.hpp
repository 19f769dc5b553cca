#pragma once

// The class-file answer to where strings are: the constant pool (rules C1 to C6 of
// rewriter.hpp). Internal to the rewriter.

#include <cstddef>
#include <cstdint>

#include "rewriter/string_layout.hpp"

namespace prefixed_replace::class_file {

/// The magic number's bytes, CA FE BA BE.
inline constexpr std::size_t magic_size = 4;

/// Whether `first_bytes` (at least `magic_size` of them) begin with the magic.
bool has_magic(ByteView first_bytes);

/// For an input that begins with the magic, read from its start: a data file's verdict (no
/// cursor) when its major version is under 45; else the whole input is read, and the answer is
/// the class-file cursor, or no cursor and the verdict of a damaged class file.
Layout read_layout(InputReader& reader, const RewriteRequest& request);

}  // namespace prefixed_replace::class_file
