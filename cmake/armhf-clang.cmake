# Cross-compiling for 32-bit ARM (hard float) with clang, the compiler of the
# handsets' toolchain; tests run under qemu-arm. The sysroot, the emulator and
# the flags are those of armhf.cmake. clang finds the Debian cross sysroot
# (/usr/arm-linux-gnueabihf, headers and libraries of the cross g++) through
# the target triple; naming it with --sysroot instead breaks the link, whose
# libc.so script holds absolute paths.
include(${CMAKE_CURRENT_LIST_DIR}/armhf.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
