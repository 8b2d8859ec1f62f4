# Cross build for 32-bit ARM Linux with hardware floating point (Debian
# armhf) with Debian's cross gcc; test programs run under qemu user-mode
# emulation.
set(OXLET_CROSS_PROCESSOR armv7l)
set(OXLET_CROSS_TRIPLET arm-linux-gnueabihf)
set(OXLET_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# A 32-bit glibc's off_t is 32 bits unless _FILE_OFFSET_BITS=64: log and
# journal sizes and offsets past 2 GiB need 64.
set(CMAKE_C_FLAGS_INIT -D_FILE_OFFSET_BITS=64)
set(CMAKE_CXX_FLAGS_INIT -D_FILE_OFFSET_BITS=64)
