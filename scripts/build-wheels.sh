#!/usr/bin/env bash
# Wheels that install on any Linux with glibc 2.17 or newer (manylinux_2_17),
# for x86-64 and arm64, built with zig's toolchain (cmake/toolchains/zig.cmake)
# against the static dependencies of build-wheel-deps.sh, which must have run
# for the same architectures (build/wheels/<arch>/deps), and checked by the
# gates of scripts/check-wheel.py, which fail the script.
#   build-wheels.sh [x86_64] [aarch64]        (default: both)
# Leaves the wheel of each architecture in dist/ (replacing the one before);
# its build tree is build/wheels/<arch>/cmake.
source "$(dirname "$0")/preamble.sh"
source "$root/scripts/zig-env.sh"
arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(x86_64 aarch64)
mkdir -p dist
echo "== zig $("$zig" version) [${SECONDS}s]"

for arch in "${arches[@]}"; do
  dir=$wheels/$arch
  [ -f "$dir/deps/.libyaml" ] || { echo "error: no dependencies for $arch; run scripts/build-wheel-deps.sh $arch" >&2; exit 1; }
  echo "== $arch: wheel [${SECONDS}s]"
  rm -rf "$dir/raw" "$dir/repaired"
  args=()
  while read -r define; do args+=(-C "cmake.define.${define#-D}"); done < <(project_defines "$arch" 3.12)
  # The platform tag of the raw wheel (auditwheel then gives the manylinux one).
  _PYTHON_HOST_PLATFORM=linux-$arch "$py" -m pip wheel --no-build-isolation --no-deps -q \
    -w "$dir/raw" -C build-dir="$dir/cmake" "${args[@]}" .
  # auto: auditwheel offers named tags for the host's architecture only; the
  # gates below then require exactly manylinux_2_17.
  PATH="$tools:$PATH" "$tools/auditwheel" repair --plat auto -w "$dir/repaired" "$dir/raw"/*.whl >/dev/null
  wheel=$(ls "$dir/repaired"/*.whl)
  "$py" "$root/scripts/check-wheel.py" "$wheel" "$arch"
  rm -f dist/*"_$arch.whl"
  cp "$wheel" dist/
done
echo "== wheels done [${SECONDS}s]"
