#!/usr/bin/env python3
"""How much time contend-sweep adds around its runs: the sweep's own wall time against
the sum of its children's wall times, in total and per run.

Usage: bench/sweep_overhead.py [BIN] [RUNS_PER_POINT]   (default build/contend, 5)
"""
import csv
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, os.pardir, "tools", "contend-sweep")


def main():
    binary = (sys.argv[1] if len(sys.argv) > 1
              else os.path.join(HERE, os.pardir, "build", "contend"))
    repeat = sys.argv[2] if len(sys.argv) > 2 else "5"
    for label, iters in (("short runs", "2000"), ("long runs", "200000")):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "s")
            start = time.monotonic()
            subprocess.run([sys.executable, TOOL, "run", "--bin", binary, "--threads", "1,2",
                            "--hold", "0,100", "--wait", "100", "--iters", iters, "--repeat",
                            repeat, "--out", out, "--no-plot"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            total = time.monotonic() - start
            with open(os.path.join(out, "runs.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
        children = sum(float(r["wall_s"]) for r in rows)
        print("%-10s %3d runs: sweep %.3f s, children %.3f s, overhead %.3f s "
              "(%.1f ms per run, %.1f%%)" % (label, len(rows), total, children, total - children,
                                             (total - children) / len(rows) * 1000,
                                             (total - children) / total * 100))


if __name__ == "__main__":
    main()
