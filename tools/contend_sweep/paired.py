"""contend-sweep compare DIR --base NAME: the builds and settings of one sweep, run against run.

A sweep of several builds (run --bin NAME=PATH) or tunable settings (--tunable) runs every
one of them in each round, side by side in time. The machine's weather (other work, clock,
temperature) is then largely shared by the runs of one round, so the ratio of two runs of
one round carries far less of it than the ratio of two medians taken apart. compare_builds()
pairs, for every other treatment and every point, the base's run and the other's run of
each round, and tests the log ratios (stats.paired_log_ratio_test). It returns the same
plain data as compare.compare(), so that the table, the page, the JSON and the gate are
theirs.

--base names a build (every other build against it, setting by setting), a setting as its
GLIBC_TUNABLES text (every other setting against it, build by build), or both as
BUILD/SETTING (every other build and setting against that one).
"""
import dataclasses
import statistics
from dataclasses import dataclass

from . import compare, compare_warnings, grid, outcomes, stats
from .words import command, count
from .exits import UsageError
from .point import Point, build_of

FIGURES = compare.FIGURES


@dataclass(frozen=True)
class Explanation:
    """A counted figure of one point's pairs (futex calls, sleeps, fairness), compared as
    the timed figures are: the geometric mean of the per-round ratios other / base, its
    95 % t interval and the paired t-test's p (not adjusted: it explains, it does not
    decide)."""
    point: Point
    sweep: str
    what: str  # the runs.csv column, or "fairness_ratio"
    label: str
    pairs: int
    base_median: float
    other_median: float
    ratio: float
    ci_low: float
    ci_high: float
    p_value: float


# What may explain a difference, where counted: (name, words in the table).
EXPLAINING = (("futex_waits_per_acquisition", "futex waits/acq"),
              ("futex_wakes_per_acquisition", "futex wakes/acq"),
              ("sleeps_per_acquisition", "sleeps/acq"),
              ("fairness_ratio", "fairness"),
              # run --detail's (detail_records.merge): the waits and the throughput.
              ("wait_p50_ns", "wait p50"), ("wait_p99_ns", "wait p99"),
              ("acquisitions_per_s", "acquisitions/s"))


def counted_value(row, what):
    """A counted figure of a run; None where not counted."""
    if what == "fairness_ratio":
        return row["slowest_ns"] / row["fastest_ns"] if row.get("fastest_ns") else None
    return row.get(what)


def explanations(point, name, pairs):
    """An Explanation per counted figure every pair holds above 0 on both sides (a
    ratio to 0, as of futex calls with one worker, says nothing)."""
    found = []
    for what, words in EXPLAINING:
        values = [(counted_value(b, what), counted_value(o, what)) for b, o in pairs]
        if not values or not all(v is not None and v > 0 for pair in values for v in pair):
            continue
        bs, os_ = [b for b, _ in values], [o for _, o in values]
        ratio, low, high, p = stats.paired_log_ratio_test(bs, os_)
        found.append(Explanation(point, name, what, words, len(values),
                                 statistics.median(bs), statistics.median(os_), ratio, low,
                                 high, p))
    return found


def treatment_of(row):
    return build_of(row), row.get("tunables") or ""


def position_of(row):
    return row["threads"], row["hold"], row["wait"]


def treatments(sweep):
    """Every (build, setting) of the sweep's plan and runs, in the plan's order."""
    found = {}
    plan = sweep.meta.get("plan") if isinstance(sweep.meta, dict) else None
    if isinstance(plan, dict):
        for p in grid.plan_points(plan):
            found[(p.build, p.tunables)] = None
    for row in sweep.runs:
        found[treatment_of(row)] = None
    return list(found)


def names_words(builds, settings):
    return ", ".join(builds + [s for s in settings if s])


def resolve_base(given, sweep):
    """(base build or None, base setting or None) for --base; a UsageError naming the
    choices where the sweep has no such build or setting, or nothing to set against it."""
    found = treatments(sweep)
    builds = list(dict.fromkeys(b for b, _ in found))
    settings = list(dict.fromkeys(s for _, s in found))
    if given is None and len(found) < 2:
        raise UsageError("compare needs at least two sweep directories, or one that holds "
                         "several builds or tunable settings (with --base)")
    if given is not None:
        # Neither a name nor a setting holds a blank: one pasted around it is no part of it.
        given = given.strip()
        if not given:
            raise UsageError("--base: empty; give a build's name, a setting or both as "
                             "BUILD/SETTING")
    if given is None:
        raise UsageError(f"{sweep.path} holds several builds or settings ("
                         f"{names_words(builds, settings)}): name the base with --base "
                         "BUILD, --base SETTING or --base BUILD/SETTING")
    if "/" in given:
        build, setting = given.split("/", 1)
        known = build in builds and setting in settings
    else:
        build, setting = (given, None) if given in builds else (None, given)
        known = given in builds or given in settings
    if not known:
        raise UsageError(f"--base {given}: {sweep.path} has no such build or setting "
                         f"(builds: {', '.join(builds)}; settings: "
                         f"{', '.join(s for s in settings if s) or 'none'})")
    others = [t for t in found if t != (build, setting) and counterpart(t, build, setting)]
    if not others:
        raise UsageError(f"--base {given}: {sweep.path} holds nothing else to compare it "
                         "with in the same " + ("setting" if setting is None else "build"))
    return build, setting


