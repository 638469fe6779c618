#!/usr/bin/env python3
"""Run length against rounds at equal sweeping time, measured on this machine (prints
figures; not a test).

For each run length L, one sweep of one contend under two names (run --bin a=BIN
--bin b=BIN: an A/A pair, whose truth is a ratio of 1) at 1 and 2 workers, every cell
calibrated to L (run --target L), with as many rounds as the budget allows: rounds =
BUDGET / (runs a round x L), so every sweep spends about the same time running. Per
length and worker count it prints:

- the runs' median wall time (what calibration gave) and the time the sweep took;
- the paired comparison's 95 % interval of the ratio b / a, as a half-width in percent
  of the ratio, fastest and slowest figure (the precision a sweep of that length buys);
- the median figure itself (ns per increment, fastest and slowest worker, of a): the
  figure moves with run length, so the length is part of what is measured;
- the share of the workers' CPU time lost to other processes and steal (interference's
  one rule), where the runs are long enough to tell (0.2 s).

Usage: bench/run_length.py [--bin build/contend] [--budget 40] [--lengths 1,0.5,0.2,0.1,0.05]
                           [--threads 1,2] [--hold 100] [--wait 100] [--keep DIR]
       bench/run_length.py --read DIR [--lengths ...]   (the table again, of sweeps kept)
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOL = os.path.join(ROOT, "tools", "contend-sweep")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from contend_sweep import interference, paired, results  # noqa: E402


def half_width(f):
    """How far the ratio's 95 % interval reaches from it, in percent of the ratio."""
    return max(f.ratio - f.ci_low, f.ci_high - f.ratio) / f.ratio * 100


def one_length(args, length, out):
    threads = [int(t) for t in args.threads.split(",")]
    per_round = 2 * len(threads)
    rounds = max(2, round(args.budget / (per_round * length)))
    started = time.monotonic()
    if not args.read:
        subprocess.run([sys.executable, TOOL, "run", "--bin", "a=" + args.bin, "--bin",
                        "b=" + args.bin, "--threads", args.threads, "--hold", str(args.hold),
                        "--wait", str(args.wait), "--target", "%g" % length, "--repeat",
                        str(rounds), "--out", out, "--no-plot"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sweep = results.load_sweep(out)
    # Read again: the time its runs took, from the first start to the last end.
    took = time.monotonic() - started if not args.read else sum(
        r["wall_s"] for r in sweep.runs)
    rounds = max(r["rep"] for r in sweep.runs) + 1
    c = paired.compare_builds(sweep, "a")
    rows = []
    for t in threads:
        runs = [r for r in sweep.runs if r["threads"] == t and r["status"] == "ok"]
        a = [r for r in runs if r["build"] == "a"]
        figures = {f.figure: f for p in c.points if p.point.threads == t for f in p.figures}
        other, steal = interference.lost_shares(runs, None)
        lost = interference.lost(other, steal)
        rows.append((length, t, rounds, statistics.median(r["wall_s"] for r in runs), took,
                     half_width(figures["fastest"]), half_width(figures["slowest"]),
                     statistics.median(r["fastest_ns"] for r in a),
                     statistics.median(r["slowest_ns"] for r in a), lost))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "contend"))
    parser.add_argument("--budget", type=float, default=40.0,
                        help="seconds of runs per sweep (per length)")
    parser.add_argument("--lengths", default="1,0.5,0.2,0.1,0.05")
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--hold", type=int, default=100)
    parser.add_argument("--wait", type=int, default=100)
    parser.add_argument("--keep", metavar="DIR", help="keep the sweeps in DIR")
    parser.add_argument("--read", metavar="DIR", help="print the table of the sweeps kept "
                        "in DIR (its sweep seconds: the runs' own)")
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        load = "load average %s before" % " ".join(f.read().split()[:3])
    print("machine: %d CPUs, %s; hold %d wait %d; %g s of runs a sweep"
          % (os.cpu_count(), "read from " + args.read if args.read else load, args.hold,
             args.wait, args.budget))
    print("%7s %7s %6s %9s %8s %18s %16s %9s" % (
        "length", "workers", "rounds", "wall med", "sweep s", "+-% fast / slow",
        "ns fast / slow", "lost %"))
    place = args.read or args.keep or tempfile.mkdtemp(prefix="run-length-")
    for length in (float(x) for x in args.lengths.split(",")):
        out = os.path.join(place, "L%g" % length)
        for (L, t, rounds, wall, took, hw_f, hw_s, ns_f, ns_s, lost) in one_length(
                args, length, out):
            print("%7g %7d %6d %9.3f %8.0f %8.1f / %-7.1f %7.2f / %-6.2f %9s" % (
                L, t, rounds, wall, took, hw_f, hw_s, ns_f, ns_s,
                "-" if lost is None else "%.1f" % (lost * 100)))
        sys.stdout.flush()
    if not args.read:
        with open("/proc/loadavg") as f:
            print("load average after: %s" % " ".join(f.read().split()[:3]))
    if not args.keep and not args.read:
        print("sweeps left in %s" % place)


if __name__ == "__main__":
    main()
