#!/usr/bin/env python3
"""How far contend-detail's figures are from contend's, and what its in-loop clock costs.

Runs contend and contend-detail (or another kind and its companion) alternately on the
same arguments, contend-detail's workers on CPUs 0..n-1 as contend's are, and prints per
case the median of each one's slowest-worker figure, their difference in percent, and
that difference in nanoseconds per acquisition: the cost of the two clock readings and
the histogram's update, with the wait it adds to the critical section (the second reading
lies inside it). Many short interleaved runs, so that a neighbour's load falls on both.

Usage: bench/detail_vs_contend.py [--rounds N] [--iters N] [--kind KIND] [BUILD_DIR]
       (default: 21 rounds, 200000 iterations, the default kind, build/)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CASES = [(1, 1, 1), (1, 100, 100), (1, 1000, 1000), (2, 100, 100), (None, 100, 100)]


def contend_figure(binary, workers, iters, hold, wait):
    out = subprocess.run([binary, str(workers), str(iters), str(hold), str(wait)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[1])


def detail_figure(binary, workers, iters, hold, wait):
    out = subprocess.run([binary, str(workers), str(iters), str(hold), str(wait),
                          "0-%d" % (workers - 1)], check=True, capture_output=True,
                         text=True).stdout
    return float(json.loads(out)["figures"][1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--iters", type=int, default=200000)
    parser.add_argument("--kind", default="default")
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    suffix = "" if args.kind == "default" else "-" + args.kind
    plain = os.path.join(args.build, "contend" + suffix)
    detail = os.path.join(args.build, "contend-detail" + suffix)
    cpus = len(os.sched_getaffinity(0))
    print("%-22s %10s %10s %8s %12s" % ("workers hold wait", "contend", "detail", "diff %",
                                        "ns/acq"))
    for workers, hold, wait in CASES:
        workers = workers or cpus
        a, b = [], []
        for _ in range(args.rounds):
            a.append(contend_figure(plain, workers, args.iters, hold, wait))
            b.append(detail_figure(detail, workers, args.iters, hold, wait))
        ma, mb = statistics.median(a), statistics.median(b)
        # The figures are ns per nominal increment: times the increments of one iteration,
        # ns per iteration, which is one acquisition.
        per_incr = hold + wait
        print("%-22s %10.2f %10.2f %+8.1f %12.1f" % (
            "%d %d %d" % (workers, hold, wait), ma, mb, 100 * (mb - ma) / ma if ma else 0,
            (mb - ma) * per_incr))
    return 0


if __name__ == "__main__":
    sys.exit(main())
