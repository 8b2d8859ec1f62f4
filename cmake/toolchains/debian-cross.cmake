# Cross build with Debian's cross gcc (crossbuild-essential-<arch>), the
# compiler a user building on the board has, included by linux-arm64.cmake
# and linux-armhf.cmake after they set OXLET_CROSS_PROCESSOR,
# OXLET_CROSS_TRIPLET and OXLET_CROSS_QEMU. The target's libraries lie
# unpacked in OXLET_TARGET_ROOT as on a Debian board (scripts/test-cross.sh
# puts them in build/cross/<arch>/root).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${OXLET_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${OXLET_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${OXLET_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OXLET_CROSS_TRIPLET}-g++)
set(OXLET_TARGET_ROOT "" CACHE PATH "the target's libraries, unpacked as on a Debian board")
# The checks CMake compiles read the toolchain file again and need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OXLET_TARGET_ROOT)
if(NOT IS_DIRECTORY "${OXLET_TARGET_ROOT}/usr/lib/${OXLET_CROSS_TRIPLET}")
  message(FATAL_ERROR "OXLET_TARGET_ROOT must name the target's unpacked libraries (see scripts/test-cross.sh)")
endif()
# The target root is qemu's / for test programs: its loader, libc and every
# library the tests link, all of one build. Not /usr/<triplet>: the cross
# toolchain's own glibc there is an older build, and its loader with the
# target's libc hangs or crashes the first program that starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR ${OXLET_CROSS_QEMU} -L "${OXLET_TARGET_ROOT}")
# Packages and libraries come from the target root, searched under
# lib/<triplet> (CMAKE_LIBRARY_ARCHITECTURE), never the host's x86-64 ones;
# programs come from the host.
list(APPEND CMAKE_PREFIX_PATH "${OXLET_TARGET_ROOT}/usr")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
