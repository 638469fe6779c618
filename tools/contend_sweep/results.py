"""The files of a sweep directory: the run log, the summary, and the JSON reports.

runs.csv is the record of truth: every finished run is appended and flushed to disk as it
finishes, so an interrupted sweep loses nothing it completed. Every other file is derived
from it and is written to a temporary name, then renamed into place.
"""
import csv
import datetime
import io
import json
import math
import os
import statistics
from pathlib import Path
from typing import NamedTuple

from .grid import Point, point_of

RUN_COLUMNS = ["run_id", "kind", "threads", "hold", "wait", "iters", "rep", "status",
               "exit_status", "fastest_ns", "slowest_ns", "wall_s", "user_s", "sys_s",
               "voluntary_switches", "involuntary_switches", "sleeps_per_acquisition",
               "unpinned_workers", "error", "stderr", "finished_at"]
SUMMARY_COLUMNS = ["kind", "threads", "hold", "wait", "iters", "runs_ok", "runs_failed",
                   "fastest_median", "fastest_min", "fastest_max", "fastest_cv",
                   "slowest_median", "slowest_min", "slowest_max", "slowest_cv",
                   "fairness_ratio", "slowdown_fastest", "slowdown_slowest",
                   "sleeps_per_acquisition", "wall_s_median"]
INT_FIELDS = ("threads", "hold", "wait", "iters", "rep")
FLOAT_FIELDS = ("fastest_ns", "slowest_ns", "wall_s", "user_s", "sys_s",
                "sleeps_per_acquisition")


def write_atomic(path, text):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def write_json(path, data):
    write_atomic(path, json.dumps(data, indent=2, sort_keys=False) + "\n")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class RunLog:
    """runs.csv, opened for appending: one flushed, synced row per finished run."""

    def __init__(self, path):
        self.path = path
        fresh = not os.path.exists(path) or os.path.getsize(path) == 0
        if not fresh:
            drop_partial_last_line(path)
        self.file = open(path, "a", encoding="utf-8", newline="")
        self.writer = csv.DictWriter(self.file, RUN_COLUMNS, extrasaction="ignore",
                                     lineterminator="\n")
        if fresh:
            self.writer.writeheader()
            self.sync()

    def append(self, row):
        self.writer.writerow(row)
        self.sync()

    def sync(self):
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self):
        self.file.close()


def drop_partial_last_line(path):
    """A run killed mid-write can leave half a row; cut it so the next row starts clean."""
    with open(path, "rb+") as f:
        data = f.read()
        if data and not data.endswith(b"\n"):
            f.truncate(data.rfind(b"\n") + 1)


