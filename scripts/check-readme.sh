#!/usr/bin/env bash
# Runs the examples of README.md as written: every block fenced as `sh`, in order, against a
# receiver started for them on the default ports (modules 1733, sync 4000, relay 1800), with
# the protection password SENHA and its monitoring line on tcp:5000, the build's programs on the
# PATH. It all runs in a network namespace of its own, so the default ports are free and nothing
# leaves the machine. A command that runs until Ctrl-C (its comment says so) is given a few
# seconds and then interrupted; it passes when it was still running.
#   scripts/check-readme.sh BUILD_DIR       exit 0 all ran, 1 one failed, 77 no namespace here
# KORVEX_README_KEEP=1 keeps the folder with each block's script and output.
set -euo pipefail
build=$(cd "${1:?usage: check-readme.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KORVEX_README_NETNS:-}" ]; then
    for how in "-n" "-rn"; do
        if unshare $how true 2>/dev/null; then
            exec unshare $how env KORVEX_README_NETNS=1 "$0" "$@"
        fi
    done
    echo "skip: no network namespace can be made here (unshare -n)"
    exit 77
fi
ip link set lo up 2>/dev/null || true

work=$(mktemp -d)
receiver=""
cleanup() {
    [ -n "$receiver" ] && kill -TERM "$receiver" 2>/dev/null && wait "$receiver" 2>/dev/null
    if [ -n "${KORVEX_README_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
export PATH="$build/bin:$PATH"
export LC_ALL=C.UTF-8
cd "$work"

# The receiver's folder `run`, as ./run.sh names it: the template, then the monitoring line on
# tcp:5000 and the password.
mkdir run
korvex --headless --dir run 2>/dev/null &
pid=$!
for _ in $(seq 300); do [ -s run/Configuracao.ini ] && break; sleep 0.1; done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
awk '{ line = $0; sub(/\r$/, "", line) }
     line ~ /^\[/ { insec = (line == "[serial]") }
     insec && line ~ /^Porta=/ { printf "Porta=tcp:5000\r\n"; next }
     { print }' run/Configuracao.ini >run/Configuracao.new && mv run/Configuracao.new run/Configuracao.ini
echo SENHA | korvex --set-password --dir run >/dev/null 2>&1
korvex --headless --dir run 2>run/stderr.log &
receiver=$!
up() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 600); do up 1733 && up 4000 && up 1800 && break; sleep 0.1; done
up 1733 && up 4000 && up 1800 || { cat run/stderr.log; echo "FAIL: the receiver did not start"; exit 1; }

# The blocks, each a script of its own: lines that run until Ctrl-C under a time limit, and
# whatever a block left running in the background stopped at its end.
awk -v dir="$work" '
    /^```sh[ ]*$/ { n++; file = sprintf("%s/block%02d.sh", dir, n); inblock = 1; until = 0; next }
    inblock && /^```/ { inblock = 0; print "kill $(jobs -p) 2>/dev/null || true" >> file; close(file); next }
    inblock {
        if ($0 ~ /^[ ]*#/) { if ($0 ~ /until Ctrl-C/) until = 1; print >> file; next }
        if (until && $0 !~ /^[ ]*$/) {
            printf "timeout -s INT 4 %s || [ $? = 124 ] || { echo \"it ended before Ctrl-C\"; false; }\n", $0 >> file
            until = 0; next
        }
        print >> file
    }' "$src/README.md"

fail=0
count=0
for block in "$work"/block*.sh; do
    [ -e "$block" ] || continue
    count=$((count + 1))
    first=$(grep -v '^[ ]*#' "$block" | head -1)
    if timeout 180 bash -e "$block" </dev/null >"$block.out" 2>&1; then
        echo "ok      $(basename "$block" .sh): $first"
    else
        echo "FAIL    $(basename "$block" .sh): $first"
        sed 's/^/        /' "$block"
        echo "        ---- output"
        tail -20 "$block.out" | sed 's/^/        /'
        fail=1
    fi
done
[ "$count" -gt 0 ] || { echo "FAIL: no sh block in README.md"; exit 1; }
kill -0 "$receiver" 2>/dev/null || { echo "FAIL: the receiver ended during the examples"; fail=1; }
[ "$fail" = 0 ] && echo "README examples passed ($count blocks)" || echo "README examples FAILED"
exit $fail
