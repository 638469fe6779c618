#!/usr/bin/env bash
# On a machine without GoogleTest, configure says the tests are off and contend builds and
# runs. GoogleTest is hidden from find_package rather than uninstalled.
# Usage: check_configure_without_gtest.sh SOURCE_DIR
set -euo pipefail
src=$1
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
log=$(cmake -S "$src" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1)
grep -q "GoogleTest not found" <<<"$log" || { echo "configure did not say the tests are off:"; echo "$log"; exit 1; }
[ ! -e "$build/tests" ] || { echo "tests were configured without GoogleTest"; exit 1; }
cmake --build "$build" --target contend -j "$(nproc)" >/dev/null
out=$("$build/contend" 1 1000 10 10)
[[ "$out" =~ ^[0-9]+\.[0-9]{2}\ [0-9]+\.[0-9]{2}$ ]] || { echo "contend printed: $out"; exit 1; }
echo "configured without GoogleTest: tests off, contend built and ran"
