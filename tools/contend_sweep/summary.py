"""The summary of a sweep: one row per grid point, aggregated from its runs (medians, their
intervals, the spread, fairness, the slowdown against one worker, the steal and other
processes' shares), and the words and warnings every output says of it. Pure: rows in,
rows and texts out; the files are results.py's.
"""
import statistics

from . import interference, schema, stats
from .point import Point, point_of


def precise_enough(ok_rows, precision):
    """Whether both figures' intervals of the median at stats.LEVEL lie within
    +-precision % of the median. Below 6 runs no such interval exists, so the answer is
    no."""
    for figure in schema.FIGURES:
        values = [r[figure + "_ns"] for r in ok_rows]
        low, high, level = stats.median_interval(values)
        if not values or level < stats.LEVEL:
            return False
        median = statistics.median(values)
        if max(median - low, high - median) > median * precision / 100:
            return False
    return True


def summarize(runs, precision=None, machine_cpus=None):
    """One summary row per grid point, sorted by build, hold, wait and threads.
    precision: the +-percent a sweep asked of its medians; precision_met says per point
    whether both intervals reached it ("" when none was asked). machine_cpus: the CPU
    count of the machine that ran the sweep (meta.json's machine.num_cpus), for runs that
    did not record their own."""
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
        s = {"build": key.build, "kind": rows[0]["kind"], "threads": key.threads,
             "hold": key.hold, "wait": key.wait,
             "tunables": key.tunables, "iters": rows[0]["iters"], "runs_ok": len(ok),
             "runs_failed": len(rows) - len(ok)}
        for name, values in zip(schema.FIGURES, (fast, slow)):
            s[name + "_median"] = statistics.median(values) if values else None
            # Distribution-free interval of the median; its level is what the number of
            # runs allows (below 6 runs, min..max, below stats.LEVEL).
            low, high, level = stats.median_interval(values) if values else (None,) * 3
            s[name + "_ci_low"], s[name + "_ci_high"], s["ci_level"] = low, high, level
            s[name + "_min"] = min(values) if values else None
            s[name + "_max"] = max(values) if values else None
            s[name + "_cv"] = stats.cv(values)
        s["fairness_ratio"] = statistics.median(ratios) if ratios else None
        s["sleeps_per_acquisition"] = statistics.median(sleeps) if sleeps else None
        for name in ("futex_waits_per_acquisition", "futex_wakes_per_acquisition",
                     "cpu_migrations"):
            counted = [r[name] for r in ok if r.get(name) is not None]
            s[name] = statistics.median(counted) if counted else None
        s["futex_ops"] = ok[0].get("futex_ops", "") if ok else ""
        s["other_share"], s["steal_share"] = interference.lost_shares(ok, machine_cpus)
        s["wall_s_median"] = statistics.median([r["wall_s"] for r in ok]) if ok else None
        s["precision_met"] = "" if not precision else (
            "yes" if precise_enough(ok, precision) else "no")
        summary[key] = s
    for key, s in summary.items():
        base = summary.get(key._replace(threads=1))
        for name in schema.FIGURES:
            b = base and base[name + "_median"]
            s["slowdown_" + name] = (s[name + "_median"] / b
                                     if b and s[name + "_median"] is not None else None)
    return [summary[k] for k in sorted(summary, key=Point.series_order)]


def interval(row, figure):
    """The low and high of a point's median: the interval of the median, or min..max for
    a summary.csv written before intervals were recorded."""
    if row.get(figure + "_ci_low") is not None:
        return row[figure + "_ci_low"], row[figure + "_ci_high"]
    return row[figure + "_min"], row[figure + "_max"]


def interval_words(summary):
    """What the low and high of the points' medians are, as the closing table, the charts
    and the page all say it: the interval of the median at the levels the runs reached
    (95 % from 6 runs on, less below); a point of a single run has none (its one value);
    a summary.csv written before intervals were recorded gives min to max."""
    measured = [s for s in summary if s["fastest_median"] is not None]
    if measured and all(s.get("ci_level") is None for s in measured):
        return "min to max (no interval recorded)"
    levels = sorted({round(s["ci_level"] * 100, 1) for s in measured
                     if s["runs_ok"] > 1 and s.get("ci_level") is not None})
    single = any(s["runs_ok"] == 1 for s in measured)
    if not levels:
        return "interval of the median: none, a single run" if single else \
            "interval of the median"
    return "interval of the median at %s %%%s" % ("/".join("%g" % lv for lv in levels),
                                                  ", none for a single run" if single else "")


def precision_missed(s):
    """Whether a point's intervals stayed wider than the precision its sweep asked."""
    return s["precision_met"] == "no"
