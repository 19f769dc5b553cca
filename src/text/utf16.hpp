#pragma once

// UTF-16, as the Windows API speaks it, to and from UTF-8. Portable code, so that it is tested
// on every build; only the Windows layer uses it.

#include <string>
#include <string_view>

namespace prefixed_replace {

/// UTF-16 to UTF-8. An unpaired surrogate becomes the three bytes its code point would take
/// (ED A0 80 to ED BF BF), which no UTF-8 validator accepts: text that was not valid UTF-16 is
/// refused later as invalid text, never silently changed.
std::string utf16_to_utf8(std::u16string_view text);

/// Valid UTF-8 to UTF-16.
std::u16string utf8_to_utf16(std::string_view text);

/// Decodes UTF-16 that arrives in pieces (console reads), where a surrogate pair may be split
/// between two pieces.
class Utf16StreamDecoder {
 public:
  /// Appends the UTF-8 of `units` to `out`; a high surrogate at the end waits for the next piece.
  void decode(std::u16string_view units, std::string& out);
  /// Ends the stream: a high surrogate still waiting is unpaired.
  void finish(std::string& out);

 private:
  char16_t pending_ = 0;
};

}  // namespace prefixed_replace
