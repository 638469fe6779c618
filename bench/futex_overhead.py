#!/usr/bin/env python3
"""Does counting futex calls move contend's figures? Paired, interleaved runs of the same
arguments with and without 'perf stat' around them (as contend-sweep wraps a run), in
alternating order, and the medians of both figures side by side.

Usage: bench/futex_overhead.py [BIN] [PAIRS] [ARGS...]
       (default build/contend, 15 pairs, the arguments "2 200000 100 100")
"""
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tools"))
from contend_sweep import counters, kinds, stats  # noqa: E402


def figures(argv):
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, os.pardir, "build",
                                                                "contend")
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    args = sys.argv[3:] or ["2", "200000", "100", "100"]
    perf, why = counters.probe()
    if perf is None:
        print("cannot count futex calls here: " + why)
        return 2
    kind = kinds.kind_in(binary)
    plain, counted = [], []
    for i in range(pairs):
        wrapped, out = counters.wrap(perf, kind, [binary, *args])
        try:
            order = [("plain", [binary, *args]), ("counted", wrapped)]
            for name, argv in (order if i % 2 == 0 else order[::-1]):
                (plain if name == "plain" else counted).append(figures(argv))
        finally:
            os.unlink(out)
    print("%s %s, %d interleaved pairs: median ns per increment (fastest, slowest)"
          % (os.path.basename(binary), " ".join(args), pairs))
    for name, runs in (("without perf", plain), ("under perf stat", counted)):
        fast = [f for f, _ in runs]
        slow = [s for _, s in runs]
        print("  %-16s %8.2f %8.2f   (spread of fastest: %.2f to %.2f)"
              % (name, statistics.median(fast), statistics.median(slow), min(fast), max(fast)))
    ratio = [c[0] / p[0] for p, c in zip(plain, counted)]
    print("  counted / plain, fastest, per pair: median %.3f, from %.3f to %.3f; "
          "counted slower in %d of %d pairs"
          % (statistics.median(ratio), min(ratio), max(ratio), sum(r > 1 for r in ratio),
             len(ratio)))
    _, p = stats.mann_whitney_u([f for f, _ in plain], [f for f, _ in counted])
    print("  Mann-Whitney U over the fastest figures, two-sided: p = %.3f" % p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
