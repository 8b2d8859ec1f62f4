#!/usr/bin/env bash
# fmt, spdlog, yaml-cpp and libyaml for the wheels, built static with zig's toolchain
# (cmake/toolchains/zig.cmake), which brings its own libc++, so the wheels
# cannot link the machine's g++-built libraries. Built from the Debian source
# packages of the -dev packages the development build uses, at exactly their
# versions (Debian's patches and options), fetched through a private apt
# configuration (scripts/private-apt.sh) into build/wheels/src.
#   build-wheel-deps.sh [ARCH...]        (default: every target of scripts/arch.sh)
# Leaves build/wheels/<arch>/deps: the installed libraries, headers and CMake
# packages that build-wheels.sh and build-py313.sh build against (the
# toolchain's OXLET_ZIG_DEPS). Each is built once; delete deps to build again.
source "$(dirname "$0")/preamble.sh"
source "$root/scripts/zig-env.sh"
arches=("$@")
[ $# -eq 0 ] && arches=("${all_arches[@]}")
for arch in "${arches[@]}"; do arch_info "$arch"; done

# Debian's source packages, at the versions of the installed -dev packages.
src=$wheels/src
if [ ! -f "$src/.unpacked" ]; then
  rm -rf "$src" && mkdir -p "$src"
  wanted=()
  for dev in libfmt-dev libspdlog-dev libyaml-cpp-dev libyaml-dev; do
    wanted+=("$(dpkg-query -W -f '${source:Package}=${source:Version}' "$dev:$(dpkg --print-architecture)")")
  done
  echo "== Debian sources: ${wanted[*]}"
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  (cd "$src" && "$root/scripts/private-apt.sh" "$suite-src" "$suite" deb-src amd64 \
     source -qq --download-only "${wanted[@]}" >/dev/null)
  for dsc in "$src"/*.dsc; do (cd "$src" && dpkg-source -q -x "$dsc" >/dev/null 2>&1); done
  touch "$src/.unpacked"
fi
srcdir() { find "$src" -maxdepth 1 -type d -name "$1-*" | head -n1; }

# One CMake project built and installed into build/wheels/<arch>/deps.
cmake_dep() {  # arch name source-dir cmake-args...
  local arch=$1 name=$2 source=$3; shift 3
  local dir=$wheels/$arch defines=()
  [ -f "$dir/deps/.$name" ] && return 0
  echo "== $arch: $name [${SECONDS}s]"
  while read -r define; do defines+=("$define"); done < <(zig_defines "$arch")
  rm -rf "$dir/dep-build/$name" && mkdir -p "$dir/dep-build"
  "$cmake" -S "$source" -B "$dir/dep-build/$name" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$ninja" "${defines[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$dir/deps" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 "$@" >"$dir/dep-build/$name.log" 2>&1 \
    || { cat "$dir/dep-build/$name.log"; exit 1; }
  if ! { "$cmake" --build "$dir/dep-build/$name" -j "$jobs" && "$cmake" --install "$dir/dep-build/$name"; } \
       >>"$dir/dep-build/$name.log" 2>&1; then
    tail -n 60 "$dir/dep-build/$name.log"; exit 1
  fi
  touch "$dir/deps/.$name"
}

for arch in "${arches[@]}"; do
  # The same options as Debian's packages, less the shared libraries.
  cmake_dep "$arch" fmt "$(srcdir fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_PEDANTIC=ON
  cmake_dep "$arch" spdlog "$(srcdir spdlog)" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF \
    -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF
  cmake_dep "$arch" yaml-cpp "$(srcdir yaml-cpp)" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
  cmake_dep "$arch" libyaml "$(srcdir libyaml)" -DBUILD_TESTING=OFF
done
echo "== wheel dependencies done [${SECONDS}s]"
