#!/usr/bin/env bash
# Debian 13's arm64 Python 3.13, unpacked into build/wheels/aarch64/python
# (from a private apt configuration: the machine's package sources stay as
# they are) and run under qemu user-mode emulation; the Python tests'
# requirements for it (requirements-test.txt) come from PyPI's aarch64 wheels.
#   python-arm64.sh --root     set up, print the root of the unpacked system
#   python-arm64.sh --python   set up, print the path of the interpreter
# The interpreter is a wrapper script named python3.13 whose sys.executable is
# the wrapper itself, so tests that start a child interpreter start it under
# qemu too.
source "$(dirname "$0")/preamble.sh"
dir=$root/build/wheels/aarch64/python
sysroot=$dir/root

if ! command -v qemu-aarch64-static >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: qemu-aarch64-static is missing; run as root, or: sudo apt-get install -y qemu-user-static" >&2
    exit 1
  fi
  echo "Installing Debian package: qemu-user-static" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 qemu-user-static >/dev/null
fi

if [ ! -f "$sysroot/.unpacked" ]; then
  echo "== Debian 13 arm64 Python 3.13 into $sysroot" >&2
  rm -rf "$sysroot" && mkdir -p "$sysroot"
  "$root/scripts/private-apt.sh" trixie-arm64 trixie deb arm64 \
    install -qq -y --download-only --no-install-recommends python3.13 libpython3.13-dev \
    libstdc++6 >/dev/null
  for deb in "$root"/build/apt/trixie-arm64/archives/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Debian 13 keeps /lib and /bin in /usr; the loader is asked for as /lib/ld-linux-aarch64.so.1.
  for d in lib bin sbin; do [ -e "$sysroot/$d" ] || ln -s "usr/$d" "$sysroot/$d"; done
  touch "$sysroot/.unpacked"
fi

# The Python tests' requirements (requirements-test.txt), as aarch64 wheels
# for 3.13; installed again whenever that file changes. One that has no such
# wheel stops the script.
site=$dir/site-packages
mkdir -p "$dir"
if ! cmp -s "$root/requirements-test.txt" "$site/.installed"; then
  echo "== aarch64 test requirements into $site" >&2
  rm -rf "$site"
  "$py" -m pip install -q --disable-pip-version-check --target "$site" --only-binary=:all: \
    --implementation cp --python-version 3.13 --abi cp313 --platform manylinux_2_28_aarch64 \
    --platform manylinux_2_17_aarch64 --platform manylinux2014_aarch64 --no-compile \
    -r "$root/requirements-test.txt" 2>&1 \
    | { grep -v "^WARNING: Location" || true; } >&2
  cp "$root/requirements-test.txt" "$site/.installed"
fi

mkdir -p "$dir/bin"
# Byte code goes to $dir/pycache, whatever PYTHONDONTWRITEBYTECODE says:
# nothing else compiled the standard library or the test requirements for
# 3.13 (pip compiles for the Python that runs it), and an emulated
# interpreter that compiled every module it imports at every start would
# spend most of the run on it; so only what the tests import is compiled,
# once.
# The emulated processor is a Raspberry Pi 4's (Cortex-A72): the board's own
# instruction set, and no pointer authentication, which qemu's default
# processor emulates in full, at many times the cost of every call in
# Debian's arm64 binaries, which sign their return addresses.
cat >"$dir/bin/python3.13" <<WRAP
#!/bin/sh
# numpy's OpenBLAS spins forever in its thread start-up under qemu.
OPENBLAS_NUM_THREADS=1 QEMU_CPU=cortex-a72 QEMU_LD_PREFIX="$sysroot" \\
  PYTHONPATH="$site\${PYTHONPATH:+:\$PYTHONPATH}" \\
  PYTHONDONTWRITEBYTECODE= PYTHONPYCACHEPREFIX="$dir/pycache" \\
  exec qemu-aarch64-static -0 "\$0" "$sysroot/usr/bin/python3.13" "\$@"
WRAP
chmod +x "$dir/bin/python3.13"
case ${1:---python} in
  --root) echo "$sysroot" ;;
  --python) echo "$dir/bin/python3.13" ;;
esac
