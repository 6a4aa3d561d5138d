#!/usr/bin/env bash
# Screenshot of the registration tool's main window listing a receiver's modules, taken under
# Xvfb: a receiver (korvex --headless) with twelve modules on loopback, five of them simulated
# and on line, and cadastro pointed at it.
#   scripts/screenshot-cadastro.sh [OUTPUT.png]      (default docs/cadastro.png)
# Needs the packages of scripts/deps.sh (xvfb, imagemagick, fonts-dejavu-core, openssl).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-docs/cadastro.png}
mkdir -p "$(dirname "$OUT")"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target cadastro korvex KorvexDll korvex-modsim >/dev/null
BIN=$PWD/build/bin

WORK=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A free TCP port on loopback.
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 10000))
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
    done
}
SYNC=$(free_port)
MODS=$(free_port)
RELAY=$(free_port)

# The protection password, as both programs keep it: one block, AES-128 under the default key.
password_block() {
    local text=$1 pad
    pad=$((16 - ${#text}))
    { printf '%s' "$text"; head -c "$pad" /dev/zero; } |
        openssl enc -aes-128-ecb -nopad -K 48ad66ec1c16ba66785ba1f0dceb771f
}

# The receiver: settings from its template, then its ports.
RX=$WORK/receptor
mkdir -p "$RX/Database"
"$BIN/korvex" --headless --dir "$RX" 2>/dev/null &
pid=$!
for _ in $(seq 100); do [ -f "$RX/Configuracao.ini" ] && break; sleep 0.1; done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
awk -v sync="$SYNC" -v mods="$MODS" -v relay="$RELAY" '
    { line = $0; sub(/\r$/, "", line) }
    line ~ /^\[/ { sec = line }
    sec == "[servidor]" && line ~ /^Porta[ ]*=/ { printf "Porta=%s\r\n", mods; next }
    sec == "[servidor]" && line ~ /^FarlinkPort[ ]*=/ { printf "FarlinkPort=%s\r\n", relay; next }
    sec == "[sincronismo]" && line ~ /^Porta[ ]*=/ { printf "Porta=%s\r\n", sync; next }
    { print }' "$RX/Configuracao.ini" >"$RX/Configuracao.ini.new"
mv "$RX/Configuracao.ini.new" "$RX/Configuracao.ini"
password_block segredo >"$RX/SEG.CFG"
for id in 0001 0002 0003 0004 0005 00A1 00B2 0C3D 1A2B 2F00 7E10 BEEF; do
    printf '<KORVEX>\n    <ID_ZEPT>%s</ID_ZEPT>\n    <STATUS>0</STATUS>\n    <PASSWORD>1234</PASSWORD>\n    <TIMEOUT>%d</TIMEOUT>\n</KORVEX>\n' \
        "$id" $((RANDOM % 4 * 600))
done >"$RX/Database/modulos.xml"
"$BIN/korvex" --headless --dir "$RX" 2>"$WORK/korvex.log" &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$MODS") 2>/dev/null && break; sleep 0.1; done
"$BIN/korvex-modsim" --port "$MODS" --modules 5 --first 0001 --password 1234 --duration 600 \
    >/dev/null 2>&1 &
pids+=($!)

# The tool's folder.
TOOL=$WORK/cadastro
mkdir -p "$TOOL"
printf '#Arquivo de Configura\xe7\xe3o Monitor GPRS\r\n#captura de tela\r\n\r\n[servidor]\r\nPorta=%s\r\n[sincronismo]\r\nEndereco=127.0.0.1\r\nPorta=%s\r\n#End of File\r\n' \
    "$RELAY" "$SYNC" >"$TOOL/Configuracao.ini"
password_block segredo >"$TOOL/Configuracao.cfg"

# The display.
export XDG_RUNTIME_DIR=$WORK/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
DISP=:$((90 + RANDOM % 100))
Xvfb "$DISP" -screen 0 900x600x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$DISP
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done 2>/dev/null || sleep 1
QT_QPA_PLATFORM=xcb "$BIN/cadastro" --dir "$TOOL" >/dev/null 2>&1 &
pids+=($!)
# The list loads and the modules log in within a few seconds; the status bar ticks every second.
sleep 6
import -window root -trim +repage "$OUT"
echo "$OUT"
