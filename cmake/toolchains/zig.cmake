# Cross build with zig's C/C++ toolchain (the pinned ziglang from PyPI,
# requirements-wheels.txt), the toolchain the wheels ship: zig targets an old
# glibc from any host and brings its own libc++. Used for the wheels' static
# dependencies, the wheels and the test-only Python 3.13 modules; the callers
# pass these (zig_defines in scripts/zig-env.sh):
#   OXLET_ZIG        the zig executable
#   OXLET_ZIG_ARCH   the target as `uname -m` names it (scripts/arch.sh)
#   OXLET_ZIG_TARGET zig's -target for it, with glibc 2.17
#   OXLET_ZIG_CPU    zig's -mcpu for it, or empty for zig's baseline
#   OXLET_ZIG_DEPS   the prefix where fmt, spdlog and yaml-cpp built with this
#                    toolchain are installed (found there, never the host's)
# zig reads its caches from ZIG_GLOBAL_CACHE_DIR and ZIG_LOCAL_CACHE_DIR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${OXLET_ZIG_ARCH})
# The checks CMake compiles read this file again and need the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OXLET_ZIG OXLET_ZIG_ARCH OXLET_ZIG_TARGET OXLET_ZIG_CPU
  OXLET_ZIG_DEPS)
# manylinux_2_17: no glibc symbol newer than 2.17.
set(_oxlet_zig_target -target ${OXLET_ZIG_TARGET})
if(OXLET_ZIG_CPU)
  list(APPEND _oxlet_zig_target -mcpu=${OXLET_ZIG_CPU})
endif()
set(CMAKE_C_COMPILER "${OXLET_ZIG}" cc ${_oxlet_zig_target})
set(CMAKE_CXX_COMPILER "${OXLET_ZIG}" c++ ${_oxlet_zig_target})
# zig's archiver is a subcommand, and CMAKE_AR names one program.
set(CMAKE_AR "${OXLET_ZIG}")
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_AR> ranlib <TARGET>")
endforeach()
# g++ in ISO C++ mode never fuses a*b+c into one rounding; clang does where the
# target has FMA (arm64): off, so both toolchains compute the same numbers.
# A 32-bit glibc's off_t is 32 bits unless _FILE_OFFSET_BITS=64: log and
# journal sizes and offsets past 2 GiB need 64 (a 64-bit target has it anyway);
# scripts/check-wheel.py fails a 32-bit module that calls a 32-bit-offset
# function.
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off -D_FILE_OFFSET_BITS=64")
set(CMAKE_FIND_ROOT_PATH "${OXLET_ZIG_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# With whole-program optimisation (pybind11's -flto for a release module),
# zig's 32-bit ARM code loses its exception handling: no catch matches and
# every C++ exception terminates or escapes pybind11's translators. Off there,
# which pybind11 takes as the project's own choice.
if(OXLET_ZIG_ARCH STREQUAL "armv7l")
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
endif()
