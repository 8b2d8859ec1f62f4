#!/usr/bin/env bash
# Debian 13's Python 3.13 for an emulated target (aarch64 or armv7l; names in
# scripts/arch.sh), unpacked into build/wheels/<arch>/python/root from a
# private apt configuration (the machine's package sources stay as they are),
# and the Python tests' requirements (requirements-test.txt) for it in
# build/wheels/<arch>/python/site-packages: PyPI's wheels for the target, or,
# for a requirement PyPI has no such wheel of, Debian's package of it
# (debian_builds below; any other stops the script).
#   python-debian.sh ARCH --root   set up, print the root of the unpacked system
#   python-debian.sh ARCH --env    set up, print what scripts/qemu-python.sh
#                                  reads, one NAME=value a line
# scripts/qemu-python.sh is the interpreter: it runs this one under qemu.
source "$(dirname "$0")/preamble.sh"
# shellcheck source=scripts/arch.sh
source "$root/scripts/arch.sh"
arch=${1:?usage: python-debian.sh ARCH --root|--env}
arch_info "$arch"
[ -n "$arch_qemu" ] || { echo "error: $arch runs here without emulation" >&2; exit 2; }
dir=$root/build/wheels/$arch/python
sysroot=$dir/root site=$dir/site-packages
# Test requirements that PyPI has no wheel of for some target, and the Debian
# package that brings each for Debian 13's Python 3.13.
declare -A debian_builds=([numpy]=python3-numpy [pyyaml]=python3-yaml [matplotlib]=python3-matplotlib
  [mypy]=python3-mypy)

"$root/scripts/debian-packages.sh" qemu-user-static

# The requirements, one pip call each, as the target's wheels for 3.13;
# installed again whenever requirements-test.txt changes.
mkdir -p "$dir"
if ! cmp -s "$root/requirements-test.txt" "$site/.installed"; then
  echo "== $arch test requirements into $site" >&2
  rm -rf "$site" "$dir/debian-builds"
  platforms=()
  case $arch in
    aarch64) platforms=(manylinux_2_28_aarch64 manylinux_2_17_aarch64 manylinux2014_aarch64) ;;
    armv7l) platforms=(manylinux_2_31_armv7l manylinux_2_17_armv7l manylinux2014_armv7l) ;;
  esac
  debian=()
  while read -r requirement; do
    name=$(echo "$requirement" | sed 's/[=<>!~ ;[].*//' | tr '[:upper:]_' '[:lower:]-')
    if ! "$py" -m pip install -q --disable-pip-version-check --target "$site" --only-binary=:all: \
         --implementation cp --python-version 3.13 --abi cp313 "${platforms[@]/#/--platform=}" \
         --no-compile --upgrade "$requirement" >"$dir/pip.log" 2>&1; then
      package=${debian_builds[$name]:-}
      [ -n "$package" ] || { cat "$dir/pip.log" >&2; echo "error: no $arch wheel of $requirement for Python 3.13" >&2; exit 1; }
      debian+=("$package")
    fi
  done < <(grep -vE '^\s*(#|$)' "$root/requirements-test.txt")
  printf '%s\n' "${debian[@]}" >"$dir/debian-builds"
  cp "$root/requirements-test.txt" "$site/.installed"
fi

# The interpreter, its libraries, and the Debian builds of requirements.
read -ra debian < <(paste -sd' ' "$dir/debian-builds")
packages=(python3.13 libpython3.13-dev libstdc++6 "${debian[@]}")
if [ "$(cat "$sysroot/.unpacked" 2>/dev/null)" != "${packages[*]}" ]; then
  echo "== Debian 13 $arch_debian Python 3.13 into $sysroot: ${packages[*]}" >&2
  apt_name=trixie-$arch_debian
  rm -rf "$sysroot" "$root/build/apt/$apt_name/archives" && mkdir -p "$sysroot"
  "$root/scripts/private-apt.sh" "$apt_name" trixie deb "$arch_debian" \
    install -qq -y --download-only --no-install-recommends "${packages[@]}" >/dev/null
  for deb in "$root/build/apt/$apt_name/archives"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Debian 13 keeps /lib and /bin in /usr; the loader is asked for under /lib.
  for d in lib bin sbin; do [ -e "$sysroot/$d" ] || ln -s "usr/$d" "$sysroot/$d"; done
  # What the packages' scripts would do: the BLAS and LAPACK that numpy loads
  # are chosen by update-alternatives, which nothing runs here.
  libs=$sysroot/usr/lib/$arch_triplet
  for lib in libblas.so.3 liblapack.so.3; do
    found=$(find "$libs" -mindepth 2 -name "$lib" | sort | head -n1)
    [ -e "$libs/$lib" ] || [ -z "$found" ] || ln -s "${found#"$libs"/}" "$libs/$lib"
  done
  echo "${packages[*]}" >"$sysroot/.unpacked"
fi

case ${2:---env} in
  --root) echo "$sysroot" ;;
  --env)
    echo "OXLET_QEMU=$arch_qemu"
    echo "OXLET_QEMU_CPU=$arch_qemu_cpu"
    echo "OXLET_QEMU_ROOT=$sysroot"
    echo "OXLET_QEMU_SITE=$site"
    echo "OXLET_QEMU_PYCACHE=$dir/pycache"
    ;;
esac
