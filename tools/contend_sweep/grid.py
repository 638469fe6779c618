"""The grid of a sweep: its points, the parsing of list arguments, the interleaved order."""
import itertools
import random
import statistics
from typing import NamedTuple

from . import schema, stats
from .exits import UsageError
from .kinds import iters_key


class Point(NamedTuple):
    """One grid point: a lock kind, a worker count, a hold/wait pair and the glibc
    tunables it runs with (GLIBC_TUNABLES text, '' for none)."""
    kind: str
    threads: int
    hold: int
    wait: int
    tunables: str = ""

    def series_order(self):
        """Charts and tables group by kind, hold/wait pair and tunables, then run along
        the workers."""
        return (self.kind, self.hold, self.wait, self.tunables, self.threads)

    def label(self, with_kind=True):
        text = f"t={self.threads} h={self.hold} w={self.wait}"
        if self.tunables:
            text += f" {self.tunables}"
        return f"{self.kind} {text}" if with_kind else text


def point_of(row):
    """The grid point of a run or summary row."""
    return Point(row["kind"], row["threads"], row["hold"], row["wait"],
                 row.get("tunables") or "")


def settings(tunables):
    """Every combination of tunable values as the GLIBC_TUNABLES text that sets it, in
    the order given ([''] for no tunables)."""
    if not tunables:
        return [""]
    names = list(tunables)
    return [":".join(f"{n}={v}" for n, v in zip(names, combo))
            for combo in itertools.product(*(tunables[n] for n in names))]


def parse_int_list(text, name, low, high):
    """'1-4,8,16' -> [1, 2, 3, 4, 8, 16]: sorted, without duplicates, within [low, high]."""
    if not text.strip():
        raise UsageError(f"{name}: empty list")
    values = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            raise UsageError(f"{name}: empty item in {text!r}")
        bounds = part.split("-")
        try:
            if len(bounds) == 1:
                first = last = int(bounds[0])
            elif len(bounds) == 2:
                first, last = int(bounds[0]), int(bounds[1])
            else:
                raise ValueError(part)
        except ValueError:
            raise UsageError(f"{name}: {part!r} is not a number or a range like 1-4") from None
        if first > last:
            raise UsageError(f"{name}: range {part!r} runs backwards")
        if first < low or last > high:
            raise UsageError(f"{name}: {part!r} is outside {low} to {high}")
        values.update(range(first, last + 1))
    return sorted(values)


def run_id(point, rep):
    tunables = f"/{point.tunables}" if point.tunables else ""
    return f"{point.kind}/t{point.threads}/h{point.hold}/w{point.wait}{tunables}/r{rep}"


def plan_runs(plan):
    """Every run of a plan, in the interleaved order fixed by the plan's seed.

    Shuffling spreads slow drift of the machine (temperature, background load) over all
    grid points instead of letting it fall on the ones that happen to run last.
    """
    runs = [run_of(plan, point, rep) for point in plan_points(plan)
            for rep in range(plan["repeat"])]
    random.Random(plan["seed"]).shuffle(runs)
    return runs


def run_of(plan, point, rep):
    return {"id": run_id(point, rep), "point": point, "kind": point.kind,
            "threads": point.threads, "hold": point.hold, "wait": point.wait,
            "tunables": point.tunables, "rep": rep,
            "iters": plan["iters"][iters_key(point.hold, point.wait)]}


def plan_points(plan):
    return [Point(kind, threads, hold, wait, tunables) for kind in plan["kinds"]
            for threads in plan["threads"] for hold in plan["hold"] for wait in plan["wait"]
            for tunables in settings(plan.get("tunables"))]


def max_runs_per_point(plan):
    """Runs a point may get: --repeat, or up to --max-repeat when a precision is asked."""
    return plan["max_repeat"] if plan.get("precision") else plan["repeat"]


def precise_enough(ok_rows, precision):
    """Whether both figures' 95 % intervals of the median lie within +-precision % of the
    median. Below 6 runs no 95 % interval exists, so the answer is no."""
    for figure in schema.FIGURES:
        values = [r[figure + "_ns"] for r in ok_rows]
        low, high, level = stats.median_interval(values)
        if not values or level < 0.95:
            return False
        median = statistics.median(values)
        if max(median - low, high - median) > median * precision / 100:
            return False
    return True


def precision_round(plan, rows, number):
    """The next round of runs for precision on demand: one more run for every point whose
    intervals are still wider than the plan's precision and that may have more runs, in
    an order shuffled by the plan's seed and the round's number. Empty when none needs
    more. Pure: the same plan and rows give the same round, so a resumed sweep goes on
    where it stopped."""
    if not plan.get("precision"):
        return []
    by_point = {}
    for row in rows:
        by_point.setdefault(point_of(row), []).append(row)
    runs = []
    for point in plan_points(plan):
        done = by_point.get(point, [])
        ok = [r for r in done if r["status"] == "ok"]
        if len(done) >= max_runs_per_point(plan) or precise_enough(ok, plan["precision"]):
            continue
        runs.append(run_of(plan, point, len(done)))
    random.Random("%d/%d" % (plan["seed"], number)).shuffle(runs)
    return runs
