#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: every path the systemd unit
# names is in the package (the program, the engine library beside it, the unit, the receiver's
# folder), and the unit passes `systemd-analyze verify` where that is available.
#   scripts/check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }
deb=$(ls "$work"/out/*.deb | head -1)
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | sort > "$work/files"

fail=0
need() {
    if grep -qx "$1" "$work/files"; then
        echo "ok      $1"
    else
        echo "MISSING $1"
        fail=1
    fi
}
unit=$src/packaging/korvex.service
exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
state=$(sed -n 's/^StateDirectory=//p' "$unit")
need "/lib/systemd/system/korvex.service"
need "$exec_path"
need "$(dirname "$exec_path")/libKorvexDll.so"
need "/var/lib/$state"
for tool in korvex-modsim korvex-monsim korvex-relay korvex-cadastro; do
    need "/usr/lib/korvex/$tool"
    need "/usr/bin/$tool"
done
need "/usr/share/doc/korvex/README.md"
# The windows' pictures and siren beside the program, when the build has the windows.
if [ -d "$build/bin/Imagens" ]; then
    need "/usr/lib/korvex/Imagens/sirene.wav"
    need "/usr/lib/korvex/Imagens/cabecalho.jpg"
    need "/usr/lib/korvex/cadastro"
fi
grep -q "^WorkingDirectory=/var/lib/$state$" "$unit" || { echo "MISMATCH WorkingDirectory"; fail=1; }
grep -q -- "--dir /var/lib/$state" "$unit" || { echo "MISMATCH --dir"; fail=1; }

# The maintainer scripts and the control file.
dpkg-deb -I "$deb" >"$work/info"
for s in postinst prerm postrm; do
    grep -q " $s" "$work/info" && echo "ok      $s" || { echo "MISSING $s"; fail=1; }
done

if command -v systemd-analyze >/dev/null; then
    mkdir "$work/root"
    dpkg-deb -x "$deb" "$work/root"
    # The unit with its program paths pointing into the unpacked package, so that verify also
    # checks that ExecStart names an executable the package ships.
    mkdir "$work/unit"
    sed "s|/usr/lib/korvex/|$work/root/usr/lib/korvex/|g" \
        "$work/root/lib/systemd/system/korvex.service" >"$work/unit/korvex.service"
    if systemd-analyze verify "$work/unit/korvex.service" >"$work/verify.log" 2>&1 &&
        ! grep -q "korvex.service" "$work/verify.log"; then
        echo "ok      systemd-analyze verify"
    else
        cat "$work/verify.log"
        echo "FAIL: systemd-analyze verify"
        fail=1
    fi
else
    echo "skip    systemd-analyze (not installed)"
fi
[ "$fail" = 0 ] && echo "package check passed" || echo "package check FAILED"
exit $fail
