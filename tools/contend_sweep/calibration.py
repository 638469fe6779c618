"""Calibration: the iterations of a new plan's runs, sized by runs of contend.

It runs processes, so it lives beside the runs, not in the plan: making a plan
(plan.py) stays data, and a plan is complete, with its iterations, before its first run.
"""
from . import schema
from .runner import calibrate_iters, run_contend


def complete(plan, run=run_contend, show=None):
    """Fills in the plan's iterations: as given, taken from the sweep it is made like
    (run --like), or calibrated with runs that `run` makes (run_contend here, a fleet's
    host's own there: a run's iterations are sized on the machine that makes it). A new
    plan is complete before its first run. `show` is given a line of what is being
    calibrated as it starts, and '' when done."""
    if plan.get("iters"):
        return
    if plan["iters_given"] is not None:
        plan["iters"] = {schema.iters_key(h, w, t): plan["iters_given"] for t in plan["threads"]
                         for h in plan["hold"] for w in plan["wait"]}
    else:
        plan["iters"] = calibrate(plan, run, show or (lambda line: None))


def calibrate(plan, run, show):
    """Iterations per cell (worker count, hold, wait): the same for every build and
    setting there, so that their runs pair and come from the same experiment; sized on
    the slowest build, so that no run lasts much longer than the target, and each worker
    count on its own, so that none is much shorter either (one worker does in a second
    many times what fifteen do). The most workers first: a cell's first probe starts from
    a tenth of the count of the cell above, which at fewer workers takes at most about as
    long, so each cell needs a probe or two. `run` makes the runs."""
    iters = {}
    for hold in plan["hold"]:
        for wait in plan["wait"]:
            above = None
            for threads in sorted(plan["threads"], reverse=True):
                chosen = []
                for kind in plan["kinds"]:
                    show("calibrating iterations: %s threads=%d hold=%d wait=%d"
                         % (kind, threads, hold, wait))
                    n, rec = calibrate_iters(plan["binaries"][kind], threads, hold, wait,
                                             plan["target_s"], plan["timeout"], run,
                                             start=max(1000, above // 10) if above else 1000)
                    if n is not None:
                        chosen.append(n)
                # A build that cannot even be calibrated will fail its runs, and say why
                # there.
                iters[schema.iters_key(hold, wait, threads)] = min(chosen) if chosen \
                    else above or 1000
                above = min(chosen) if chosen else above
    show("")
    return iters
