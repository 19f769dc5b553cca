#pragma once

// UTF-8 as the program takes it from the user and shows it back: strict validation, trimming
// of trailing white space, and escaping of untrusted text (paths, arguments) for the terminal.

#include <string>
#include <string_view>

namespace prefixed_replace {

/// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates (U+D800-U+DFFF),
/// nothing above U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view bytes);

/// True for the 25 code points with the Unicode White_Space property: U+0009-U+000D, U+0020,
/// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Not U+200B
/// (zero width space) and not U+001C-U+001F, which other definitions of "space" include.
bool is_white_space(char32_t code_point);

/// `text` (valid UTF-8) without the White_Space characters at its end; leading and inner
/// white space stays.
std::string_view trim_trailing_white_space(std::string_view text);

/// `bytes` made safe to print inside double quotes: control characters (C0, DEL, C1), format
/// characters (bidi controls, zero-width spaces and joiners, U+FEFF, the soft hyphen), line
/// and paragraph separators, the other invisible code points (fillers, variation selectors,
/// tags) and every White_Space character but the space are shown as \u{XXXX} (tab, line feed
/// and carriage return as \t, \n, \r); `"` and `\` are escaped, and so is every byte that is
/// not part of valid UTF-8 (as \xNN), so that a hostile name can neither drive the terminal nor
/// pass for another.
std::string escape_for_display(std::string_view bytes);

}  // namespace prefixed_replace
