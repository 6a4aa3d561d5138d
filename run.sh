#!/usr/bin/env bash
# Installs what is missing, builds, and starts the receiver on a default folder (./run).
# Extra arguments go to the receiver (for example --headless).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"
mkdir -p run
if [ -x build/bin/korvex ]; then
    exec build/bin/korvex --dir "$PWD/run" "$@"
else
    echo "The receiver program is not built yet; the engine and tools are in build/bin:"
    ls build/bin
fi
