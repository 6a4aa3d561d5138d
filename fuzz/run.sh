#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in ./build-fuzz and runs each for SECONDS (default 60),
# starting from its kept inputs in fuzz/corpus/<name>. Exits non-zero when any target finds a
# fault; the input is left in build-fuzz/findings/ (copy it into fuzz/corpus/<name>/ once the
# fault is mended, so it stays a regression test).
#   fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVEX_FUZZ=ON -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target korvex_fuzz
mkdir -p build-fuzz/findings build-fuzz/work
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for bin in build-fuzz/bin/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
fi
status=0
for name in "${targets[@]}"; do
    # Absolute paths: targets that need a working folder change into their own.
    work=$PWD/build-fuzz/work/$name
    mkdir -p "$work" "fuzz/corpus/$name"
    log=$PWD/build-fuzz/findings/$name.log
    # New inputs go to the first folder; the kept ones are only read.
    if "$PWD"/build-fuzz/bin/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$PWD/build-fuzz/findings/$name-" "$work" "$PWD/fuzz/corpus/$name" >"$log" 2>&1; then
        echo "fuzz $name: $(grep -Eo 'stat::number_of_executed_units: [0-9]+|Done [0-9]+ runs' "$log" | tail -1 || true) ok"
    else
        status=1
        echo "fuzz $name: FAULT found, see $log"
        grep -E 'ERROR|SUMMARY|property broken|Test unit written' "$log" | head -5 || true
    fi
done
exit $status
