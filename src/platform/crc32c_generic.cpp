// Processors without a CRC-32C instruction this program uses: the table walk does it all.

#include "platform/crc32c_kernel.hpp"

namespace prefixed_replace {

bool crc32c_instruction_available() { return false; }

std::uint32_t crc32c_by_instruction(std::uint32_t state, ByteView) { return state; }

}  // namespace prefixed_replace
