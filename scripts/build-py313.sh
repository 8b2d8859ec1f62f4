#!/usr/bin/env bash
# The two modules for Debian 13's Python 3.13 on an emulated target (aarch64
# or armv7l), for the emulated test run only (no wheel is made of them): the
# same sources and toolchain as that target's wheel (cmake/toolchains/zig.cmake),
# against its dependencies of build-wheel-deps.sh (build/wheels/<arch>/deps,
# which must be there) and the interpreter's headers from
# scripts/python-debian.sh.
#   build-py313.sh ARCH
# Leaves the build tree build/wheels/<arch>/py313 with both modules built and
# checked by scripts/check-wheel.py's gates; test-wheels.sh installs them
# from there.
source "$(dirname "$0")/preamble.sh"
source "$root/scripts/zig-env.sh"
arch=${1:?usage: build-py313.sh ARCH}
arch_info "$arch"
dir=$wheels/$arch
[ -f "$dir/deps/.libyaml" ] || { echo "error: no dependencies for $arch; run scripts/build-wheel-deps.sh $arch" >&2; exit 1; }
pyroot=$("$root/scripts/python-debian.sh" "$arch" --root)
echo "== $arch: modules for Python 3.13 [${SECONDS}s]"
# Debian's Python.h includes <$arch_triplet/python3.13/pyconfig.h>: that
# directory alone, not the target's /usr/include with its newer glibc headers.
mkdir -p "$dir/py313-include/$arch_triplet"
ln -sfn "$pyroot/usr/include/$arch_triplet/python3.13" "$dir/py313-include/$arch_triplet/python3.13"
defines=()
while read -r define; do defines+=("$define"); done < <(project_defines "$arch" 3.13)
# No interpreter of the target runs at build time, so CMake is told what it would ask
# one: the version the root CMakeLists.txt looks for (OXLET_PYTHON_VERSION),
# its headers (Python_INCLUDE_DIR, and pyconfig.h's directory above on the
# standard include path), pybind11's CMake package from .venv (pybind11_DIR);
# PYBIND11_USE_CROSSCOMPILING makes pybind11 and CMakeLists.txt take those
# instead of running the interpreter, which would also tell pybind11 whether
# it is a debug build (PYTHON_IS_DEBUG) and the suffix of its debug modules
# (PYTHON_MODULE_DEBUG_POSTFIX): a release build, no suffix.
"$cmake" -S . -B "$dir/py313" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DCMAKE_BUILD_TYPE=Release \
  "${defines[@]}" -DOXLET_PYTHON_VERSION=3.13 -DPython_INCLUDE_DIR="$pyroot/usr/include/python3.13" \
  -DCMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES="$dir/py313-include" \
  -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" -DPYBIND11_USE_CROSSCOMPILING=ON -DPYTHON_IS_DEBUG=OFF \
  -DPYTHON_MODULE_DEBUG_POSTFIX= >"$dir/py313.log" 2>&1 || { cat "$dir/py313.log"; exit 1; }
"$cmake" --build "$dir/py313" -j "$jobs" --target foundation trimvault >>"$dir/py313.log" 2>&1 \
  || { tail -n 60 "$dir/py313.log"; exit 1; }
"$py" "$root/scripts/check-wheel.py" --modules "$dir/py313" "$arch" 3.13 "$dir/deps/lib"
echo "== $arch: Python 3.13 modules done [${SECONDS}s]"
