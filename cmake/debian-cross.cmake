# What the Linux cross builds share: Debian's cross compiler for `cross_triple`
# (g++-<triple>), its libraries under /usr/<triple>, and qemu-user to run what it builds.
# Executables are linked statically, so that the emulator needs no library look-ups of the
# target's (no -L, no binfmt set-up) and runs every test program the same way, also under
# sh, setpriv or a terminal, where an emulator option could not be passed along.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_emulator})
