#!/usr/bin/env bash
# Builds the Debian packages of a build folder (target deb, which builds what they hold) and
# checks them:
#   - contents: each package holds its programs, links, documents (README.md, copyright,
#     changelog.gz) and nothing of the others; korvex needs no Qt; every path the systemd unit
#     names is in korvex; korvex-gui depends on the same version of korvex;
#   - the maintainer scripts of korvex: shellcheck, then each run the way dpkg runs it (install,
#     upgrade, upgrade with the service disabled, remove, purge, and without systemd) against
#     recording stand-ins of adduser, install, systemctl, deb-systemd-helper and
#     deb-systemd-invoke, compared with what dh_installsystemd's scripts do;
#   - the unit, with `systemd-analyze verify` where that is available.
# Installing into a throw-away container needs a container runtime, which this check does not
# assume; it says so and checks the above.
#   scripts/check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
ok() { echo "ok      $*"; }
bad() { echo "FAIL    $*"; fail=1; }

version=$(sed -n 's/^project(KORVEX VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
rm -f "$build"/korvex*_"$version"_*.deb
cmake --build "$build" --target deb >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log" >&2; echo "FAIL: cmake --build --target deb" >&2; exit 1; }
arch=$(dpkg --print-architecture)
with_windows=0
[ -d "$build/bin/Imagens" ] && with_windows=1
packages="korvex korvex-tools"
[ "$with_windows" = 1 ] && packages="korvex korvex-gui korvex-tools"
for p in $packages; do
    deb="$build/${p}_${version}_${arch}.deb"
    [ -f "$deb" ] || { bad "no package $(basename "$deb")"; continue; }
    cp "$deb" "$work/$p.deb"
    echo "package: $(basename "$deb")"
    dpkg-deb -c "$deb" | awk '{print $1 " " $6}' | sed 's| \./| /|; s|/$||' >"$work/$p.all"
    awk '{print $2}' "$work/$p.all" | sort >"$work/$p.files"
    # Files and links only, for the overlap check (folders such as /usr/bin are shared).
    awk '$1 !~ /^d/ {print $2}' "$work/$p.all" | sort >"$work/$p.own"
    dpkg-deb -f "$deb" Depends >"$work/$p.depends" || true
done
[ "$fail" = 0 ] || exit 1

has() {  # package path
    if grep -qx "$2" "$work/$1.files"; then ok "$1: $2"; else bad "$1 lacks $2"; fi
}
lacks() {  # package pattern
    if grep -q "$2" "$work/$1.files"; then bad "$1 holds $(grep "$2" "$work/$1.files" | head -1)"
    else ok "$1: nothing like $2"; fi
}

unit=$src/packaging/korvex.service
exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
state=$(sed -n 's/^StateDirectory=//p' "$unit")
has korvex /lib/systemd/system/korvex.service
has korvex "$exec_path"
has korvex "$(dirname "$exec_path")/libKorvexDll.so"
has korvex "/var/lib/$state"
has korvex "/var/lib/$state/Log"
for prog in korvex korvex-cadastro; do
    has korvex "/usr/lib/korvex/$prog"
    has korvex "/usr/bin/$prog"
done
lacks korvex 'Imagens\|korvex-gui\|/cadastro$\|modsim\|monsim\|relay'
for prog in korvex-modsim korvex-monsim korvex-relay; do
    has korvex-tools "/usr/lib/korvex/$prog"
    has korvex-tools "/usr/bin/$prog"
done
if [ "$with_windows" = 1 ]; then
    for f in /usr/lib/korvex/korvex-gui /usr/bin/korvex-gui /usr/lib/korvex/cadastro \
        /usr/bin/cadastro /usr/lib/korvex/Imagens/sirene.wav /usr/lib/korvex/Imagens/cabecalho.jpg; do
        has korvex-gui "$f"
    done
    if grep -q "korvex (= $version)" "$work/korvex-gui.depends"; then ok "korvex-gui depends on korvex (= $version)"
    else bad "korvex-gui depends: $(cat "$work/korvex-gui.depends")"; fi
fi
for p in $packages; do
    for d in README.md copyright changelog.gz; do has "$p" "/usr/share/doc/$p/$d"; done
done
# No Qt on a headless server: neither in the dependencies nor in what the programs load.
if grep -qi 'qt6\|libqt' "$work/korvex.depends"; then bad "korvex depends on Qt: $(cat "$work/korvex.depends")"
else ok "korvex: no Qt among its dependencies"; fi
mkdir "$work/root"
for p in $packages; do dpkg-deb -x "$work/$p.deb" "$work/root"; done
for prog in korvex korvex-cadastro libKorvexDll.so; do
    if objdump -p "$work/root/usr/lib/korvex/$prog" | grep NEEDED | grep -qi qt; then bad "$prog loads Qt"
    else ok "$prog loads no Qt"; fi
done
# No file in two packages.
owned=()
for p in $packages; do owned+=("$work/$p.own"); done
overlap=$(sort "${owned[@]}" | uniq -d)
if [ -z "$overlap" ]; then ok "no file in two packages"; else bad "in two packages: $overlap"; fi
# The changelog is the package's own, for this version.
first=$(gzip -dc "$work/root/usr/share/doc/korvex/changelog.gz" | head -1)
case "$first" in "korvex ($version)"*) ok "changelog: $first";; *) bad "changelog begins: $first";; esac
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$work/root/usr/share/doc/korvex/copyright" && ok "copyright in the machine-readable format" ||
    bad "copyright format"