def counterpart(treatment, build, setting):
    """The base run of the same round for a run of `treatment`: the same setting in the
    base build, the same build in the base setting, or the base build and setting."""
    b, s = treatment
    base = (build if build is not None else b, setting if setting is not None else s)
    return None if base == treatment else base


def label(treatment, build, setting):
    """What an other treatment is called in the table: what differs from the base."""
    b, s = treatment
    if build is None:
        return s or "no tunables"
    if setting is None:
        return b
    return f"{b}/{s}"


def shown_point(treatment, position, build, setting):
    """The point as a row of the table shows it: what both sides share beyond the
    worker, hold and wait counts (the setting compared across builds, the build across
    settings)."""
    b, s = treatment
    threads, hold, wait = position
    return Point(b if build is None else "", threads, hold, wait,
                 s if setting is None else "")


def cells(sweep):
    """{(treatment, position): {round: [rows]}} and {(treatment, position): runs recorded}
    counting the plan's points with none. Files written before rounds were recorded pair
    by repetition number."""
    by_round, planned = {}, {}
    plan = sweep.meta.get("plan") if isinstance(sweep.meta, dict) else None
    if isinstance(plan, dict):
        for p in grid.plan_points(plan):
            planned[((p.build, p.tunables), (p.threads, p.hold, p.wait))] = 0
    for row in sweep.runs:
        key = (treatment_of(row), position_of(row))
        planned[key] = planned.get(key, 0) + 1
        number = row.get("round")
        by_round.setdefault(key, {}).setdefault(row["rep"] if number is None else number,
                                                []).append(row)
    return by_round, planned


def good(rows):
    """The run of a round, where the one run recorded there succeeded."""
    return rows[0] if len(rows) == 1 and rows[0]["status"] == "ok" else None


def any_ok(rounds):
    """Whether a side succeeded in any run, paired or not: a side whose good runs share a
    round (runs.csv merged or edited) did not fail."""
    return any(r["status"] == "ok" for rows in rounds.values() for r in rows)


def crowded_rounds(name, point, base_rounds, other_rounds):
    """A line for rounds that hold more than one run of a side, which a sweep never
    records: no run of theirs can be told as the round's, so they make no pair."""
    numbers = sorted({n for rounds in (base_rounds, other_rounds)
                      for n, rows in rounds.items() if len(rows) > 1})
    if not numbers:
        return []
    rounds = ("round %d holds" % numbers[0] if len(numbers) == 1
              else "rounds %s hold" % ", ".join(map(str, numbers)))
    return [f"warning: {name} at {point.label(bool(point.build))}: {rounds} several runs "
            "of one side (runs.csv merged or edited?): not paired"]


def all_rows(rounds):
    return [r for rows in rounds.values() for r in rows]


def failed_where_base_ran(base_rows, other_rows):
    """The runs of the other side that failed in a round where the base's run was good:
    the other build failed what the base passed."""
    good_rounds = {round_of(r) for r in base_rows if r["status"] == "ok"}
    return sum(r["status"] != "ok" and round_of(r) in good_rounds for r in other_rows)


def crowded_count(base_rows, other_rows):
    """The rounds where a side holds more than one run."""
    found = 0
    for rows in (base_rows, other_rows):
        numbers = [round_of(r) for r in rows]
        found += sum(numbers.count(n) > 1 for n in set(numbers))
    return found


def round_of(row):
    return row["rep"] if row.get("round") is None else row["round"]


def unequal_lengths(name, point, pairs):
    """A line for pairs whose two runs were of other iteration counts, as the unpaired
    comparison says of its sweeps."""
    differ = [(b["iters"], o["iters"]) for b, o in pairs if b["iters"] != o["iters"]]
    if not differ:
        return []
    b, o = differ[0]
    return [f"warning: {name} at {point.label(bool(point.build))}: {len(differ)} of "
            f"{len(pairs)} pairs ran other iteration counts ({o} against the base's {b}): "
            "runs of other lengths are not the same measurement"]


