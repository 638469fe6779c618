#!/usr/bin/env bash
# On a machine without GoogleTest, configure says the tests are off and contend builds and
# runs; the test command then fails (a test preset that finds no tests is an error), so
# that a run whose tests were dropped cannot pass. GoogleTest is hidden from find_package
# rather than uninstalled. The presets build into the source tree: a copy of it is used.
# Usage: check_configure_without_gtest.sh SOURCE_DIR
set -euo pipefail
src=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
tar -C "$src" --exclude=./build\* --exclude=./.git --exclude=node_modules -cf - \
    CMakeLists.txt CMakePresets.json cmake src tests tools docs | tar -C "$copy" -xf -
cd "$copy"
log=$(cmake --preset release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1)
grep -q "GoogleTest not found" <<<"$log" || { echo "configure did not say the tests are off:"; echo "$log"; exit 1; }
[ ! -e build/tests ] || { echo "tests were configured without GoogleTest"; exit 1; }
cmake --build build --target contend -j "$(nproc)" >/dev/null
out=$(build/contend 1 1000 10 10)
[[ "$out" =~ ^[0-9]+\.[0-9]{2}\ [0-9]+\.[0-9]{2}$ ]] || { echo "contend printed: $out"; exit 1; }
if tests=$(ctest --preset release 2>&1); then
    echo "ctest passed with no tests:"; echo "$tests"; exit 1
fi
grep -q "No tests were found" <<<"$tests" || { echo "ctest failed otherwise:"; echo "$tests"; exit 1; }
echo "configured without GoogleTest: tests off, contend built and ran, ctest fails on no tests"