# ---- the maintainer scripts --------------------------------------------------------------------
mkdir "$work/ctl"
dpkg-deb -e "$work/korvex.deb" "$work/ctl"
for s in postinst prerm postrm; do
    [ -x "$work/ctl/$s" ] && ok "korvex: $s" || bad "korvex lacks an executable $s"
done
if command -v shellcheck >/dev/null; then
    shellcheck -s sh "$work"/ctl/{postinst,prerm,postrm} && ok "shellcheck" || bad "shellcheck"
else
    echo "skip    shellcheck (not installed)"
fi
# Stand-ins that write each call to calls.log; state/ holds what they know (the user exists,
# the administrator disabled the service).
fake=$work/fake
mkdir -p "$fake" "$work/systemd-run"
for cmd in adduser install systemctl deb-systemd-invoke deb-systemd-helper getent; do
    cat >"$fake/$cmd" <<STUB
#!/bin/sh
echo "$cmd \$*" >>"$work/calls.log"
case "$cmd \$*" in
    "getent passwd korvex") [ -e "$work/state/user" ] || exit 2 ;;
    "adduser --system"*) touch "$work/state/user" ;;
    "deb-systemd-helper --quiet was-enabled"*) [ ! -e "$work/state/disabled" ] || exit 1 ;;
esac
exit 0
STUB
    chmod +x "$fake/$cmd"
