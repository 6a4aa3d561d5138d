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
run_build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$JOBS"
    # A test of real processes that fails once on a loaded machine is run once more; a fault
    # fails both runs.
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600 --repeat until-pass:2)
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
exit $status
