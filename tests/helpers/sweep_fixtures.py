"""Sweeps made up for the tests of contend-sweep's parts (no contend executable): the
rows of runs as results.read_runs gives them, a loaded Sweep of them, a sweep directory
on disk, its meta.json, and one sweep's builds run round by round under a weather that
paired ratios cancel."""
import csv
import json
import os
import subprocess
import sys

from helpers.sweep_helpers import RUNS_CSV_COLUMNS
from contend_sweep import grid, results
from contend_sweep.point import point_of
from contend_sweep.summary import summarize


def run_rows(kind, threads, fastest, slowest, hold=100, wait=100):
    """Good runs of one grid point with the given figures, as results.read_runs gives them."""
    return [{"kind": kind, "threads": threads, "hold": hold, "wait": wait, "status": "ok",
             "fastest_ns": f, "slowest_ns": s, "iters": 10, "rep": i, "wall_s": 1.0,
             "sleeps_per_acquisition": None}
            for i, (f, s) in enumerate(zip(fastest, slowest))]


def fixture_sweep(name, *points):
    runs = [row for rows in points for row in rows]
    return results.Sweep("/sweeps/" + name, name, summarize(runs), {}, runs)


def failed_rows(kind, threads, count, hold=100, wait=100):
    """Runs of one grid point that all failed (a build that crashes there)."""
    return [{"kind": kind, "threads": threads, "hold": hold, "wait": wait, "status": "failed",
             "fastest_ns": None, "slowest_ns": None, "iters": 10, "rep": i, "wall_s": 0.1,
             "sleeps_per_acquisition": None, "error": "exit status -11"}
            for i in range(count)]


def write_sweep_dir(directory, rows, meta=None, columns=RUNS_CSV_COLUMNS):
    """A sweep directory holding these runs (and meta.json where given)."""
    os.makedirs(directory)
    with open(os.path.join(directory, "runs.csv"), "w", newline="") as f:
        out = csv.DictWriter(f, columns, restval="", extrasaction="ignore",
                             lineterminator="\n")
        out.writeheader()
        for r in rows:
            out.writerow({**r, "run_id": grid.run_id(point_of(r), r["rep"]),
                          **{k: "" for k, v in r.items() if v is None}})
    if meta is not None:
        with open(os.path.join(directory, "meta.json"), "w") as f:
            json.dump(meta, f)
    return directory


def fixture_meta(threads, finished=True):
    plan = {"kinds": ["default"], "binaries": {"default": "/bin/true"}, "threads": threads,
            "hold": [100], "wait": [100], "repeat": 6, "seed": 1, "timeout": 60,
            "iters": {"100/100": 10}, "iters_given": 10, "target_s": 1.0}
    meta = {"created": "2026-01-01T00:00:00+00:00", "plan": plan,
            "machine": {"binaries": {}, "governors": [], "smt_sibling_groups": []},
            "command_lines": []}
    if finished:
        meta["finished"] = "2026-01-01T00:10:00+00:00"
    return meta


def scipy_python():
    """A Python that has scipy (Debian's python3-scipy is for the system Python)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import scipy"], capture_output=True).returncode == 0:
            return python
    return None


# One round's weather multiplies every run of the round: paired ratios cancel it.
WEATHER = [1.0, 2.0, 1.4, 3.1, 1.2, 2.6]


def rows(build, tunables="", factor=1.0, rounds=WEATHER, threads=1, failed=(),
         missing=()):
    """A build's runs at one point, one a round, each the round's weather times factor;
    repetition numbers are rotated by the length of the build's name, so that pairing
    by them would set runs of other rounds side by side."""
    made = []
    for number, weather in enumerate(rounds):
        if number in missing:
            continue
        bad = number in failed
        value = None if bad else round(2.0 * weather * factor * (1 + 0.001 * number), 6)
        made.append({"build": build, "kind": "default", "tunables": tunables,
                     "threads": threads, "hold": 100, "wait": 100, "iters": 10,
                     "rep": (number + len(build)) % len(rounds), "round": number,
                     "status": "failed" if bad else "ok", "fastest_ns": value,
                     "slowest_ns": None if bad else value * 1.5, "wall_s": 1.0,
                     "sleeps_per_acquisition": None})
    return made


def one_sweep(*groups, plan=None):
    runs = [r for g in groups for r in g]
    return results.Sweep("/sweeps/both", "both", [], {"plan": plan} if plan else {}, runs)
