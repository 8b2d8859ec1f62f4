#!/usr/bin/env bash
# Wheels that install on any Linux with glibc 2.17 or newer (manylinux_2_17),
# for x86-64, arm64 and 32-bit ARM (armv7l), built with zig's toolchain
# (cmake/toolchains/zig.cmake) against the static dependencies of
# build-wheel-deps.sh, which must have run for the same architectures
# (build/wheels/<arch>/deps), and the machine's CPython 3.12 headers with the
# target's pyconfig.h (scripts/target_pyconfig.py, into
# build/wheels/<arch>/py312-include), and checked by the gates of
# scripts/check-wheel.py, which fail the script.
#   build-wheels.sh [ARCH...]        (default: every target of scripts/arch.sh)
# Leaves the wheel of each architecture in dist/ (replacing the one before);
# its build tree is build/wheels/<arch>/cmake.
source "$(dirname "$0")/preamble.sh"
source "$root/scripts/zig-env.sh"
arches=("$@")
[ $# -eq 0 ] && arches=("${all_arches[@]}")
for arch in "${arches[@]}"; do arch_info "$arch"; done
mkdir -p dist
echo "== zig $("$zig" version) [${SECONDS}s]"

for arch in "${arches[@]}"; do
  dir=$wheels/$arch
  [ -f "$dir/deps/.libyaml" ] || { echo "error: no dependencies for $arch; run scripts/build-wheel-deps.sh $arch" >&2; exit 1; }
  echo "== $arch: wheel [${SECONDS}s]"
  rm -rf "$dir/raw" "$dir/repaired"
  arch_info "$arch"
  cc=("$zig" cc -target "$arch_zig")
  [ -z "$arch_zig_cpu" ] || cc+=("-mcpu=$arch_zig_cpu")
  "$py" "$root/scripts/target_pyconfig.py" "$dir/py312-include" "$arch" "${cc[@]}"
  args=(-C "cmake.define.Python_INCLUDE_DIR=$dir/py312-include")
  while read -r define; do args+=(-C "cmake.define.${define#-D}"); done < <(project_defines "$arch" 3.12)
  # The platform tag of the raw wheel (auditwheel then gives the manylinux one).
  _PYTHON_HOST_PLATFORM=linux-$arch "$py" -m pip wheel --no-build-isolation --no-deps -q \
    -w "$dir/raw" -C build-dir="$dir/cmake" "${args[@]}" .
  # auto: auditwheel offers named tags for the host's architecture only; the
  # gates below then require exactly manylinux_2_17.
  PATH="$venv:$PATH" "$auditwheel" repair --plat auto -w "$dir/repaired" "$dir/raw"/*.whl >/dev/null
  wheel=$(ls "$dir/repaired"/*.whl)
  "$py" "$root/scripts/check-wheel.py" "$wheel" "$arch" "$dir/cmake" "$dir/deps/lib"
  rm -f dist/*"_$arch.whl"
  cp "$wheel" dist/
done
echo "== wheels done [${SECONDS}s]"
