#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the normal build,
# then the AddressSanitizer + UndefinedBehaviorSanitizer build; the normal run also builds the fuzz
# targets with clang and runs each for a few seconds (a finding is reported, not counted).
#   ./test.sh            both builds
#   ./test.sh --quick    the normal build only
#   ./test.sh --asan     the sanitizer build only
#   ./test.sh --tsan     the ThreadSanitizer build of the engine and receiver integration tests
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

JOBS=$(nproc)
# Tests that failed once and passed when run again, per build ("build: name"), reported at the end.
FLAKY=()
run_build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$JOBS"
    # A test of real processes that fails once on a loaded machine is run once more; a fault
    # fails both runs. A test that passes only on the second run is still a fault to find (a
    # fixed sleep, a shared port, a race): it is named at the end.
    local log="$dir/Testing/ctest-run.log" rc=0
    mkdir -p "$dir/Testing"
    rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2) 2>&1 |
        tee "$log" || rc=$?
    local name
    while IFS= read -r name; do
        [ -n "$name" ] && FLAKY+=("$dir: $name")
    done < <(passed_on_rerun "$log" "$dir/Testing/Temporary/LastTestsFailed.log")
    return $rc
}

# The names of the tests that failed a run in this ctest output but are not among the tests
# that failed in the end.
passed_on_rerun() {
    local log=$1 failed=$2
    sed -nE 's/^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: ([^ ]+) \.+ *\*\*\*(Failed|Exception|Timeout).*/\2/p' "$log" | sort -u |
        while IFS= read -r name; do
            if [ -f "$failed" ] && grep -qxF -- "$name" <(sed -E 's/^[0-9]+://' "$failed"); then
                continue
            fi
            echo "$name"
        done
}

report_flaky() {
    [ ${#FLAKY[@]} -eq 0 ] && return 0
    echo
    echo "Passed only when run again (each is a fault to find):"
    printf '  %s\n' "${FLAKY[@]}"
}

mode=${1:-all}
status=0
if [ "$mode" = all ] || [ "$mode" = --quick ]; then
    run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_BENCH=ON || status=1
    if command -v clang++ >/dev/null; then
        # A few seconds of fuzzing cannot promise to find the same thing twice: a finding is
        # reported (and kept under build-fuzz/findings) without failing the run; the inputs of
        # mended faults run as tests above. fuzz/run.sh alone fails on a finding.
        fuzz/run.sh "${KORVEX_FUZZ_SECONDS:-5}" || echo "fuzz: a finding is reported above (build-fuzz/findings)"
    fi
fi
if [ "$mode" = all ] || [ "$mode" = --asan ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_BENCH=OFF || status=1
fi
if [ "$mode" = --tsan ]; then
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    run_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TSAN=ON -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_BENCH=OFF || status=1
fi
report_flaky
exit $status
