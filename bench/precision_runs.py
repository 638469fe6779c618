#!/usr/bin/env python3
"""How many runs precision on demand takes on this machine: for a few typical grid points,
the runs 'contend-sweep run --precision PCT' needed, against the interval a fixed
--repeat 5 gives.

Usage: bench/precision_runs.py [BIN] [PCT] [MAX_REPEAT]   (default build/contend, 2, 30)
"""
import csv
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, os.pardir, "tools", "contend-sweep")
GRID = ["--threads", "1,%d" % (os.cpu_count() or 1), "--hold", "0,100", "--wait", "100",
        "--iters", "200000"]


def sweep(out, *extra):
    subprocess.run([sys.executable, TOOL, "run", "--bin", BIN, *GRID, "--out", out,
                    "--no-plot", *extra], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(os.path.join(out, "summary.csv"), newline="") as f:
        return {(r["threads"], r["hold"]): r for r in csv.DictReader(f)}


def half_width(row, figure):
    median = float(row[figure + "_median"])
    return max(median - float(row[figure + "_ci_low"]),
               float(row[figure + "_ci_high"]) - median) / median * 100


BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, os.pardir, "build", "contend")


def main():
    pct = sys.argv[2] if len(sys.argv) > 2 else "2"
    most = sys.argv[3] if len(sys.argv) > 3 else "30"
    with tempfile.TemporaryDirectory() as tmp:
        fixed = sweep(os.path.join(tmp, "fixed"), "--repeat", "5")
        wanted = sweep(os.path.join(tmp, "precise"), "--repeat", "5", "--precision", pct,
                       "--max-repeat", most)
    print("point (workers, hold, wait 100)   --repeat 5: interval +-%% (fastest/slowest)   "
          "--precision %s: runs, met, interval +-%%" % pct)
    for key in sorted(fixed, key=lambda k: (int(k[1]), int(k[0]))):
        a, b = fixed[key], wanted[key]
        print("t=%-3s h=%-4s %21s %6.1f / %-6.1f %18s %3d %-3s %6.1f / %-6.1f"
              % (key[0], key[1], "", half_width(a, "fastest"), half_width(a, "slowest"), "",
                 int(b["runs_ok"]) + int(b["runs_failed"]), b["precision_met"],
                 half_width(b, "fastest"), half_width(b, "slowest")))


if __name__ == "__main__":
    main()
