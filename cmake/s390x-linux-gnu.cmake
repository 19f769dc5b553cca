# IBM Z (64-bit, big-endian), run under qemu-s390x: byte order.
set(cross_triple s390x-linux-gnu)
set(cross_processor s390x)
set(cross_emulator qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
