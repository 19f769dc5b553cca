#pragma once

// Modified UTF-8, the encoding of a Java class file's strings: UTF-8 in which U+0000 takes two
// bytes (C0 80), so that no string holds a zero byte, and a character past U+FFFF is written as
// its two UTF-16 surrogates, three bytes each (U+1F600 as ED A0 BD ED B8 80), never as one
// four-byte sequence.

#include <cstddef>
#include <optional>

#include "base/byte_buffer.hpp"

namespace prefixed_replace {

/// `utf8` as modified UTF-8: U+0000 as C0 80, a four-byte sequence as two three-byte
/// surrogates; every other byte as it is (a byte that begins no well-formed UTF-8 sequence too,
/// which the program's answers never hold). Text without either is returned as it is.
ByteBuffer to_modified_utf8(ByteView utf8);

/// The offset of the first byte of `bytes` that breaks modified UTF-8, or none when all of it is
/// well formed: every character in its shortest form (U+0000 excepted, which is C0 80), no zero
/// byte, nothing from F0 on. Surrogates in three bytes are allowed, paired or not: a Java string
/// is any sequence of UTF-16 units.
std::optional<std::size_t> first_bad_modified_utf8(ByteView bytes);

}  // namespace prefixed_replace