def pairs_of(base_rounds, other_rounds):
    """([(base row, other row)], dropped): the rounds where both sides ran well, and the
    count of the rounds of both sides that made no pair (a run failed, or a side holds
    several). A round where one side has no run at all (a sweep stopped within it) is
    not dropped: it is not complete yet (incomplete_rounds)."""
    pairs, dropped = [], 0
    for number in sorted(set(base_rounds) & set(other_rounds)):
        b, o = good(base_rounds[number]), good(other_rounds[number])
        if b is not None and o is not None:
            pairs.append((b, o))
        else:
            dropped += 1
    return pairs, dropped


def incomplete_rounds(base_rounds, other_rounds):
    """The rounds where one side has a run and the other none: not yet made."""
    return len(set(base_rounds) ^ set(other_rounds))


def compare_builds(sweep, base, alpha=compare.DEFAULT_ALPHA, threshold=None):
    """The comparison of the treatments of one sweep against the base (--base's text;
    None where the sweep holds one treatment only, which is refused)."""
    if sweep.runs is None:
        raise UsageError(f"{sweep.path}: no runs.csv, so nothing to test")
    build, setting = resolve_base(base, sweep)
    lines = []
    # A sweep that added rounds until decided looked twice: each look gets its share of
    # alpha, so that the error rates of the whole hold (run --until-decided).
    looks = looks_of(sweep)
    if looks > 1:
        lines.append(f"note: {sweep.name} added rounds until decided ({looks} looks): each "
                     f"is tested at alpha {alpha:g}/{looks}, so that the error rates hold at "
                     f"{alpha:g}")
        alpha = alpha / looks
    by_round, planned = cells(sweep)
    raw, failures, why, incomplete = [], [], [], {}
    for treatment in treatments(sweep):
        base_treatment = counterpart(treatment, build, setting)
        if base_treatment is None:
            continue
        name = label(treatment, build, setting)
        positions = sorted({pos for t, pos in planned if t in (treatment, base_treatment)},
                           key=lambda p: (p[1], p[2], p[0]))
        for position in positions:
            point = shown_point(treatment, position, build, setting)
            other_rounds = by_round.get((treatment, position), {})
            base_rounds = by_round.get((base_treatment, position), {})
            if not any_ok(other_rounds):
                if (treatment, position) in planned:
                    failures.append(compare.Failure(name, point,
                                                    planned[(treatment, position)]))
                continue
            if not any_ok(base_rounds):
                lines.append(f"warning: the base {base_name(build, setting)} has "
                             f"no good run at {point.label(bool(point.build))}: {name} not "
                             "compared there")
                continue
            lines += crowded_rounds(name, point, base_rounds, other_rounds)
            pairs, dropped = pairs_of(base_rounds, other_rounds)
            incomplete[name] = (incomplete.get(name, 0)
                                + incomplete_rounds(base_rounds, other_rounds))
            lines += unequal_lengths(name, point, pairs)
            sides = (all_rows(base_rounds), all_rows(other_rounds))
            if not pairs:
                # Nothing to test, but what failed where the base ran well is still a
                # failure of this build.
                failed = failed_where_base_ran(*sides)
                if failed:
                    failures.append(compare.Failure(name, point, len(sides[1]), failed))
                else:
                    lines.append(f"warning: {name} at {point.label(bool(point.build))}: no "
                                 "round where both it and the base ran well: not compared "
                                 "there")
                continue
            why += explanations(point, name, pairs)
            for figure in FIGURES:
                raw.append((point, name, figure, pairs, dropped, sides))
    if not raw and not failures:
        # As for sweeps that share no point: a gate that compared nothing has passed
        # nothing.
        crowded = any("several runs of one side" in line for line in lines)
        raise UsageError(f"{sweep.path}: nothing to compare: no round where the base "
                         f"{base_name(build, setting)} and another ran well"
                         + ("; rounds that hold several runs of one side (runs.csv merged "
                            "or edited?) make no pair" if crowded else ""))
    lines += incomplete_warnings(sweep, incomplete)
    c = assemble(sweep, (build, setting), raw, failures, lines, alpha, threshold)
    return dataclasses.replace(c, explanations=tuple(why))


