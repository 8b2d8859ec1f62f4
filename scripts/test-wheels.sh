#!/usr/bin/env bash
# The whole Python suite (tests/python) against what `make wheels` built:
#   x86_64   the manylinux_2_17 wheel, installed into a brand-new virtual
#            environment (build/wheels/x86_64/venv) with the machine's 3.12;
#   aarch64  the arm64 modules built for Debian 13's Python 3.13, run under
#            qemu user-mode emulation (scripts/python-arm64.sh).
#   test-wheels.sh [x86_64] [aarch64]        (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=${PY:-$root/.venv/bin/python}
case $py in /*) ;; *) py=$root/$py ;; esac
arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(x86_64 aarch64)
fail=0
summary=()

# Runs the suite with the given interpreter after checking that it imports
# the modules from where they were put ($2), not the development build.
suite() {  # arch python module-dir [pytest arguments...]
  local arch=$1 python=$2 modules=$3 log=$root/build/wheels/$1/suite.log
  shift 3
  echo "== $arch: modules from $modules [${SECONDS}s]"
  if ! (cd /tmp && "$python" -c '
import sys, foundation, trimvault
for m in (foundation, trimvault):
    assert m.__file__.startswith(sys.argv[1]), m.__file__
    print(" ", m.__file__)' "$modules"); then
    fail=1; summary+=("$arch: the modules imported are not the ones built"); return
  fi
  echo "== $arch: tests/python [${SECONDS}s]"
  if "$python" -m pytest -q -p no:cacheprovider "$@" tests/python \
       2>&1 | tee "$log"; then
    summary+=("$arch: $(tail -n1 "$log")")
  else
    fail=1; summary+=("$arch: $(tail -n1 "$log") FAILED")
  fi
}

for arch in "${arches[@]}"; do
  case $arch in
    x86_64)
      wheel=$(ls dist/oxlet_native-*manylinux_2_17_x86_64.whl)
      venv=$root/build/wheels/x86_64/venv
      rm -rf "$venv"
      # From the interpreter .venv was made from, with none of .venv's packages.
      base=$("$py" -c 'import sys; print(sys._base_executable)')
      env -u PYTHONPATH "$base" -m venv "$venv"
      "$venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
      site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
      # The test tools from .venv, after the wheel's own site-packages (whose
      # modules come first, so .venv's development build stays hidden).
      "$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' >"$site/oxlet-test-tools.pth"
      suite x86_64 "$venv/bin/python" "$site"
      ;;
    aarch64)
      python=$("$root/scripts/python-arm64.sh" --python)
      modules=$root/build/wheels/aarch64/py313-install
      rm -rf "$modules"
      "$(dirname "$py")/cmake" --install build/wheels/aarch64/py313 --prefix "$modules" >/dev/null
      # Left out under emulation, each for a reason of the emulation itself:
      emulated_out=(
        # 4 processes x 100 stores each outlast the driver's 120 s timeout.
        "tests/python/test_calibration_crashes.py::test_processes_storing_at_once_lose_nothing"
        # Kills a store loop at random moments at most 40 ms apart: an
        # emulated store takes longer than that, so none completes.
        "tests/python/test_calibration_crashes.py::test_sigkill_during_stores_leaves_old_or_new_readings"
        # The child must fork within its 1 s timeout; an emulated interpreter
        # takes longer than that to start.
        "tests/python/test_fresh_python.py::test_a_hang_fails_and_kills_what_the_child_forked"
        # Loads the module into the host's x86-64 Python 3.11 and expects the
        # 3.12 build's message: neither fits an arm64 build for 3.13.
        "tests/python/test_foundation_module.py::test_import_under_another_python_fails_with_version_mismatch"
        # Needs more than 10 reads to fit in while a writer stores; under
        # emulation 9 did once.
        "tests/python/test_trimvault_durability.py::test_readers_never_see_a_partial_file"
        # The demo's plots take longer than its 120 s timeout.
        "tests/python/test_demo.py"
        # The stubs are the same text for every architecture and are checked
        # on the x86-64 wheel; here mypy looks for them in the interpreter's
        # own site-packages, where the arm64 build is not installed (and
        # pybind11-stubgen is not among the emulated test requirements), and
        # each mypy or stubtest run takes minutes.
        "tests/python/test_stubs.py"
      )
      deselect=()
      for t in "${emulated_out[@]}"; do deselect+=(--deselect "$t"); done
      PYTHONPATH=$modules suite aarch64 "$python" "$modules" "${deselect[@]}"
      ;;
    *) echo "error: unknown architecture '$arch' (x86_64 or aarch64)" >&2; exit 2 ;;
  esac
done

echo "== test-wheels summary [${SECONDS}s]"
printf '   %s\n' "${summary[@]}"
[ "$fail" -eq 0 ] || { echo "test-wheels: FAILED" >&2; exit 1; }
