/*
 * Turns a journal's nonce into its file name, two lowercase digits a byte, so 0x0A gives "0a", not
 * "a".
 */
#include "platform/state_folder.hpp"

namespace prefixed_replace {

std::string journal_file_name(const JournalNonce& nonce) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string name;
  for (const std::uint8_t byte : nonce) {
    name += digits[byte >> 4];
    name += digits[byte & 0xF];
  }
  return name + ".journal";
}

}  // namespace prefixed_replace
