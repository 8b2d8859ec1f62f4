#!/usr/bin/env bash
# Cross-builds the native libraries and the whole native test suite for the
# ARM boards robots run on (aarch64 and armv7l, or the targets given as
# arguments; names in scripts/arch.sh) with Debian's cross gcc, the
# toolchain a user building on the board has, against the target's Debian libraries, and runs the tests under
# qemu user-mode emulation through ctest (build/cross/<arch>/build).
# Builds no Python module (nor benchmarks); CMake and Ninja are .venv's
# (scripts/preamble.sh).
source "$(dirname "$0")/preamble.sh"
# shellcheck source=scripts/arch.sh
source "$root/scripts/arch.sh"
jobs=${OXLET_CROSS_JOBS:-2}
# Emulation makes tests several times slower; a hang still fails, after this.
test_timeout=${OXLET_CROSS_TEST_TIMEOUT:-600}
arches=("$@")
[ $# -eq 0 ] && arches=("${emulated_arches[@]}")
for arch in "${arches[@]}"; do arch_info "$arch"; done

# The machine's own Debian packages: the cross toolchains and qemu (for the
# machine's architecture, from its own package sources). The target's own
# packages are the list below.
packages=(libeigen3-dev qemu-user-static)
for arch in "${arches[@]}"; do arch_info "$arch"; packages+=("crossbuild-essential-$arch_debian"); done
"$root/scripts/debian-packages.sh" "${packages[@]}"

# The target's libraries: the -dev packages and everything they need at run
# time (the loader and libc included), for the target architecture, fetched
# through a private apt configuration (scripts/private-apt.sh) and unpacked
# into build/cross/<arch>/root, as they lie on a Debian board. The toolchain
# file finds them there (OXLET_TARGET_ROOT) and qemu runs the tests with that
# root as their /; the machine's dpkg architectures and packages stay as they
# are.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
target_packages=(libc6 libstdc++6 libspdlog-dev libfmt-dev libyaml-cpp-dev libyaml-dev libgtest-dev)
for arch in "${arches[@]}"; do
  arch_info "$arch"
  target=$root/build/cross/$arch/root
  [ "$(cat "$target/.unpacked" 2>/dev/null)" = "${target_packages[*]}" ] && continue
  echo "== $arch: target libraries into $target [${SECONDS}s]"
  apt_name=$suite-$arch_debian
  rm -rf "$target" "$root/build/apt/$apt_name/archives" && mkdir -p "$target"
  "$root/scripts/private-apt.sh" "$apt_name" "$suite" deb "$arch_debian" \
    install -qq -y --download-only --no-install-recommends "${target_packages[@]}" >/dev/null
  for deb in "$root/build/apt/$apt_name/archives"/*.deb; do dpkg-deb -x "$deb" "$target"; done
  echo "${target_packages[*]}" >"$target/.unpacked"
done

fail=0
summary=()
for arch in "${arches[@]}"; do
  arch_info "$arch"
  dir=build/cross/$arch
  echo "== $arch ($arch_triplet): configure and build ($dir) [${SECONDS}s]"
  "$cmake" -S . -B "$dir/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/linux-$arch_debian.cmake" \
    -DOXLET_TARGET_ROOT="$root/$dir/root" \
    -DCMAKE_BUILD_TYPE=Release \
    -DOXLET_BUILD_MODULES=OFF -DOXLET_BUILD_TESTS=ON -DOXLET_BUILD_BENCH=OFF >/dev/null
  if ! "$cmake" --build "$dir/build" -j "$jobs"; then
    fail=1; summary+=("$arch: build FAILED"); continue
  fi
  # A 32-bit build must use 64-bit file offsets everywhere (the toolchain
  # file sets _FILE_OFFSET_BITS=64); the gate of scripts/check-wheel.py.
  if [ "$arch" = armv7l ] && ! "$py" "$root/scripts/check-wheel.py" --objects "$dir/build/modules"; then
    fail=1; summary+=("$arch: 32-bit file offsets FAILED"); continue
  fi
  echo "== $arch: native tests under qemu [${SECONDS}s]"
  log=$dir/ctest.log
  if "$ctest" --test-dir "$dir/build" --output-on-failure -j "$jobs" \
       --timeout "$test_timeout" 2>&1 | tee "$log"; then
    summary+=("$arch: $(grep -E 'tests passed' "$log" | tail -n1)")
  else
    fail=1; summary+=("$arch: $(grep -E 'tests passed|tests failed' "$log" | tail -n1) FAILED")
  fi
done

echo "== test-cross summary [${SECONDS}s]"
printf '   %s\n' "${summary[@]}"
if [ "$fail" -ne 0 ]; then
  echo "test-cross: FAILED" >&2
  exit 1
fi
echo "test-cross: passed for ${arches[*]}"
