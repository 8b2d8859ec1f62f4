#!/usr/bin/env bash
# Fuzzes the calibration vault with libFuzzer (clang, ASan+UBSan) for
# FUZZ_SECONDS (default 180) and prints how many inputs it tried. The corpus
# grows in build/fuzz/corpus across runs; crashing inputs land in
# build/fuzz/findings.
source "$(dirname "$0")/preamble.sh"
seconds=${FUZZ_SECONDS:-180}
"$root/scripts/setup-system.sh" --fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
"$cmake" -S . -B build/fuzz -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE="$py" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DOXLET_BUILD_TESTS=OFF -DOXLET_BUILD_BENCH=OFF -DOXLET_BUILD_FUZZ=ON >/dev/null
"$cmake" --build build/fuzz --target fuzz_calibration_document
# Findings of earlier runs are not counted again (fixed ones live on in tests/fuzz/seeds).
rm -rf build/fuzz/findings && mkdir -p build/fuzz/corpus build/fuzz/findings
log=build/fuzz/fuzz.log
set +e
started=$SECONDS
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build/fuzz/tests/fuzz/fuzz_calibration_document \
  -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
  -dict=tests/fuzz/calibration.dict -artifact_prefix=build/fuzz/findings/ \
  build/fuzz/corpus tests/fuzz/seeds 2>&1 | tee "$log" | grep -E '^(#[0-9]+.*(pulse|DONE)|==|SUMMARY|finding|stat::)' 
status=${PIPESTATUS[0]}
elapsed=$((SECONDS - started))
set -e
runs=$(grep -oP 'stat::number_of_executed_units:\s*\K[0-9]+' "$log" || echo "?")
echo "fuzz: $runs inputs tried in ${elapsed}s, corpus $(find build/fuzz/corpus -type f | wc -l) files, findings: $(find build/fuzz/findings -type f | wc -l) (log: $log)"
exit "$status"
