"""The sweep in other tools' formats: Google Benchmark's JSON report (results.json). The
glibc benchtests format (bench.out) is benchout.py's."""
import math
import os
import statistics

from . import detail, schema, stats
from .point import point_of


def google_context(meta, facts):
    """results.json's context: Google Benchmark's keys, then what a sweep adds of its
    machine and plan."""
    load = facts.get("load_avg") or os.getloadavg()
    return {
        "date": meta["created"],
        "host_name": facts["host_name"],
        "executable": ",".join(meta["plan"]["binaries"].values()),
        "num_cpus": facts["num_cpus"],
        "mhz_per_cpu": 0,
        "cpu_scaling_enabled": any(g not in ("performance",) and not g.startswith("unknown")
                                   for g in facts["governors"]),
        "caches": [],
        "load_avg": list(load),
        "library_build_type": "release",
        "cpu_model": facts["cpu_model"],
        "kernel": facts["kernel"],
        "governors": facts["governors"],
        "smt_sibling_groups": facts["smt_sibling_groups"],
        "binaries": facts["binaries"],
        "command_lines": [" ".join(c) for c in meta["command_lines"]],
        "seed": meta["plan"]["seed"],
        "iterations": meta["plan"]["iters"],
    }


def benchmark_name(point, figure):
    tunables = f"/tunables:{point.tunables}" if point.tunables else ""
    return (f"{point.build}/threads:{point.threads}/hold:{point.hold}/wait:{point.wait}"
            f"{tunables}/{figure}")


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
        for figure in schema.FIGURES:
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
                # run --detail's waits and throughput, as user counters.
                entry.update({f: r[f] for f in detail.FIELDS if r.get(f) is not None})
                benchmarks.append(entry)
            aggregates = [("mean", statistics.mean(values), "time"),
                          ("median", statistics.median(values), "time"),
                          ("stddev", statistics.stdev(values) if len(values) > 1 else 0.0,
                           "time"),
                          ("cv", stats.cv(values) or 0.0, "percentage")]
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
