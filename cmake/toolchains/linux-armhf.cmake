# Cross build for 32-bit ARM Linux with hardware floating point (Debian
# armhf) with Debian's cross toolchain (crossbuild-essential-armhf), the gcc a
# user building on the board has. The target's libraries lie unpacked in
# OXLET_TARGET_ROOT as on a Debian board (scripts/test-cross.sh puts them in
# build/cross/armhf/root).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(OXLET_TARGET_ROOT "" CACHE PATH "the target's libraries, unpacked as on a Debian board")
# The checks CMake compiles read this file again and need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OXLET_TARGET_ROOT)
if(NOT IS_DIRECTORY "${OXLET_TARGET_ROOT}/usr/lib/arm-linux-gnueabihf")
  message(FATAL_ERROR "OXLET_TARGET_ROOT must name the target's unpacked libraries (see scripts/test-cross.sh)")
endif()
# The target root is qemu's / for test programs: its loader, libc and every
# library the tests link, all of one build. Not /usr/arm-linux-gnueabihf: the
# cross toolchain's own glibc there is an older build, and its loader with the
# target's libc hangs or crashes the first program that starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L "${OXLET_TARGET_ROOT}")
# Packages and libraries come from the target root, searched under
# lib/arm-linux-gnueabihf (CMAKE_LIBRARY_ARCHITECTURE), never the host's
# x86-64 ones; programs come from the host.
list(APPEND CMAKE_PREFIX_PATH "${OXLET_TARGET_ROOT}/usr")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
