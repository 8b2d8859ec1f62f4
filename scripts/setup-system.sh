#!/usr/bin/env bash
# Installs the Debian packages the native build needs, if any are missing
# (scripts/debian-packages.sh, which waits for the package lock).
# With --fuzz, also what the fuzz target needs; with --lint, what make lint
# runs. A new package is one more word in the list it belongs to.
set -eu
# fuse3: the power-cut file system of the Python tests (tests/python/powercut.py),
# whose binding (mfusepy) finds libfuse3.so.3, which comes with it, and mounts with fusermount3.
# strace: bench/bench_durability.py times the log writer's own syncs with it, and the
# journal's fault tests stall and kill the writer with its fault injection.
# util-linux: setpriv, unshare and prlimit of the journal's trust and fault tests.
packages=(build-essential libspdlog-dev libfmt-dev libyaml-cpp-dev libyaml-dev libeigen3-dev
          libgtest-dev libbenchmark-dev fuse3 strace util-linux)
# The fuzz target (make fuzz) also needs clang for libFuzzer; make test does not.
[ "${1:-}" = "--fuzz" ] && packages+=(clang)
# make lint checks the C++ layout with clang-format and the scripts with shellcheck.
[ "${1:-}" = "--lint" ] && packages+=(clang-format shellcheck)
exec "$(dirname "$0")/debian-packages.sh" "${packages[@]}"
