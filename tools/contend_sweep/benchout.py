"""A sweep in the bench.out format of glibc's benchtests, so that glibc's own scripts
(validate_benchout.py, compare_bench.py) read contend's results beside theirs.

One function per figure contend prints (contend_fastest, contend_slowest), one variant
per grid point with good runs, named as bench-pthread-mutex-locks names its variants:
type (the build: its lock kind unless named), non_crt_len (contend's wait), crt_len
(its hold) and threads, the point's glibc tunables after the type. Its numbers are
contend's: nanoseconds per increment of that worker, measured with clock_gettime, one
entry of `timings` per run in the order the runs were made.
"""
import re
import statistics

from . import results, schema
from .point import Point, point_of

# contend reads the clock with clock_gettime, as glibc's benchtests did without hp_timing.
TIMING_TYPE = "clock_gettime"
FUNCTION_NAME = "contend_%s"
# What benchout.schema.json refuses in a variant's name.
VARIANT_OTHER = re.compile(r"[^_a-zA-Z0-9,=.-]")


def variant_name(point):
    """bench-pthread-mutex-locks' naming; a character its schema refuses (as a '+' in a
    tunable's value) becomes '_'."""
    tunables = "".join("," + setting for setting in point.tunables.split(":") if setting)
    name = (f"type={point.build}{tunables},non_crt_len={point.wait},crt_len={point.hold},"
            f"threads={point.threads}")
    return VARIANT_OTHER.sub("_", name)


def increments(row):
    """The increments a worker of the run was given: the figures' divisor."""
    return row["iters"] * (row["hold"] + row["wait"])


def variant(rows, figure):
    """One point's good runs as a variant: duration and iterations over all of them, as
    glibc's benchtests fill them (the time measured, in ns, and the count of what mean, min
    and max are per): the ns the worker spent and the increments it was given, so that
    duration / iterations is its ns per increment over the runs. Then the statistics of
    the per-run figures."""
    timings = [r[figure + "_ns"] for r in rows]
    entry = {"duration": sum(r[figure + "_ns"] * increments(r) for r in rows),
             "iterations": float(sum(increments(r) for r in rows)),
             "wall-sec": sum(r["wall_s"] for r in rows),
             "mean": statistics.mean(timings), "min": min(timings), "max": max(timings)}
    if len(timings) > 1:
        entry["stdev"] = statistics.stdev(timings)
    entry["timings"] = timings
    return entry


def bench_out(runs):
    """The good runs of a sweep, in the order recorded, as a bench.out object. A point
    without a good run has no variant: the format has no place for a failure."""
    by_point = {}
    for row in runs:
        if row["status"] == "ok":
            by_point.setdefault(point_of(row), []).append(row)
    functions = {}
    for figure in schema.FIGURES:
        variants = functions[FUNCTION_NAME % figure] = {}
        for point in sorted(by_point, key=Point.series_order):
            name = variant_name(point)
            while name in variants:  # two points alike once '_' replaced a character
                name += "_"
            variants[name] = variant(by_point[point], figure)
    return {"timing_type": TIMING_TYPE, "functions": functions}


def write(path, runs):
    results.write_json(path, bench_out(runs))
