"""The grid of a sweep: parsing of list arguments and the interleaved run order."""
import random

MAX_THREADS = 128
MAX_COUNT = 1073741823


class GridError(ValueError):
    """A grid argument that cannot be used; the message names it."""


def parse_int_list(text, name, low, high):
    """'1-4,8,16' -> [1, 2, 3, 4, 8, 16]: sorted, without duplicates, within [low, high]."""
    if not text.strip():
        raise GridError("%s: empty list" % name)
    values = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            raise GridError("%s: empty item in %r" % (name, text))
        bounds = part.split("-")
        try:
            if len(bounds) == 1:
                first = last = int(bounds[0])
            elif len(bounds) == 2:
                first, last = int(bounds[0]), int(bounds[1])
            else:
                raise ValueError(part)
        except ValueError:
            raise GridError("%s: %r is not a number or a range like 1-4" % (name, part)) from None
        if first > last:
            raise GridError("%s: range %r runs backwards" % (name, part))
        if first < low or last > high:
            raise GridError("%s: %r is outside %d to %d" % (name, part, low, high))
        values.update(range(first, last + 1))
    return sorted(values)


def run_id(kind, threads, hold, wait, rep):
    return "%s/t%d/h%d/w%d/r%d" % (kind, threads, hold, wait, rep)


def plan_runs(plan):
    """Every run of a plan, in the interleaved order fixed by the plan's seed.

    Shuffling spreads slow drift of the machine (temperature, background load) over all
    grid points instead of letting it fall on the ones that happen to run last.
    """
    runs = []
    for kind in plan["kinds"]:
        for threads in plan["threads"]:
            for hold in plan["hold"]:
                for wait in plan["wait"]:
                    for rep in range(plan["repeat"]):
                        runs.append({"id": run_id(kind, threads, hold, wait, rep), "kind": kind,
                                     "threads": threads, "hold": hold, "wait": wait, "rep": rep,
                                     "iters": plan["iters"][str(hold) + "/" + str(wait)]})
    random.Random(plan["seed"]).shuffle(runs)
    return runs
