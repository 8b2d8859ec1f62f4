#!/usr/bin/env bash
# The Python tests against what the zig builds made:
#   x86_64   the whole suite (tests/python) on the manylinux_2_17 wheel in
#            dist/ (scripts/build-wheels.sh), installed into a brand-new
#            virtual environment (build/wheels/x86_64/venv) with the
#            machine's 3.12;
#   aarch64, armv7l
#            the test files marked `emulated` (pyproject.toml says which
#            those are) on the modules for Debian 13's Python 3.13 of that
#            target, installed from their build tree build/wheels/<arch>/py313
#            (scripts/build-py313.sh), run under qemu user-mode emulation
#            (scripts/python-debian.sh, scripts/qemu-python.sh).
#   test-wheels.sh [ARCH...]        (default: every target of scripts/arch.sh)
# Wall-clock bounds in an emulated run are multiplied by OXLET_TIME_FACTOR
# (tests/python/support.py), default 20 here: `make bench` measures how much
# slower each emulated interpreter is.
source "$(dirname "$0")/preamble.sh"
# shellcheck source=scripts/arch.sh
source "$root/scripts/arch.sh"
arches=("$@")
[ $# -eq 0 ] && arches=("${all_arches[@]}")
for arch in "${arches[@]}"; do arch_info "$arch"; done
fail=0
summary=()

# Runs the suite with the given interpreter after checking that it imports
# the modules from where they were put ($3), not the development build.
suite() {  # arch python module-dir pytest-arguments...
  local arch=$1 python=$2 modules=$3 log=$root/build/wheels/$1/suite.log start=$SECONDS
  shift 3
  echo "== $arch: modules from $modules [${SECONDS}s]"
  if ! (cd /tmp && "$python" -c '
import sys, foundation, trimvault
for m in (foundation, trimvault):
    assert m.__file__.startswith(sys.argv[1]), m.__file__
    print(" ", m.__file__)' "$modules"); then
    fail=1; summary+=("$arch: the modules imported are not the ones built"); return
  fi
  echo "== $arch: tests [${SECONDS}s]"
  if "$python" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee "$log"; then
    summary+=("$arch: $(tail -n1 "$log") ($((SECONDS - start)) s)")
  else
    fail=1; summary+=("$arch: $(tail -n1 "$log") FAILED")
  fi
}

for arch in "${arches[@]}"; do
  arch_info "$arch"
  if [ "$arch" = x86_64 ]; then
    wheel=$(ls dist/oxlet_native-*manylinux_2_17_x86_64.whl)
    venv_dir=$root/build/wheels/x86_64/venv
    rm -rf "$venv_dir"
    # From the interpreter .venv was made from, with none of .venv's packages.
    base=$("$py" -c 'import sys; print(sys._base_executable)')
    env -u PYTHONPATH "$base" -m venv "$venv_dir"
    "$venv_dir/bin/python" -m pip install -q --no-index --no-deps "$wheel"
    site=$("$venv_dir/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
    # The test tools from .venv, after the wheel's own site-packages (whose
    # modules come first, so .venv's development build stays hidden).
    "$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' >"$site/oxlet-test-tools.pth"
    suite x86_64 "$venv_dir/bin/python" "$site" tests/python
    continue
  fi
  # The emulated interpreter (scripts/qemu-python.sh) takes its paths from
  # the environment, and so do the child interpreters the tests start.
  while read -r setting; do export "${setting?}"; done < <("$root/scripts/python-debian.sh" "$arch" --env)
  modules=$root/build/wheels/$arch/py313-install
  rm -rf "$modules"
  "$cmake" --install "$root/build/wheels/$arch/py313" --prefix "$modules" >/dev/null
  mapfile -t emulated < <(grep -l 'pytest.mark.emulated' tests/python/test_*.py)
  # Loads the module into the host's x86-64 Python 3.11 and expects the
  # 3.12 build's message: neither fits a build for 3.13 of another target.
  deselect=(--deselect
    "tests/python/test_foundation_module.py::test_import_under_another_python_fails_with_version_mismatch")
  # One process (-n 0): emulation keeps the cores busy, so test workers
  # would only add their own start-up under qemu.
  OXLET_TIME_FACTOR=${OXLET_TIME_FACTOR:-20} PYTHONPATH=$modules \
    suite "$arch" "$root/scripts/qemu-python.sh" "$modules" -n 0 -m emulated "${deselect[@]}" "${emulated[@]}"
done

echo "== test-wheels summary [${SECONDS}s]"
printf '   %s\n' "${summary[@]}"
[ "$fail" -eq 0 ] || { echo "test-wheels: FAILED" >&2; exit 1; }
