#!/usr/bin/env bash
# Cross-builds the native libraries and the whole native test suite for the
# ARM boards robots run on (arm64 and armhf, or the architectures given as
# arguments) with Debian's cross toolchains and multiarch libraries, and runs
# the tests under qemu user-mode emulation through ctest (build/cross/<arch>).
# Needs no Python: the extension modules and benchmarks are not built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${OXLET_CROSS_JOBS:-2}
# Emulation makes tests several times slower; a hang still fails, after this.
test_timeout=${OXLET_CROSS_TEST_TIMEOUT:-600}
arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(arm64 armhf)

triplet_of() {
  case $1 in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) echo "error: unknown architecture '$1' (arm64 or armhf)" >&2; exit 2 ;;
  esac
}
for arch in "${arches[@]}"; do triplet_of "$arch" >/dev/null; done

# Debian packages. libyaml-cpp-dev cannot be installed for a second
# architecture (it is not Multi-Arch: same, so apt would remove the host's),
# so only its runtime library is installed for the target; the development
# files are unpacked per architecture below. Both are taken at the versions
# of the host's libyaml-cpp-dev, whatever newer ones the package sources list.
packages=(cmake ninja-build libeigen3-dev qemu-user-static libyaml-cpp-dev)
for arch in "${arches[@]}"; do
  packages+=("crossbuild-essential-$arch" "libspdlog-dev:$arch" "libfmt-dev:$arch"
             "libgtest-dev:$arch")
done

missing_arches=()
for arch in "${arches[@]}"; do
  [ "$arch" = "$(dpkg --print-architecture)" ] && continue
  dpkg --print-foreign-architectures | grep -qx "$arch" || missing_arches+=("$arch")
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# arch -> the runtime package and version the host's libyaml-cpp-dev depends
# on, for arch, e.g. libyaml-cpp0.7:arm64=0.7.0+dfsg-8+b1
yaml_runtime() {
  local dep
  dep=$(dpkg-query -W -f='${Depends}' libyaml-cpp-dev 2>/dev/null | tr ',' '\n' |
        sed -n 's/^ *\(libyaml-cpp[^ ]*\) *(= *\([^)]*\)).*/\1:'"$1"'=\2/p' | head -n1)
  [ -n "$dep" ] && echo "$dep"
}
yaml_dev() {  # arch -> the host's libyaml-cpp-dev for arch, e.g. libyaml-cpp-dev:arm64=0.7.0+dfsg-8+b1
  echo "libyaml-cpp-dev:$1=$(dpkg-query -W -f='${Version}' libyaml-cpp-dev)"
}

if [ ${#missing_arches[@]} -ne 0 ] || [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: the cross build needs Debian packages that are not installed; run as root, or:" >&2
    for arch in "${missing_arches[@]}"; do echo "       sudo dpkg --add-architecture $arch" >&2; done
    echo "       sudo apt-get update" >&2
    echo "       sudo apt-get install -y ${missing[*]}" >&2
    for arch in "${arches[@]}"; do
      runtime=$(yaml_runtime "$arch") && echo "       sudo apt-get install -y $runtime" >&2
    done
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  for arch in "${missing_arches[@]}"; do
    echo "Adding Debian architecture $arch"
    dpkg --add-architecture "$arch"
  done
  echo "Installing Debian packages: ${missing[*]}"
  apt-get update -qq -o DPkg::Lock::Timeout=600
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi

# yaml-cpp for each target: the runtime library installed by apt (qemu loads
# it from the target's multiarch directory), the development files (headers,
# CMake package, the library to link) unpacked from the package archives into
# build/cross/<arch>/yaml-cpp, which the configure step puts on CMAKE_PREFIX_PATH.
for arch in "${arches[@]}"; do
  runtime=$(yaml_runtime "$arch") || { echo "error: no yaml-cpp runtime in the Depends of the host's libyaml-cpp-dev" >&2; exit 1; }
  dev=$(yaml_dev "$arch")
  if [ "$(dpkg-query -W -f='${Status} ${Version}' "${runtime%=*}" 2>/dev/null)" != "install ok installed ${runtime##*=}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "error: missing Debian package $runtime; run as root, or: sudo apt-get install -y $runtime" >&2
      exit 1
    fi
    echo "Installing Debian package: $runtime"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$runtime" >/dev/null
  fi
  overlay=$root/build/cross/$arch/yaml-cpp
  if [ "$(cat "$overlay/.unpacked" 2>/dev/null)" != "$dev $runtime" ]; then
    rm -rf "$overlay" && mkdir -p "$overlay/debs"
    (cd "$overlay/debs" && apt-get download -qq -o APT::Sandbox::User=root "$dev" "$runtime")
    for deb in "$overlay"/debs/*.deb; do dpkg-deb -x "$deb" "$overlay"; done
    echo "$dev $runtime" >"$overlay/.unpacked"
  fi
done

fail=0
summary=()
for arch in "${arches[@]}"; do
  dir=build/cross/$arch
  echo "== $arch ($(triplet_of "$arch")): configure and build ($dir) [${SECONDS}s]"
  cmake=/usr/bin/cmake
  "$cmake" -S . -B "$dir/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/linux-$arch.cmake" \
    -DCMAKE_PREFIX_PATH="$root/$dir/yaml-cpp/usr" \
    -DCMAKE_BUILD_TYPE=Release \
    -DOXLET_BUILD_MODULES=OFF -DOXLET_BUILD_TESTS=ON -DOXLET_BUILD_BENCH=OFF >/dev/null
  if ! "$cmake" --build "$dir/build" -j "$jobs"; then
    fail=1; summary+=("$arch: build FAILED"); continue
  fi
  echo "== $arch: native tests under qemu [${SECONDS}s]"
  log=$dir/ctest.log
  if /usr/bin/ctest --test-dir "$dir/build" --output-on-failure -j "$jobs" \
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
