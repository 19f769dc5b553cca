# 64-bit ARM (little-endian), run under qemu-aarch64: the NEON kernel.
set(cross_triple aarch64-linux-gnu)
set(cross_processor aarch64)
set(cross_emulator qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
