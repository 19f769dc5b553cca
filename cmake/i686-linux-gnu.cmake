# 32-bit x86, run under qemu-i386: a 32-bit size_t and pointers, large-file off_t.
set(cross_triple i686-linux-gnu)
set(cross_processor i686)
set(cross_emulator qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
