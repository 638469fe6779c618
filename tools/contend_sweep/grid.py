"""The grid of a sweep: its points, the parsing of list arguments, the interleaved order."""
import itertools
import random

from . import schema
from .exits import UsageError
from .point import Point, cell_of, point_of
from .summary import precise_enough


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
    return f"{point.build}/t{point.threads}/h{point.hold}/w{point.wait}{tunables}/r{rep}"


# plan["order"] of a sweep run in rounds. A plan without it was made before: its runs
# keep the order they were planned in, so that a resumed sweep runs what it lacks.
ROUNDS = "rounds"


def in_rounds(plan):
    return plan.get("order") == ROUNDS


def plan_runs(plan):
    """Every run the plan has from the start (--repeat of each point), in its order.

    In rounds: round r holds run r of every point (every build and tunable setting),
    shuffled within the round by the plan's seed and r. The builds of a point then meet
    the same state of the machine round after round, which pairs their runs, and slow
    drift (temperature, background load) falls on all points alike.
    Older plans: all runs in one order shuffled by the seed.
    """
    if in_rounds(plan):
        return [run for number in range(plan["repeat"])
                for run in shuffled(plan, number, [run_of(plan, point, number, number)
                                                   for point in plan_points(plan)])]
    runs = [run_of(plan, point, rep) for point in plan_points(plan)
            for rep in range(plan["repeat"])]
    random.Random(plan["seed"]).shuffle(runs)
    return runs


def shuffled(plan, number, runs):
    """The runs of round `number` in the order the plan's seed gives them."""
    random.Random("%d/%d" % (plan["seed"], number)).shuffle(runs)
    return runs


def run_of(plan, point, rep, number=None):
    """A run to make: its id (stable across resumes), its point, its repetition, and its
    round (None in plans made before rounds)."""
    return {"id": run_id(point, rep), "point": point, "build": point.build,
            "kind": build_kind(plan, point.build), "threads": point.threads,
            "hold": point.hold, "wait": point.wait, "tunables": point.tunables, "rep": rep,
            "round": number, "iters": schema.iters_of(plan, point.threads, point.hold, point.wait)}


def build_kind(plan, build):
    """The lock kind of a build, as read from its executable when the sweep was planned;
    plans made before that named each build after its kind."""
    return (plan.get("build_kinds") or {}).get(build, build)


def plan_points(plan):
    return [Point(build, threads, hold, wait, tunables) for build in plan["kinds"]
            for threads in plan["threads"] for hold in plan["hold"] for wait in plan["wait"]
            for tunables in settings(plan.get("tunables"))]


def max_runs_per_point(plan):
    """Runs a point may get: --repeat, or up to --max-repeat when a precision is asked or
    rounds are added until decided."""
    return plan["max_repeat"] if plan.get("precision") or plan.get("decide") \
        else plan["repeat"]


def first_precision_round(plan):
    """The number of the first round that --precision may add."""
    return plan["repeat"] if in_rounds(plan) else 1


def precision_round(plan, rows, number):
    """Round `number` of those that precision on demand adds: one more run for every
    point whose intervals are still wider than the plan's precision and that may have
    more runs. Empty when none needs more. Pure: the same plan and rows give the same
    round, so a resumed sweep goes on where it stopped.

    In rounds, a point that needs more gets a run of every build and tunable setting in
    the round, so that their runs stay paired; what it needs is judged on the rounds
    before this one, so a round cut short is the same round when resumed (the caller
    skips the runs already recorded). Older plans add runs point by point."""
    if not plan.get("precision"):
        return []
    if in_rounds(plan):
        return paired_precision_round(plan, rows, number)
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
    return shuffled(plan, number, runs)


def paired_precision_round(plan, rows, number):
    by_point = {}
    for row in rows:
        if (row.get("round") or 0) < number:
            by_point.setdefault(point_of(row), []).append(row)
    points = plan_points(plan)
    wanting = set()
    for point in points:
        done = by_point.get(point, [])
        ok = [r for r in done if r["status"] == "ok"]
        if len(done) < max_runs_per_point(plan) and not precise_enough(ok, plan["precision"]):
            wanting.add(cell_of(point))
    runs = [run_of(plan, point, len(by_point.get(point, [])), number) for point in points
            if cell_of(point) in wanting
            and len(by_point.get(point, [])) < max_runs_per_point(plan)]
    return shuffled(plan, number, runs)
