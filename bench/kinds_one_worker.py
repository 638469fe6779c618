#!/usr/bin/env python3
"""What the lock kinds cost uncontended: one worker, interleaved runs of every executable
given, and each one's median against that of the first from the same directory.

With one worker the lock is never contended, so kinds whose uncontended paths cost the
same should give the same figure; a difference there is the lock's fast path, or the
layout of the code around it. Runs alternate between the executables, in an order that
rotates every round, so that a neighbour's load or a change of clock falls on all of
them alike; many short runs rather than a few long ones, for the same reason.

Usage: bench/kinds_one_worker.py [--rounds N] [--iters N] [--hold H,H..] [--wait W] BIN...
       (default: 100 rounds, 200000 iterations, hold 0 and 100, wait 100; the executables
       build/contend, contend-adaptive, contend-pi and contend-spin)
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tools"))
from contend_sweep import stats  # noqa: E402

KINDS = ("contend", "contend-adaptive", "contend-pi", "contend-spin")


def figure(binary, iters, hold, wait):
    """The one worker's ns per increment (fastest and slowest are the same worker)."""
    out = subprocess.run([binary, "1", str(iters), str(hold), str(wait)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0])


def processor():
    """Vendor, family, model and stepping of the first CPU, as /proc/cpuinfo gives them."""
    facts = {}
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            key = key.strip()
            if key in ("vendor_id", "cpu family", "model", "stepping", "model name") \
                    and key not in facts:
                facts[key] = value.strip()
            if not line.strip() and facts:
                break
    return "%s family %s model %s stepping %s (%s)" % (
        facts.get("vendor_id"), facts.get("cpu family"), facts.get("model"),
        facts.get("stepping"), facts.get("model name"))


def measure(binaries, holds, wait, rounds, iters):
    """{(binary, hold): [figures]}, the executables rotating through the rounds."""
    runs = {(b, h): [] for b in binaries for h in holds}
    order = [(b, h) for h in holds for b in binaries]
    for r in range(rounds):
        shift = r % len(order)
        for binary, hold in order[shift:] + order[:shift]:
            runs[(binary, hold)].append(figure(binary, iters, hold, wait))
    return runs


def first_beside(binary, binaries):
    """The first executable given from BINARY's directory: what it is compared with, so
    that two builds (before and after a change, say) can be measured in one go."""
    directory = os.path.dirname(os.path.abspath(binary))
    return [b for b in binaries if os.path.dirname(os.path.abspath(b)) == directory][0]


def report(runs, binaries, holds, wait):
    """Each executable's median with its interval, and its ratio to the first executable
    paired by round (the runs of one round are a fraction of a second apart, so a
    neighbour's load falls on both), with the order-statistic interval of that ratio."""
    for hold in holds:
        print("hold %d, wait %d: ns per increment, median [95%% interval] (quartiles); "
              "ratio to the first executable of its directory, median of the rounds "
              "[95%% interval]" % (hold, wait))
        for binary in binaries:
            base = first_beside(binary, binaries)
            values = runs[(binary, hold)]
            ordered = sorted(values)
            low, high, _ = stats.median_interval(ordered)
            q1, q3 = stats.percentile(ordered, 0.25), stats.percentile(ordered, 0.75)
            line = "  %-30s %6.3f [%6.3f, %6.3f] (%.3f..%.3f)" % (
                binary, statistics.median(ordered), low, high, q1, q3)
            if binary != base:
                ratios = [x / b for x, b in zip(values, runs[(base, hold)])]
                r_low, r_high, _ = stats.median_interval(ratios)
                line += "   %.3fx [%.3f, %.3f]" % (statistics.median(ratios), r_low, r_high)
            print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--iters", type=int, default=200000)
    parser.add_argument("--hold", default="0,100")
    parser.add_argument("--wait", type=int, default=100)
    parser.add_argument("binaries", nargs="*")
    args = parser.parse_args()
    binaries = args.binaries or [os.path.join(HERE, os.pardir, "build", k) for k in KINDS]
    holds = [int(h) for h in args.hold.split(",")]
    print("%s, %d CPUs; %d rounds of %d iterations" % (processor(), os.cpu_count(),
                                                       args.rounds, args.iters))
    report(measure(binaries, holds, args.wait, args.rounds, args.iters), binaries, holds,
           args.wait)
    return 0


if __name__ == "__main__":
    sys.exit(main())
