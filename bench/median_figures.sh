#!/usr/bin/env bash
# Prints the median fastest and slowest figure over several runs of two reference
# workloads, so that a change to the harness can be compared with the one before it:
#   one worker, long stretches   (uncontended lock plus increments)
#   all CPUs, short stretches    (the lock contended)
# Usage: bench/median_figures.sh [BIN] [RUNS]   (defaults: build/contend, 7)
set -euo pipefail
bin=${1:-build/contend}
runs=${2:-7}
[ -x "$bin" ] || { echo "no executable at $bin (build first)" >&2; exit 2; }
cpus=$(nproc)

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

measure() {
    local label=$1; shift
    local out fast="" slow=""
    for _ in $(seq "$runs"); do
        out=$("$bin" "$@")
        fast+="${out%% *}"$'\n'
        slow+="${out##* }"$'\n'
    done
    printf '%-32s %-24s fastest %8s  slowest %8s ns/incr (median of %d)\n' "$label" "$*" \
        "$(printf '%s' "$fast" | median)" "$(printf '%s' "$slow" | median)" "$runs"
}

measure "one worker, long stretches" 1 200000 1000 1000
measure "all CPUs, short stretches" "$cpus" 1000000 100 100
