#!/usr/bin/env bash
# Screenshots of the windows under Xvfb. The README's (the receiver's main window with modules
# on line, its settings dialog, the registration tool's main window) go to docs/; every
# receiver window's, with all settings tabs, to OUTPUT-FOLDER when one is given.
#   scripts/screenshots.sh [OUTPUT-FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
ALL=${1:-}
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target korvex-screenshots korvex_images KorvexDll

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
WORK=$(mktemp -d)
OUT=$WORK/shots
trap 'rm -rf "$WORK"' EXIT
# A fresh display of its own; Xvfb has no notification area, so the windows run without a tray.
xvfb-run -a -s "-screen 0 1280x900x24" env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb \
    build/bin/korvex-screenshots "$WORK/receptor" "$OUT"
mkdir -p docs
cp "$OUT/main-window.png" "$OUT/settings.png" docs/
if [ -n "$ALL" ]; then
    mkdir -p "$ALL"
    cp "$OUT"/*.png "$ALL"/
fi
scripts/screenshot-cadastro.sh docs/cadastro.png >/dev/null
echo "docs/main-window.png docs/settings.png docs/cadastro.png${ALL:+ and every window in $ALL}"
