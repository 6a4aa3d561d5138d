#!/usr/bin/env bash
# The long crash-consistency run of the event buffer: a child process adds and delivers events
# while it is killed with SIGKILL at random moments, CYCLES times (default 2000); prints the
# cycles and events checked. Builds the test program in ./build when it is missing.
#   scripts/crash-test.sh [CYCLES]
set -euo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-2000}
bin=build/bin/event_buffer_crash_tests
if [ ! -x "$bin" ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_TESTS=ON
    cmake --build build --target event_buffer_crash_tests
fi
KORVEX_CRASH_CYCLES=$cycles "$bin"
