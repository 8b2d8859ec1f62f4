# Cross build with zig's C/C++ toolchain (the pinned ziglang from PyPI,
# requirements-wheels.txt), the toolchain the wheels ship: zig targets an old
# glibc from any host and brings its own libc++. Used for the wheels' static
# dependencies, the wheels and the test-only Python 3.13 modules; the callers
# pass these (zig_defines in scripts/zig-env.sh):
#   OXLET_ZIG        the zig executable
#   OXLET_ZIG_ARCH   the target: x86_64 or aarch64
#   OXLET_ZIG_DEPS   the prefix where fmt, spdlog and yaml-cpp built with this
#                    toolchain are installed (found there, never the host's)
# zig reads its caches from ZIG_GLOBAL_CACHE_DIR and ZIG_LOCAL_CACHE_DIR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${OXLET_ZIG_ARCH})
# The checks CMake compiles read this file again and need the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OXLET_ZIG OXLET_ZIG_ARCH OXLET_ZIG_DEPS)
# manylinux_2_17: no glibc symbol newer than 2.17.
set(CMAKE_C_COMPILER "${OXLET_ZIG}" cc -target ${OXLET_ZIG_ARCH}-linux-gnu.2.17)
set(CMAKE_CXX_COMPILER "${OXLET_ZIG}" c++ -target ${OXLET_ZIG_ARCH}-linux-gnu.2.17)
# zig's archiver is a subcommand, and CMAKE_AR names one program.
set(CMAKE_AR "${OXLET_ZIG}")
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_AR> ranlib <TARGET>")
endforeach()
# g++ in ISO C++ mode never fuses a*b+c into one rounding; clang does where the
# target has FMA (arm64): off, so both toolchains compute the same numbers.
set(CMAKE_C_FLAGS_INIT -ffp-contract=off)
set(CMAKE_CXX_FLAGS_INIT -ffp-contract=off)
set(CMAKE_FIND_ROOT_PATH "${OXLET_ZIG_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
