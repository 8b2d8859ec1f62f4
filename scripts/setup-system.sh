#!/usr/bin/env bash
# Installs the Debian packages the native build needs, if any are missing.
# With --fuzz, also what the fuzz target needs; with --lint, the C++ formatter.
set -eu
# fuse3: the power-cut file system of the Python tests (tests/python/powercut.py),
# whose binding (mfusepy) finds libfuse3.so.3, which comes with it, and mounts with fusermount3.
# strace: bench/bench_durability.py times the log writer's own syncs with it.
packages=(build-essential libspdlog-dev libfmt-dev libyaml-cpp-dev libyaml-dev libeigen3-dev
          libgtest-dev libbenchmark-dev fuse3 strace)
# The fuzz target (make fuzz) also needs clang for libFuzzer; make test does not.
[ "${1:-}" = "--fuzz" ] && packages+=(clang)
# make lint checks the C++ layout with clang-format.
[ "${1:-}" = "--lint" ] && packages+=(clang-format)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "error: missing Debian packages: ${missing[*]}" >&2
  echo "       run as root, or: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
