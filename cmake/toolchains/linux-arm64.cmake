# Cross build for 64-bit ARM Linux (Debian arm64) with Debian's cross gcc;
# test programs run under qemu user-mode emulation.
set(OXLET_CROSS_PROCESSOR aarch64)
set(OXLET_CROSS_TRIPLET aarch64-linux-gnu)
set(OXLET_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
