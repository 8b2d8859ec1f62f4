#!/usr/bin/env bash
# The Python tests against what the zig builds made:
#   x86_64   the whole suite (tests/python) on the manylinux_2_17 wheel in
#            dist/ (scripts/build-wheels.sh), installed into a brand-new
#            virtual environment (build/wheels/x86_64/venv) with the
#            machine's 3.12;
#   aarch64  the files where the architecture matters (listed below) on the
#            arm64 modules for Debian 13's Python 3.13, installed from their
#            build tree build/wheels/aarch64/py313 (scripts/build-py313-arm64.sh),
#            run under qemu user-mode emulation (scripts/python-arm64.sh).
#   test-wheels.sh [x86_64] [aarch64]        (default: both)
source "$(dirname "$0")/preamble.sh"
arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(x86_64 aarch64)
fail=0
summary=()

# Runs the suite with the given interpreter after checking that it imports
# the modules from where they were put ($2), not the development build.
suite() {  # arch python module-dir [pytest arguments...] (default: tests/python)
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
  [ $# -eq 0 ] && set -- tests/python
  if "$python" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee "$log"; then
    summary+=("$arch: $(tail -n1 "$log")")
  else
    fail=1; summary+=("$arch: $(tail -n1 "$log") FAILED")
  fi
}

# How many times slower the emulated interpreter runs the same work (start-up,
# imports, a loop; best of three each) than the machine's own: twice the
# ratio, rounded up, because the load of the machine changes during the run.
emulation_factor() {  # native-python emulated-python
  "$1" - "$1" "$2" <<'MEASURE'
import math, subprocess, sys, time
work = "import json, subprocess\nsum(len(json.dumps(list(range(i % 50)))) for i in range(20000))"
def best(python):
    times = []
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([python, "-c", work], check=True)
        times.append(time.monotonic() - start)
    return min(times)
print(max(1, math.ceil(2 * best(sys.argv[2]) / best(sys.argv[1]))))
MEASURE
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
      "$(dirname "$py")/cmake" --install "$root/build/wheels/aarch64/py313" --prefix "$modules" >/dev/null
      # The files that run under emulation, and only these: where the outcome
      # can depend on the architecture (numbers, the conversions between
      # Python and C++, YAML and thresholds, the log line layout and files).
      # Process management (forks, kills, several processes, crash loops)
      # takes the same kernel and Python paths on every architecture and is
      # tested on x86-64; so is a new test file until it is added here.
      emulated=(
        tests/python/test_pid.py tests/python/test_feedforward.py tests/python/test_chassis.py
        tests/python/test_speed_mode.py
        tests/python/test_fast_call.py tests/python/test_bad_arguments.py
        tests/python/test_foundation_module.py tests/python/test_foundation_registration.py
        tests/python/test_trimvault_module.py tests/python/test_exported_symbols.py
        tests/python/test_trimvault_store.py tests/python/test_trimvault_fuzz.py
        tests/python/test_trimvault_hostile_files.py
        tests/python/test_logging.py
      )
      # Loads the module into the host's x86-64 Python 3.11 and expects the
      # 3.12 build's message: neither fits an arm64 build for 3.13.
      deselect=(--deselect
        "tests/python/test_foundation_module.py::test_import_under_another_python_fails_with_version_mismatch")
      # The tests' wall-clock bounds scale by it (tests/python/support.py).
      factor=$(emulation_factor "$py" "$python")
      echo "== aarch64: emulated interpreter measured ${factor}x slower than the machine's own"
      # One process (-n 0): emulation keeps the cores busy, so test workers
      # would only add their own start-up under qemu.
      OXLET_TIME_FACTOR=$factor PYTHONPATH=$modules suite aarch64 "$python" "$modules" -n 0 \
        "${deselect[@]}" "${emulated[@]}"
      ;;
    *) echo "error: unknown architecture '$arch' (x86_64 or aarch64)" >&2; exit 2 ;;
  esac
done

echo "== test-wheels summary [${SECONDS}s]"
printf '   %s\n' "${summary[@]}"
[ "$fail" -eq 0 ] || { echo "test-wheels: FAILED" >&2; exit 1; }
