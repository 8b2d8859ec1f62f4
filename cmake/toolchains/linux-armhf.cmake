# Cross build for 32-bit ARM Linux with hardware floating point (Debian armhf)
# with Debian's cross toolchain (crossbuild-essential-armhf) and the :armhf
# multiarch libraries. Test programs run under qemu user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The target's library root for qemu -L is /: the :armhf multiarch packages put
# the dynamic loader, libc and every library the tests link there, all of one
# build, as on a Debian board. Not /usr/arm-linux-gnueabihf: the cross toolchain's
# own glibc there is an older build, and its loader with the multiarch libc
# hangs or crashes the first program that starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /)
# CMAKE_LIBRARY_ARCHITECTURE makes CMake look for libraries and package
# configurations under lib/arm-linux-gnueabihf, never the host's x86-64 ones;
# programs come from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