def assemble(sweep, base, raw, failures, lines, alpha, threshold):
    """compare.Comparison of the pairs: the tests of every figure together
    (outcomes.paired_figures: the spread shared by the figures of one worker count where
    they agree on it; the adjustments over every figure compared)."""
    values = [([b[f"{figure}_ns"] for b, _ in pairs], [o[f"{figure}_ns"] for _, o in pairs])
              for _, _, figure, pairs, _, _ in raw]
    decided = outcomes.paired_figures(
        [(bs, os_, (name, point.threads, figure))
         for (point, name, figure, _, _, _), (bs, os_) in zip(raw, values)], alpha,
        threshold)
    by_point = {}
    names = [base_name(*base)]
    unfinished = compare.unfinished_sweep(sweep)
    for (point, name, figure, pairs, dropped, sides), (bs, os_), (outcome, t, spread, adj) \
            in zip(raw, values, decided):
        names += [name] if name not in names else []
        by_point.setdefault(point, []).append(compare.FigureComparison(
            name, figure, len(pairs), len(pairs), statistics.median(bs),
            statistics.median(os_), t.ratio, t.low, t.high, t.p, adj,
            outcome.word in (outcomes.SLOWER, outcomes.FASTER),
            outcome.word == outcomes.SLOWER,
            **compare.outcome_fields(outcome, threshold, len(pairs)),
            lowest_round=min(o / b for b, o in zip(bs, os_)),
            highest_round=max(o / b for b, o in zip(bs, os_)),
            **compare.point_quality(sides[0], sides[1], [sweep, sweep]),
            unfinished=unfinished, failed_runs=failed_where_base_ran(*sides),
            pairs=len(pairs), dropped=dropped, crowded=crowded_count(*sides),
            spread_shared=spread.shared,
            iters_differ=any(b["iters"] != o["iters"] for b, o in pairs)))
    order = sorted(by_point, key=Point.series_order)
    points = tuple(compare.PointComparison(p, tuple(by_point[p])) for p in order)
    for f in failures:
        names += [f.sweep] if f.sweep not in names else []
    warnings = (compare_warnings.state_warnings([sweep])
                + rounds_warning(sweep) + lines + shared_note(points)
                + dropped_warnings(points) + too_few_pairs(raw))
    return compare.Comparison(tuple(names), base[0] is not None, alpha, threshold, points,
                              tuple(warnings), tuple(failures), design="paired")


def shared_note(points):
    """Where figures of one worker count shared their spread, how many: the intervals
    and tests there lean on their neighbours' rounds too."""
    figures = [f for p in points for f in p.figures]
    shared = sum(f.spread_shared > 1 for f in figures)
    if not shared:
        return []
    return [f"note: {shared} of {len(figures)} figures share the spread of their log "
            "ratios with the other points of their worker count (the Brown-Forsythe test "
            f"does not tell their spreads apart at {outcomes.SHARE_LEVEL:g}): their "
            "intervals and tests use it"]


def looks_of(sweep):
    """The looks at the data a sweep's plan records: 1, or those of run --until-decided
    (2; a meta.json edited into something else than a count still had them)."""
    plan = sweep.meta.get("plan") if isinstance(sweep.meta, dict) else None
    decide = plan.get("decide") if isinstance(plan, dict) else None
    if decide is None:
        return 1
    looks = decide.get("looks") if isinstance(decide, dict) else None
    return looks if isinstance(looks, int) and 2 <= looks <= 100 else 2


def base_name(build, setting):
    if build is None:
        return setting or "no tunables"
    return build if setting is None else f"{build}/{setting}"


def rounds_warning(sweep):
    if any(r.get("round") is None for r in sweep.runs):
        return [f"warning: {sweep.name} was recorded before runs were grouped in rounds: "
                "its runs are paired by repetition number, which does not share a round's "
                "conditions"]
    return []


def dropped_warnings(points):
    """One line per other treatment that lost rounds, with how many."""
    lost = {}
    for p in points:
        f = p.figures[0]
        if f.dropped:
            lost[f.sweep] = lost.get(f.sweep, 0) + f.dropped
    return [f"warning: {name}: {count(n, 'round')} dropped, where it "
            "or the base failed" for name, n in lost.items()]


def incomplete_warnings(sweep, incomplete):
    """One line per other treatment whose rounds are not all made on both sides (a sweep
    stopped within a round): no run of them failed, and they are not compared."""
    return [f"warning: {name}: {count(rounds, 'round')} of its points with a run of "
            "one side only, not compared: the sweep "
            + ("was interrupted" if isinstance(sweep.meta, dict)
               and sweep.meta.get("interrupted") else "did not finish")
            + f" before them ('{command('run', '--resume', sweep.path)}' completes them)"
            for name, rounds in incomplete.items() if rounds]


def too_few_pairs(raw):
    few = sorted({len(pairs) for _, _, _, pairs, _, _ in raw if len(pairs) < 2})
    if not few:
        return []
    return ["warning: a point with a single pair has no test (no spread to judge a "
            "difference by): run more rounds (--repeat)"]
