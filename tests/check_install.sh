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
out=$("$prefix/bin/contend" 1 1000 10 10)
[[ "$out" =~ ^[0-9]+\.[0-9]{2}\ [0-9]+\.[0-9]{2}$ ]] || { echo "installed contend printed: $out"; status=1; }
[ "$status" = 0 ] && echo "installed under a fresh prefix: $*"
exit "$status"
