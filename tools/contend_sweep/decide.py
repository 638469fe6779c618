"""run --until-decided PCT: rounds added to the points a pilot could not decide.

The design is two looks with the error spent between them (Bonferroni alpha spending):
the first --repeat rounds (or, for a sweep extended with run --resume DIR
--until-decided, the rounds it held) are a pilot; the paired comparison of the pilot at the
threshold, at alpha / 2, gives for each point it cannot tell the rounds its spread
suggests would decide it; those points (every build and setting there, so that the runs
stay paired) get rounds up to that number, capped by --max-repeat, fixed once from the
pilot. The final comparison is tested at alpha / 2 again. A point decided falsely must be
decided falsely at one of the two looks, each at most alpha / 2 likely: the error rates
of "slower" and of "the same" hold at alpha, however the pilot turned out. Rounds are
never added for what the later rounds show, so there is no third look.

Pure: the pilot's rows and the plan give the same rounds every time; once the pilot is
done they are kept in the plan (decide.targets in meta.json), so the runs to go are
announced up front and a resumed sweep goes on where it stopped, whatever it reads.
"""
from . import compare, grid, outcomes, paired, results
from .exits import UsageError
from .point import cell_of, point_of

LOOKS = 2


def pilot_rounds(plan):
    pilot = plan["decide"].get("pilot") if isinstance(plan["decide"], dict) else None
    return pilot if isinstance(pilot, int) and pilot >= 1 else plan["repeat"]


def kept_targets(plan):
    """The targets the plan keeps, {cell: rounds}, or None where it keeps none yet."""
    kept = plan["decide"].get("targets") if isinstance(plan["decide"], dict) else None
    if not isinstance(kept, list):
        return None
    return {tuple(t[:3]): t[3] for t in kept if isinstance(t, list) and len(t) == 4}


def fix_targets(plan, rows):
    """Sizes the rounds from the pilot once and keeps them in the plan (meta.json):
    {cell: rounds}."""
    found = targets(plan, rows)
    if isinstance(plan["decide"], dict) and kept_targets(plan) is None:
        plan["decide"]["targets"] = [[*cell, rounds] for cell, rounds in sorted(found.items())]
    return found


def targets(plan, rows):
    """{cell: rounds} for the cells (workers, hold, wait) the pilot could not decide."""
    decide = plan["decide"]
    if not (isinstance(decide, dict) and isinstance(decide.get("threshold"), (int, float))
            and isinstance(decide.get("base"), str)):
        return {}  # a meta.json edited out of shape: no rounds added on its word
    kept = kept_targets(plan)
    if kept is not None:
        return kept
    pilot = [r for r in rows if (r.get("round") or 0) < pilot_rounds(plan)]
    sweep = results.Sweep("", "pilot", [], {"plan": plan, "finished": "pilot"}, pilot)
    try:
        c = paired.compare_builds(sweep, decide["base"], compare.DEFAULT_ALPHA,
                                  decide["threshold"])
    except UsageError:
        return {}  # nothing the pilot could pair: more rounds would pair nothing either
    found = {}
    for p in c.points:
        for f in p.figures:
            # A figure whose ratio moved during the pilot is told to be run again:
            # rounds added to this sweep would carry the same move.
            if f.outcome != outcomes.CANNOT_TELL or f.drifted:
                continue
            cell = (p.point.threads, p.point.hold, p.point.wait)
            wanted = min(f.rounds_suggested or plan["max_repeat"], plan["max_repeat"])
            found[cell] = max(found.get(cell, 0), wanted)
    return found


def runs_to_add(plan, rows, number):
    """How many runs the rounds from `number` on still add: every build and setting at
    each cell whose target lies beyond, one a round, less those recorded already."""
    wanted = targets(plan, rows)
    rounds = {}
    for row in rows:
        if (row.get("round") or 0) >= number:
            rounds.setdefault(point_of(row), set()).add(row.get("round"))
    return sum(max(0, min(wanted.get(cell_of(point), 0), plan["max_repeat"]) - number
                   - len(rounds.get(point, ())))
               for point in grid.plan_points(plan))


def next_round(plan, rows, number):
    """The runs of round `number`: one of every build and setting at each cell whose
    target lies beyond it. Empty when none does."""
    if number >= plan["max_repeat"]:
        return []
    wanted = targets(plan, rows)
    by_point = {}
    for row in rows:
        if (row.get("round") or 0) < number:
            by_point.setdefault(point_of(row), []).append(row)
    runs = [grid.run_of(plan, point, len(by_point.get(point, [])), number)
            for point in grid.plan_points(plan) if wanted.get(cell_of(point), 0) > number]
    return grid.shuffled(plan, number, runs)