def read_runs(path):
    """The complete rows of runs.csv, with numbers as numbers."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    if not text.endswith("\n"):
        text = text[:text.rfind("\n") + 1]
    rows = []
    for row in csv.DictReader(io.StringIO(text)):
        if None in row or any(row.get(c) is None for c in RUN_COLUMNS):
            continue
        for k in INT_FIELDS:
            row[k] = int(row[k])
        for k in FLOAT_FIELDS:
            row[k] = float(row[k]) if row[k] not in ("", None) else None
        rows.append(row)
    return rows


def now_iso():
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def cv(values):
    if len(values) < 2 or statistics.mean(values) == 0:
        return None
    return statistics.stdev(values) / statistics.mean(values)


def summarize(runs):
    """One summary row per grid point, sorted by kind, hold, wait and threads."""
    points = {}
    for row in runs:
        points.setdefault(point_of(row), []).append(row)
    summary = {}
    for key, rows in points.items():
        ok = [r for r in rows if r["status"] == "ok"]
        fast = [r["fastest_ns"] for r in ok]
        slow = [r["slowest_ns"] for r in ok]
        ratios = [r["slowest_ns"] / r["fastest_ns"] for r in ok if r["fastest_ns"]]
        sleeps = [r["sleeps_per_acquisition"] for r in ok
                  if r["sleeps_per_acquisition"] is not None]
        s = {"kind": key.kind, "threads": key.threads, "hold": key.hold, "wait": key.wait,
             "iters": rows[0]["iters"], "runs_ok": len(ok), "runs_failed": len(rows) - len(ok)}
        for name, values in (("fastest", fast), ("slowest", slow)):
            s[name + "_median"] = statistics.median(values) if values else None
            s[name + "_min"] = min(values) if values else None
            s[name + "_max"] = max(values) if values else None
            s[name + "_cv"] = cv(values)
        s["fairness_ratio"] = statistics.median(ratios) if ratios else None
        s["sleeps_per_acquisition"] = statistics.median(sleeps) if sleeps else None
        s["wall_s_median"] = statistics.median([r["wall_s"] for r in ok]) if ok else None
        summary[key] = s
    for key, s in summary.items():
        base = summary.get(key._replace(threads=1))
        for name in ("fastest", "slowest"):
            b = base and base[name + "_median"]
            s["slowdown_" + name] = (s[name + "_median"] / b
                                     if b and s[name + "_median"] is not None else None)
    return [summary[k] for k in sorted(summary, key=Point.series_order)]


def format_cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return "%.6g" % value
    return value


def write_summary_csv(path, summary):
    out = io.StringIO()
    writer = csv.DictWriter(out, SUMMARY_COLUMNS, lineterminator="\n")
    writer.writeheader()
    for s in summary:
        writer.writerow({k: format_cell(s.get(k)) for k in SUMMARY_COLUMNS})
    write_atomic(path, out.getvalue())


def read_summary_csv(path):
    with open(path, encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    for row in rows:
        for k in SUMMARY_COLUMNS:
            if k == "kind":
                continue
            v = row.get(k, "")
            row[k] = None if v in ("", None) else (int(v) if k in INT_FIELDS or k.startswith(
                "runs_") else float(v))
    return rows


def benchmark_name(point, figure):
    return f"{point.kind}/threads:{point.threads}/hold:{point.hold}/wait:{point.wait}/{figure}"


def google_benchmark_report(context, runs, summary, repeat):
    """The sweep in Google Benchmark's JSON report format, so that tools written for it
    (compare.py, CI dashboards) read it: one family per grid point and figure, with each
    repetition as an iteration entry and median/mean/stddev/cv aggregates."""
    benchmarks = []
    by_point = {}
    for row in runs:
        if row["status"] == "ok":
            by_point.setdefault(point_of(row), []).append(row)
    family = 0
    for s in summary:
        key = point_of(s)
        rows = sorted(by_point.get(key, []), key=lambda r: r["rep"])
        if not rows:
            continue
        for figure in ("fastest", "slowest"):
            name = benchmark_name(key, figure)
            values = [r[figure + "_ns"] for r in rows]
            common = {"family_index": family, "per_family_instance_index": 0,
                      "run_name": name, "repetitions": repeat, "threads": s["threads"],
                      "iterations": s["iters"], "time_unit": "ns"}
            for i, r in enumerate(rows):
                entry = {"name": name, **common, "run_type": "iteration",
                         "repetition_index": i, "real_time": r[figure + "_ns"],
                         "cpu_time": r[figure + "_ns"], "wall_s": r["wall_s"],
                         "sleeps_per_acquisition": r["sleeps_per_acquisition"] or 0.0}
                benchmarks.append(entry)
            aggregates = [("mean", statistics.mean(values), "time"),
                          ("median", statistics.median(values), "time"),
                          ("stddev", statistics.stdev(values) if len(values) > 1 else 0.0,
                           "time"),
                          ("cv", cv(values) or 0.0, "percentage")]
            for agg, value, unit in aggregates:
                benchmarks.append({"name": name + "_" + agg, **common, "run_type": "aggregate",
                                   "aggregate_name": agg, "aggregate_unit": unit,
                                   "real_time": value, "cpu_time": value})
            family += 1
    for b in benchmarks:
        for k, v in b.items():
            if isinstance(v, float) and not math.isfinite(v):
                b[k] = 0.0
    return {"context": context, "benchmarks": benchmarks}


class SweepError(ValueError):
    """A directory that does not hold a readable sweep; the message names it."""


class Sweep(NamedTuple):
    """A sweep directory as read back: its name, summary rows and meta.json."""
    path: str
    name: str
    summary: list
    meta: dict


def load_sweep(path):
    """The sweep in `path`, summarized from runs.csv (or, without it, summary.csv)."""
    where = Path(path)
    if (where / "runs.csv").exists():
        summary = summarize(read_runs(where / "runs.csv"))
    elif (where / "summary.csv").exists():
        summary = read_summary_csv(where / "summary.csv")
    else:
        raise SweepError(f"{path}: not a sweep directory (no runs.csv)")
    meta = read_json(where / "meta.json") if (where / "meta.json").exists() else {}
    return Sweep(str(path), where.resolve().name or str(path), summary, meta)
