# Cross build for 64-bit ARM Linux (Debian arm64) with Debian's cross
# toolchain (crossbuild-essential-arm64) and the :arm64 multiarch libraries.
# Test programs run under qemu user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The target's library root for qemu -L is /: the :arm64 multiarch packages put
# the dynamic loader, libc and every library the tests link there, all of one
# build, as on a Debian board. Not /usr/aarch64-linux-gnu: the cross toolchain's
# own glibc there is an older build, and its loader with the multiarch libc
# hangs or crashes the first program that starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
# CMAKE_LIBRARY_ARCHITECTURE makes CMake look for libraries and package
# configurations under lib/aarch64-linux-gnu, never the host's x86-64 ones;
# programs come from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
