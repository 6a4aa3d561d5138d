#!/usr/bin/env bash
# Installs what is missing, builds, and starts the receiver on the folder ./run.
#   ./run.sh [--headless] [RECEIVER OPTIONS]   the receiver alone
#   ./run.sh --demo                           also the monitoring software (korvex-monsim on a
#                                             pty) and five simulated modules sending alarms;
#                                             Ctrl-C stops all three
set -euo pipefail
cd "$(dirname "$0")"
demo=0
args=()
for a in "$@"; do
    if [ "$a" = --demo ]; then demo=1; else args+=("$a"); fi
done

./scripts/deps.sh
# The build folder is shared with ./test.sh: only the programs are built here.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target korvex korvex-monsim korvex-modsim
BIN=$PWD/build/bin
DIR=$PWD/run
mkdir -p "$DIR"

# Sets key=value inside [section] of the receiver's settings file.
set_setting() {
    local section=$1 key=$2 value=$3 file=$DIR/Configuracao.ini
    # The file has CR LF line ends.
    awk -v s="[$section]" -v k="$key" -v v="$value" '
        { line = $0; sub(/\r$/, "", line) }
        line ~ /^\[/ { insec = (line == s) }
        insec && line ~ "^" k "[ ]*=" { printf "%s=%s\r\n", k, v; next }
        { print }' "$file" > "$file.new" && mv "$file.new" "$file"
}

if [ "$demo" = 0 ]; then
    exec "$BIN/korvex" --dir "$DIR" "${args[@]}"
fi

# The demo: a settings file from the template, the modules 0001..0005 with password 1234.
if [ ! -f "$DIR/Configuracao.ini" ]; then
    "$BIN/korvex" --headless --dir "$DIR" 2>/dev/null &
    pid=$!
    for _ in $(seq 100); do [ -f "$DIR/Configuracao.ini" ] && break; sleep 0.1; done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
fi
mkdir -p "$DIR/Database"
if [ ! -s "$DIR/Database/modulos.xml" ]; then
    for i in 1 2 3 4 5; do
        printf '<KORVEX>\n    <ID_ZEPT>000%d</ID_ZEPT>\n    <STATUS>0</STATUS>\n    <PASSWORD>1234</PASSWORD>\n    <TIMEOUT>0</TIMEOUT>\n</KORVEX>\n' "$i"
    done > "$DIR/Database/modulos.xml"
fi

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

MONLOG=$DIR/monsim.log
: > "$MONLOG"
"$BIN/korvex-monsim" --pty --answer ack > >(tee "$MONLOG") 2>&1 &
pids+=($!)
pty=""
for _ in $(seq 100); do
    pty=$(grep -o '/dev/pts/[0-9]*' "$MONLOG" | head -1 || true)
    [ -n "$pty" ] && break
    sleep 0.1
done
[ -n "$pty" ] || { echo "korvex-monsim did not open a pty" >&2; exit 1; }
set_setting serial Porta "$pty"
port=$(awk '{sub(/\r$/, "")} /^\[servidor\]/{s=1;next} /^\[/{s=0} s && /^Porta[ ]*=/{sub(/^Porta[ ]*=[ ]*/,"");print;exit}' "$DIR/Configuracao.ini")
echo "Monitoring software on $pty; receiver on port ${port:-1733}; Ctrl-C stops all three." >&2

"$BIN/korvex" --headless --dir "$DIR" &
pids+=($!)
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/${port:-1733}") 2>/dev/null && break
    sleep 0.1
done
"$BIN/korvex-modsim" --port "${port:-1733}" --modules 5 --first 0001 --password 1234 \
    --rate 1 --duration 86400 >/dev/null 2>&1 &
pids+=($!)
wait "${pids[1]}"
