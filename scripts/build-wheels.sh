#!/usr/bin/env bash
# Wheels that install on any Linux with glibc 2.17 or newer (manylinux_2_17),
# for x86-64 and arm64, built with zig's C/C++ toolchain (the pinned ziglang
# from PyPI) instead of the machine's g++: zig targets an old glibc on any
# host. zig brings its own libc++, so fmt, spdlog and yaml-cpp are built with
# it too, from the Debian source packages of the -dev packages the development
# build uses, and linked statically. Everything lives in build/wheels; the
# repaired wheels go to dist/.
#   build-wheels.sh [x86_64] [aarch64]        (default: both)
# Also builds, with OXLET_WHEELS_TEST313=1, the modules for Debian 13's arm64
# Python 3.13 (build/wheels/aarch64/py313), for the emulated test run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=${PY:-$root/.venv/bin/python}
case $py in /*) ;; *) py=$root/$py ;; esac
tools=$(dirname "$py")
work=$root/build/wheels
glibc=2.17
arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(x86_64 aarch64)
jobs=${OXLET_WHEEL_JOBS:-2}
export ZIG_GLOBAL_CACHE_DIR=$work/zig-cache ZIG_LOCAL_CACHE_DIR=$work/zig-cache
mkdir -p "$work" dist

zig=$("$py" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
echo "== zig $("$zig" version), glibc $glibc [${SECONDS}s]"

# Debian's source packages, at the versions of the installed -dev packages.
src=$work/src
if [ ! -f "$src/.unpacked" ]; then
  rm -rf "$src" && mkdir -p "$src"
  wanted=()
  for dev in libfmt-dev libspdlog-dev libyaml-cpp-dev; do
    wanted+=("$(dpkg-query -W -f '${source:Package}=${source:Version}' "$dev:$(dpkg --print-architecture)")")
  done
  echo "== Debian sources: ${wanted[*]}"
  (cd "$src" && "$root/scripts/private-apt.sh" bookworm-src bookworm deb-src amd64 \
     source -qq --download-only "${wanted[@]}" >/dev/null)
  for dsc in "$src"/*.dsc; do (cd "$src" && dpkg-source -q -x "$dsc" >/dev/null 2>&1); done
  touch "$src/.unpacked"
fi
srcdir() { find "$src" -maxdepth 1 -type d -name "$1-*" | head -n1; }

# The toolchain for one target: compiler wrappers and a CMake toolchain file.
toolchain() {  # arch
  local dir=$work/$1 target=$1-linux-gnu.$glibc
  mkdir -p "$dir/bin"
  for tool in cc:cc c++:c++; do
    printf '#!/bin/sh\nexec "%s" %s -target %s "$@"\n' "$zig" "${tool#*:}" "$target" >"$dir/bin/${tool%%:*}"
  done
  for tool in ar ranlib; do printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" >"$dir/bin/$tool"; done
  chmod +x "$dir/bin"/*
  cat >"$dir/toolchain.cmake" <<TC
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $1)
set(CMAKE_C_COMPILER "$dir/bin/cc")
set(CMAKE_CXX_COMPILER "$dir/bin/c++")
set(CMAKE_AR "$dir/bin/ar")
set(CMAKE_RANLIB "$dir/bin/ranlib")
# g++ in ISO C++ mode never fuses a*b+c into one rounding; clang does where the
# target has FMA (arm64): off, so both toolchains compute the same numbers.
set(CMAKE_C_FLAGS_INIT -ffp-contract=off)
set(CMAKE_CXX_FLAGS_INIT -ffp-contract=off)
# The dependencies built here, never the host's shared ones.
set(CMAKE_FIND_ROOT_PATH "$dir/deps")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
TC
}

cmake_dep() {  # arch name source-dir cmake-args...
  local arch=$1 name=$2 source=$3; shift 3
  local dir=$work/$arch
  [ -f "$dir/deps/.$name" ] && return 0
  echo "== $arch: $name [${SECONDS}s]"
  rm -rf "$dir/dep-build/$name" && mkdir -p "$dir/dep-build"
  "$tools/cmake" -S "$source" -B "$dir/dep-build/$name" -G Ninja -DCMAKE_MAKE_PROGRAM="$tools/ninja" \
    -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$dir/deps" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$dir/deps" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 "$@" >"$dir/dep-build/$name.log" 2>&1 \
    || { cat "$dir/dep-build/$name.log"; exit 1; }
  nice "$tools/cmake" --build "$dir/dep-build/$name" -j "$jobs" >>"$dir/dep-build/$name.log" 2>&1 \
    && "$tools/cmake" --install "$dir/dep-build/$name" >>"$dir/dep-build/$name.log" 2>&1 \
    || { tail -n 60 "$dir/dep-build/$name.log"; exit 1; }
  touch "$dir/deps/.$name"
}

dependencies() {  # arch
  toolchain "$1"
  # The same options as Debian's packages, less the shared libraries.
  cmake_dep "$1" fmt "$(srcdir fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_PEDANTIC=ON
  cmake_dep "$1" spdlog "$(srcdir spdlog)" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF \
    -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF
  cmake_dep "$1" yaml-cpp "$(srcdir yaml-cpp)" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
}

# The project's own CMake options for a zig build against the dependencies above.
project_defines() {  # arch python-version
  local dir=$work/$1 abi=${2/./}
  echo "-DCMAKE_TOOLCHAIN_FILE=$dir/toolchain.cmake"
  echo "-DCMAKE_PREFIX_PATH=$dir/deps;/usr"
  # pybind11 names the module files after the interpreter it runs with, not the target.
  echo "-DPYTHON_MODULE_EXTENSION=.cpython-$abi-$1-linux-gnu.so"
  echo "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
  echo "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
}

for arch in "${arches[@]}"; do
  dependencies "$arch"
  dir=$work/$arch
  echo "== $arch: wheel [${SECONDS}s]"
  rm -rf "$dir/raw" "$dir/repaired"
  args=()
  while read -r define; do args+=(-C "cmake.define.${define#-D}"); done < <(project_defines "$arch" 3.12)
  # The platform tag of the raw wheel (auditwheel then gives the manylinux one).
  _PYTHON_HOST_PLATFORM=linux-$arch nice "$py" -m pip wheel --no-build-isolation --no-deps -q \
    -w "$dir/raw" -C build-dir="$dir/cmake" "${args[@]}" .
  # auto: auditwheel offers named tags for the host's architecture only; the
  # gates below then require exactly manylinux_2_17.
  PATH="$tools:$PATH" "$tools/auditwheel" repair --plat auto -w "$dir/repaired" "$dir/raw"/*.whl >/dev/null
  wheel=$(ls "$dir/repaired"/*.whl)
  "$py" "$root/scripts/check-wheel.py" "$wheel" "$arch"
  rm -f dist/*"_$arch.whl"
  cp "$wheel" dist/
done

if [ "${OXLET_WHEELS_TEST313:-0}" = 1 ]; then
  dir=$work/aarch64
  pyroot=$("$root/scripts/python-arm64.sh" --root)
  echo "== aarch64: modules for Python 3.13 [${SECONDS}s]"
  # Debian's Python.h includes <aarch64-linux-gnu/python3.13/pyconfig.h>: that
  # directory alone, not the target's /usr/include with its newer glibc headers.
  mkdir -p "$dir/py313-include/aarch64-linux-gnu"
  ln -sfn "$pyroot/usr/include/aarch64-linux-gnu/python3.13" "$dir/py313-include/aarch64-linux-gnu/python3.13"
  defines=()
  while read -r define; do defines+=("$define"); done < <(project_defines aarch64 3.13)
  "$tools/cmake" -S . -B "$dir/py313" -G Ninja -DCMAKE_MAKE_PROGRAM="$tools/ninja" -DCMAKE_BUILD_TYPE=Release \
    "${defines[@]}" -DOXLET_PYTHON_VERSION=3.13 -DPython_INCLUDE_DIR="$pyroot/usr/include/python3.13" \
    -DCMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES="$dir/py313-include" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" -DPYBIND11_USE_CROSSCOMPILING=ON -DPYTHON_IS_DEBUG=OFF \
    -DPYTHON_MODULE_DEBUG_POSTFIX= >"$dir/py313.log" 2>&1 || { cat "$dir/py313.log"; exit 1; }
  nice "$tools/cmake" --build "$dir/py313" -j "$jobs" --target foundation trimvault >>"$dir/py313.log" 2>&1 \
    || { tail -n 60 "$dir/py313.log"; exit 1; }
  "$py" "$root/scripts/check-wheel.py" --modules "$dir/py313" aarch64 3.13
fi
echo "== wheels done [${SECONDS}s]"
