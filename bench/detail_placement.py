#!/usr/bin/env python3
"""The wait's p50 and p99 and the throughput, compact against spread, with contend-detail.

For the default and adaptive mutexes at 1, 2 and all the CPUs this process may use, each
placement's CPUs from the machine's topology (contend-sweep's --cpus), runs interleaved
over the rounds, and per case the medians over the rounds of the run's p50, its p99 (all
workers' waits together) and its acquisitions per second. The CPUs of each placement are
printed first: on a machine of one node and one last-level cache they are the same, and
the two rows differ by the weather alone.

Usage: bench/detail_placement.py [--rounds N] [--iters N] [--hold H] [--wait W] [BUILD_DIR]
       (default: 7 rounds, 100000 iterations, hold and wait 100, build/)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tools"))
from contend_sweep import placement  # noqa: E402

KINDS = (("default", "contend-detail"), ("adaptive", "contend-detail-adaptive"))


def record(binary, cpus, iters, hold, wait):
    out = subprocess.run([binary, str(len(cpus)), str(iters), str(hold), str(wait),
                          ",".join(map(str, cpus))], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--iters", type=int, default=100000)
    parser.add_argument("--hold", type=int, default=100)
    parser.add_argument("--wait", type=int, default=100)
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    every = len(placement.describe())
    counts = sorted({1, 2, every})
    orders = {how: placement.choose(how, every) for how in placement.CHOICES}
    for how, cpus in orders.items():
        print("%-8s CPUs in worker order: %s" % (how, ",".join(map(str, cpus))))
    print("%-9s %7s %-8s %10s %10s %14s" % ("kind", "workers", "placed", "p50 ns", "p99 ns",
                                            "acquisitions/s"))
    for kind, name in KINDS:
        binary = os.path.join(args.build, name)
        for n in counts:
            found = {how: [] for how in orders}
            for _ in range(args.rounds):
                for how, cpus in orders.items():
                    found[how].append(record(binary, cpus[:n], args.iters, args.hold,
                                             args.wait))
            for how, records in found.items():
                print("%-9s %7d %-8s %10.1f %10.1f %14.0f" % (
                    kind, n, how, statistics.median(r["wait_ns"]["p50"] for r in records),
                    statistics.median(r["wait_ns"]["p99"] for r in records),
                    statistics.median(r["acquisitions_per_s"] for r in records)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
