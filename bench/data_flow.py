#!/usr/bin/env python3
"""How often `run` and `compare` read and compute the same things: one `run` of two builds
(a stand-in for contend that prints fixed figures, so it takes no time of its own and
gives the same figures on any machine) and one `compare --base` of the sweep it made, each
under cProfile, with the wall time and the calls of the steps that should happen once.

Usage: bench/data_flow.py [RUNS]   (default 1000: RUNS / 2 runs of each build)

The wall time of `run` is mostly its RUNS process starts; `run --resume` of the finished
sweep times what run does around its runs alone.
"""
import os
import pstats
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, os.pardir, "tools", "contend-sweep")

# (what, module file, function): the steps counted.
STEPS = (("runs.csv parsed", "results.py", "parse_runs"),
         ("runs summarized", "summary.py", "summarize"),
         ("sweep loaded", "results.py", "load_sweep"),
         ("paired comparison", "paired.py", "paired"),
         ("unpaired comparison", "compare.py", "compare"),
         ("gnuplot run", "plot.py", "run_gnuplot"))


# What run does once its runs are made: the files derived, the charts, the page, the
# tables.
AFTER_RUNS = ("write_derived", "draw_and_report", "tell_user", "tell_verdict")


def stand_in(directory):
    path = os.path.join(directory, "contend")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho '10.00 12.00'\n")
    os.chmod(path, 0o755)
    return path


def profiled(label, args, tmp):
    """The command's wall time, then its calls under cProfile (run again, the --out of
    a `run` as another sweep of its own). args: a function of a directory's suffix."""
    out = os.path.join(tmp, label.replace(" ", "_") + ".prof")
    start = time.monotonic()
    done = subprocess.run([sys.executable, TOOL, *args("")], capture_output=True, text=True)
    wall = time.monotonic() - start
    subprocess.run([sys.executable, "-m", "cProfile", "-o", out, TOOL, *args("-profiled")],
                   capture_output=True, text=True)
    calls, after = {}, 0.0
    for (file, _, name), (_, ncalls, _, cumulative, _) in pstats.Stats(out).stats.items():
        for what, module, function in STEPS:
            if file.endswith(os.sep + module) and name == function:
                calls[what] = calls.get(what, 0) + ncalls
        if file.endswith(os.sep + "sweep.py") and name in AFTER_RUNS:
            after += cumulative
    print("%-8s %7.2f s (exit %d)" % (label, wall, done.returncode))
    if done.returncode:
        print("  " + (done.stderr.strip().splitlines() or ["no message"])[-1])
    if after:
        print("  %-22s %6.2f s (under cProfile)" % ("after the runs", after))
    for what, _, _ in STEPS:
        print("  %-22s %3d" % (what, calls.get(what, 0)))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with tempfile.TemporaryDirectory() as tmp:
        fake = stand_in(tmp)
        sweep = os.path.join(tmp, "s")
        profiled("run", lambda suffix: [
            "run", "--bin", "A=" + fake, "--bin", "B=" + fake, "--threads", "1", "--hold",
            "10", "--wait", "10", "--iters", "1000", "--repeat", str(runs // 2), "--out",
            sweep + suffix], tmp)
        # What run does around its runs, alone: a finished sweep resumed reads, derives,
        # draws, writes its page and tells its tables again, with no run to make.
        took = []
        for _ in range(5):
            start = time.monotonic()
            subprocess.run([sys.executable, TOOL, "run", "--resume", sweep],
                           capture_output=True, check=True)
            took.append(time.monotonic() - start)
        print("run --resume of it, nothing to run: %.2f s (median of 5)"
              % statistics.median(took))
        profiled("compare", lambda suffix: [
            "compare", sweep, "--base", "A", "--out", os.path.join(tmp, "c" + suffix)], tmp)


if __name__ == "__main__":
    main()
