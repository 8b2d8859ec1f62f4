# Cross build for 32-bit ARM Linux with hardware floating point (Debian
# armhf) with Debian's cross gcc; test programs run under qemu user-mode
# emulation.
set(OXLET_CROSS_PROCESSOR armv7l)
set(OXLET_CROSS_TRIPLET arm-linux-gnueabihf)
set(OXLET_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
