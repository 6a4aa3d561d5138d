#!/usr/bin/env bash
# Installs what is missing, builds, and starts the receiver.
#   ./run.sh [--headless] [RECEIVER OPTIONS]   the receiver alone, on the folder ./run
#   ./run.sh --demo                           on the folder ./run-demo, with the monitoring
#                                             software (korvex-monsim on a pty) and five
#                                             simulated modules sending alarms; Ctrl-C stops
#                                             all three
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
# The demo has a folder of its own: its settings name a pty that ends with it.
if [ "$demo" = 1 ]; then DIR=$PWD/run-demo; else DIR=$PWD/run; fi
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

# The value of key inside [section] of the receiver's settings file ($2 when absent).
get_setting() {
    local v
    v=$(awk -v s="[$1]" -v k="$2" '
        { line = $0; sub(/\r$/, "", line) }
        line ~ /^\[/ { insec = (line == s); next }
        insec && line ~ "^" k "[ =]" { sub("^" k "[ =]*", "", line); sub(/#.*/, "", line); print line; exit }' \
        "$DIR/Configuracao.ini")
    echo "${v:-$3}"
}

# A settings file from the template, written by the receiver's first start.
if [ ! -f "$DIR/Configuracao.ini" ]; then
    echo "run.sh: writing $DIR/Configuracao.ini from the template" >&2
    "$BIN/korvex" --headless --dir "$DIR" 2>/dev/null &
    pid=$!
    for _ in $(seq 100); do [ -f "$DIR/Configuracao.ini" ] && break; sleep 0.1; done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
fi

if [ "$demo" = 0 ]; then
    port=$(get_setting servidor Porta 1733)
    line=$(get_setting serial Porta COM1)
    syncport=$(get_setting sincronismo Porta 4000)
    case "$line" in
        tcp:*) where="TCP ($line): the monitoring program connects there";;
        COM[1-9]*) dev=/dev/ttyS$((${line#COM} - 1)); where="serial $line = $dev";;
        *) dev=$line; where="serial $line";;
    esac
    if [ -n "${dev:-}" ]; then
        if [ ! -e "$dev" ]; then where="$where (missing: no such device)"
        elif [ ! -r "$dev" ] || [ ! -w "$dev" ]; then where="$where (not readable and writable by $(id -un))"
        fi
    fi
    [ -s "$DIR/SEG.CFG" ] && pw="set" ||
        pw="none: sync, korvex-cadastro and the relay refuse every login ($BIN/korvex --set-password --dir $DIR)"
    cat >&2 <<EOT
run.sh: the receiver on the folder $DIR
  modules connect to TCP port $port            ([servidor] Porta)
  monitoring software: $where   ([serial] Porta)
  sync and registration port $syncport; protection password: $pw
  next: set [serial] Porta in $DIR/Configuracao.ini to the monitoring software's device (or
        tcp:PORT) and start again; register modules with
        $BIN/korvex-cadastro --port $syncport --password PASSWORD add 00A1 3600
  ./run.sh --demo runs a complete demonstration in ./run-demo. Ctrl-C stops the receiver.
EOT
    exec "$BIN/korvex" --dir "$DIR" "${args[@]}"
fi

# The demo: the modules 0001..0005 with password 1234.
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
cat >&2 <<EOT
run.sh --demo: the receiver on the folder $DIR
  modules 0001..0005 (korvex-modsim) connect to TCP port ${port:-1733}
  monitoring software (korvex-monsim) on $pty: its frames are printed below
  Ctrl-C stops all three; ./run.sh alone runs the receiver on ./run
EOT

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
