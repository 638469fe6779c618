#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts every program and man page in place, and the
# installed programs run. Usage: check_install.sh BUILD_DIR FILE...  (FILEs relative to
# the prefix)
set -euo pipefail
build=$1; shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for f in "$@"; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; status=1; }
done
# A cross build's contend runs through its emulator (CONTEND_EMULATOR), and contend-sweep,
# which runs the contend beside it, is tried where that contend is this machine's own.
emulator=${CONTEND_EMULATOR:-}
out=$($emulator "$prefix/bin/contend" 1 1000 10 10)
[[ "$out" =~ ^[0-9]+\.[0-9]{2}\ [0-9]+\.[0-9]{2}$ ]] || { echo "installed contend printed: $out"; status=1; }
if [ -x "$prefix/bin/contend-sweep" ] && [ -z "$emulator" ]; then
    # The installed sweep tool finds its package and the contend installed beside it.
    if ! "$prefix/bin/contend-sweep" run --threads 1 --hold 10 --wait 10 --iters 100 \
            --repeat 1 --out "$prefix/sweep" --no-plot >/dev/null 2>"$prefix/sweep.err"; then
        echo "installed contend-sweep failed:"; cat "$prefix/sweep.err"; status=1
    fi
fi
[ "$status" = 0 ] && echo "installed under a fresh prefix: $*"
exit "$status"
