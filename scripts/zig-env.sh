# Sourced after preamble.sh by the scripts that build with zig
# (build-wheel-deps.sh, build-wheels.sh, build-py313.sh). Sets:
#   wheels  build/wheels: everything the zig builds make lives there; per
#           target <arch>/deps holds the dependencies build-wheel-deps.sh
#           installs, which the other two build against
#   zig     the zig executable of .venv's ziglang (requirements-wheels.txt)
#   jobs    parallel compile jobs: $OXLET_WHEEL_JOBS, default 2
# exports zig's cache directories (build/wheels/zig-cache, zig's libc++
# included), and defines zig_defines and project_defines. Sources
# scripts/arch.sh, which names the targets.
# shellcheck shell=bash disable=SC2034,SC2154  # root and py come from preamble.sh; the rest is for the scripts
# shellcheck source=scripts/arch.sh
source "$root/scripts/arch.sh"
wheels=$root/build/wheels
zig=$("$py" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
jobs=${OXLET_WHEEL_JOBS:-2}
export ZIG_GLOBAL_CACHE_DIR=$wheels/zig-cache ZIG_LOCAL_CACHE_DIR=$wheels/zig-cache
mkdir -p "$wheels"

# The CMake definitions of a build for <arch> with cmake/toolchains/zig.cmake
# against the dependencies in build/wheels/<arch>/deps, one a line.
zig_defines() {  # arch
  arch_info "$1" || exit
  echo "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/zig.cmake"
  echo "-DOXLET_ZIG=$zig"
  echo "-DOXLET_ZIG_ARCH=$1"
  echo "-DOXLET_ZIG_TARGET=$arch_zig"
  echo "-DOXLET_ZIG_CPU=$arch_zig_cpu"
  echo "-DOXLET_ZIG_DEPS=$wheels/$1/deps"
  echo "-DCMAKE_PREFIX_PATH=$wheels/$1/deps"
}

# Those of the project's own build for <arch> and a Python version (3.12).
project_defines() {  # arch python-version
  zig_defines "$1" | grep -v '^-DCMAKE_PREFIX_PATH='
  # Eigen, headers only, comes from the machine's /usr.
  echo "-DCMAKE_PREFIX_PATH=$wheels/$1/deps;/usr"
  # pybind11 names the module files after the interpreter it runs with, not
  # the target's, whose suffix carries its multiarch triplet.
  echo "-DPYTHON_MODULE_EXTENSION=.cpython-${2/./}-$arch_triplet.so"
  # The test and benchmark libraries made unfindable: the build fails if a
  # module build ever needs them.
  echo "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
  echo "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
}
