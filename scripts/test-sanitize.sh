#!/usr/bin/env bash
# Builds both modules and the native tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/sanitize), the threaded native logging
# tests with ThreadSanitizer (build/tsan), and runs the whole test suite
# against them. Any sanitizer report fails the run: the runtimes write their
# reports to build/sanitize/reports (subprocesses of the tests included), and
# the run fails if that directory is not empty at the end.
source "$(dirname "$0")/preamble.sh"
jobs=${OXLET_SANITIZE_JOBS:-2}

configure() {  # build-dir sanitizer-flags
  local dir=$1 flags=$2
  "$cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
    -DOXLET_BUILD_TESTS=ON -DOXLET_BUILD_BENCH=OFF >/dev/null
}

asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
echo "== ASan+UBSan build (build/sanitize)"
configure build/sanitize "$asan_flags"
"$cmake" --build build/sanitize -j "$jobs"

reports=$root/build/sanitize/reports
rm -rf "$reports" && mkdir -p "$reports"
fail=0
common_asan="abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"

echo "== native tests (ASan+UBSan, leak detection on)"
ASAN_OPTIONS="$common_asan:detect_leaks=1" \
  "$ctest" --test-dir build/sanitize --output-on-failure -j "$jobs" || fail=1

echo "== Python tests against the sanitized modules"
module_dirs=$(find "$root/build/sanitize/modules" -name '*.cpython-312-*.so' -printf '%h\n' | sort -u | paste -sd:)
preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
# The interpreter itself is not instrumented and keeps much of its memory to
# the end, so leaks are checked in the native run only; PYTHONMALLOC=malloc
# still puts every Python allocation under ASan's eye.
env PYTHONPATH="$module_dirs${PYTHONPATH:+:$PYTHONPATH}" \
    OXLET_SANITIZED_MODULES="$module_dirs" \
    LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="$common_asan:detect_leaks=0" \
    "$py" -m pytest -q -p no:cacheprovider tests/python || fail=1

# The native tests that start threads of their own carry the ctest label
# `threads` (tests/native/CMakeLists.txt); only those are built and run here.
echo "== ThreadSanitizer build (build/tsan): native tests labelled threads"
configure build/tsan "-fsanitize=thread"
if "$cmake" --build build/tsan -j "$jobs" --target oxlet_threaded_tests; then
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
    "$ctest" --test-dir build/tsan -L threads --no-tests=error --output-on-failure -j "$jobs" || fail=1
else
  fail=1
fi

if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports:" >&2
  for f in "$reports"/*; do echo "--- $f" >&2; cat "$f" >&2; done
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  echo "test-sanitize: FAILED" >&2
  exit 1
fi
echo "test-sanitize: all clean (no sanitizer reports)"