done
# Runs a script as dpkg does, with or without systemd running; the calls it made.
run() {  # systemd(yes|no) script args...
    local systemd=$1 script=$2
    shift 2
    local runDir=$work/systemd-run
    [ "$systemd" = no ] && runDir=$work/no-such-folder
    sed -e "s|/run/systemd/system|$runDir|g" -e "s|/usr/bin/deb-systemd-helper|$fake/deb-systemd-helper|g" \
        "$work/ctl/$script" >"$work/$script.run"
    : >"$work/calls.log"
    PATH="$fake:/usr/bin:/bin" sh -e "$work/$script.run" "$@" || bad "$script $* exited $?"
    cat "$work/calls.log"
}
expect() {  # name expected-calls actual-calls
    if [ "$2" = "$3" ]; then ok "scripts: $1"
    else bad "scripts: $1"; diff <(echo "$2") <(echo "$3") | sed 's/^/        /'; fi
}
mkdir -p "$work/state"
expect "first installation: user, folders, enable, start" "getent passwd korvex
adduser --system --group --home /var/lib/korvex --no-create-home --gecos KORVEX receiver korvex
getent group dialout
adduser korvex dialout
install -d -o korvex -g korvex -m 0750 /var/lib/korvex /var/lib/korvex/Log
deb-systemd-helper unmask korvex.service
deb-systemd-helper --quiet was-enabled korvex.service
deb-systemd-helper enable korvex.service
systemctl --system daemon-reload
deb-systemd-invoke start korvex.service" "$(run yes postinst configure)"
expect "upgrade: the service keeps running until the new programs are in" "" "$(run yes prerm upgrade "$version")"
expect "upgrade: restarted, the user kept" "getent passwd korvex
getent group dialout
adduser korvex dialout
install -d -o korvex -g korvex -m 0750 /var/lib/korvex /var/lib/korvex/Log
deb-systemd-helper unmask korvex.service
deb-systemd-helper --quiet was-enabled korvex.service
deb-systemd-helper enable korvex.service
systemctl --system daemon-reload
deb-systemd-invoke restart korvex.service" "$(run yes postinst configure 4.21)"
touch "$work/state/disabled"
expect "upgrade of a service the administrator disabled: it stays disabled" "getent passwd korvex
getent group dialout
adduser korvex dialout
install -d -o korvex -g korvex -m 0750 /var/lib/korvex /var/lib/korvex/Log
deb-systemd-helper unmask korvex.service
deb-systemd-helper --quiet was-enabled korvex.service
deb-systemd-helper update-state korvex.service
systemctl --system daemon-reload
deb-systemd-invoke restart korvex.service" "$(run yes postinst configure 4.21)"
rm "$work/state/disabled"
expect "removal: stopped" "deb-systemd-invoke stop korvex.service" "$(run yes prerm remove)"
expect "removal: unit masked, the folder kept" "systemctl --system daemon-reload
deb-systemd-helper mask korvex.service" "$(run yes postrm remove)"
expect "purge: the unit's state forgotten, the folder kept" "deb-systemd-helper purge korvex.service
deb-systemd-helper unmask korvex.service" "$(run yes postrm purge)"
expect "without systemd: nothing started or stopped" "getent passwd korvex
getent group dialout
adduser korvex dialout
install -d -o korvex -g korvex -m 0750 /var/lib/korvex /var/lib/korvex/Log
deb-systemd-helper unmask korvex.service
deb-systemd-helper --quiet was-enabled korvex.service
deb-systemd-helper enable korvex.service" "$(run no postinst configure)"
expect "without systemd: removal stops nothing" "" "$(run no prerm remove)"
if grep -q 'rm .*/var/lib/korvex' "$work"/ctl/*; then bad "a script removes the receiver's folder"
else ok "no script removes /var/lib/korvex"; fi

# ---- the unit ----------------------------------------------------------------------------------
grep -q "^WorkingDirectory=/var/lib/$state$" "$unit" || bad "WorkingDirectory is not /var/lib/$state"
grep -q -- "--dir /var/lib/$state" "$unit" || bad "ExecStart has no --dir /var/lib/$state"
if command -v systemd-analyze >/dev/null; then
    # The unit with its program paths pointing into the unpacked packages, so that verify also
    # checks that ExecStart names an executable the package ships.
    mkdir "$work/unit"
    sed "s|/usr/lib/korvex/|$work/root/usr/lib/korvex/|g" \
        "$work/root/lib/systemd/system/korvex.service" >"$work/unit/korvex.service"
    if systemd-analyze verify "$work/unit/korvex.service" >"$work/verify.log" 2>&1 &&
        ! grep -q "korvex.service" "$work/verify.log"; then
        ok "systemd-analyze verify"
    else
        cat "$work/verify.log"
        bad "systemd-analyze verify"
    fi
else
    echo "skip    systemd-analyze (not installed)"
fi
echo "skip    installation into a throw-away container (no container runtime is assumed here)"
[ "$fail" = 0 ] && echo "package check passed" || echo "package check FAILED"
exit $fail
