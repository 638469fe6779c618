#!/usr/bin/env python3
"""What contend-sweep's statistics cost on big inputs: median_interval at many runs, and
compare and report of two big sweeps (fixture files, no contend runs).

Usage: bench/compare_cost.py [POINTS_PER_SIDE] [RUNS_PER_POINT]   (default 640, 5)
"""
import csv
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, os.pardir, "tools", "contend-sweep")
sys.path.insert(0, os.path.join(HERE, os.pardir, "tools"))
from contend_sweep import results, stats  # noqa: E402

HOLDS = [0, 10, 100, 1000, 10000]
WAITS = [0, 10, 100, 1000, 10000, 100000, 200000, 500000]


def write_sweep(directory, points, repeat, scale, seed):
    """A finished sweep of `points` grid points (up to 16 workers a hold/wait pair)."""
    os.makedirs(directory)
    rng = random.Random(seed)
    pairs = [(h, w) for h in HOLDS for w in WAITS]
    threads = list(range(1, -(-points // len(pairs)) + 1))
    grid = [(t, h, w) for h, w in pairs for t in threads][:points]
    with open(os.path.join(directory, "runs.csv"), "w", newline="") as f:
        out = csv.DictWriter(f, results.RUN_COLUMNS, restval="", lineterminator="\n")
        out.writeheader()
        for t, h, w in grid:
            for rep in range(repeat):
                fast = round(scale * (10 + t + rng.random()), 2)
                out.writerow({"run_id": f"default/t{t}/h{h}/w{w}/r{rep}", "kind": "default",
                              "threads": t, "hold": h, "wait": w, "iters": 1000, "rep": rep,
                              "status": "ok", "exit_status": 0, "fastest_ns": fast,
                              "slowest_ns": round(fast * 1.2, 2), "wall_s": 1.0,
                              "user_s": 1.0, "sys_s": 0.0, "voluntary_switches": 0,
                              "involuntary_switches": 0, "unpinned_workers": 0})
    plan = {"kinds": ["default"], "binaries": {"default": "/bin/true"}, "threads": threads,
            "hold": HOLDS, "wait": WAITS, "repeat": repeat, "seed": seed, "timeout": 60,
            "iters": {f"{h}/{w}": 1000 for h, w in pairs}, "iters_given": 1000,
            "target_s": 1.0}
    with open(os.path.join(directory, "meta.json"), "w") as f:
        json.dump({"created": "2026-01-01T00:00:00+00:00", "finished": "2026-01-01T01:00:00"
                   "+00:00", "plan": plan,
                   "machine": {"binaries": {}, "governors": [], "smt_sibling_groups": []},
                   "command_lines": []}, f)


def timed(label, args):
    start = time.monotonic()
    done = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)
    print("%-36s %7.3f s (exit %d)" % (label, time.monotonic() - start, done.returncode))
    if done.returncode != 0:
        # Without a threshold there is no gate: any other status is the fixture refused,
        # and the time says nothing.
        print("  " + (done.stderr.strip().splitlines() or ["no message"])[-1])


def main():
    points = int(sys.argv[1]) if len(sys.argv) > 1 else 640
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = random.Random(1)
    for n in (500, 1000, 2000, 10000):
        values = [rng.random() for _ in range(n)]
        start = time.monotonic()
        stats.median_interval(values)
        print("%-36s %7.3f s" % ("median_interval, %d runs" % n, time.monotonic() - start))
    with tempfile.TemporaryDirectory() as tmp:
        a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
        write_sweep(a, points, repeat, 1.0, 1)
        write_sweep(b, points, repeat, 1.03, 2)
        what = "%d points x %d runs" % (points, repeat)
        timed("compare --no-plot, " + what, ["compare", a, b, "--no-plot"])
        timed("compare with charts, " + what, ["compare", a, b, "--out", tmp + "/c"])
        timed("report of both, " + what, ["report", a, b, "-o", tmp + "/r.html"])


if __name__ == "__main__":
    main()
