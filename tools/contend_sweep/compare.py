"""contend-sweep compare: is a difference between sweeps real?

compare() turns loaded sweeps into plain data: for every grid point they share and both
figures, the medians, their ratio (other / base) with a bootstrap confidence interval,
the two-sided Mann-Whitney U p-value over the runs, the same adjusted for the number of
figures tested (Benjamini-Hochberg), and whether the figure differs or regressed.
A point one build planned but never measured (every run failed, or none was made) is a
failure of that build, not a point to leave out. Where the sweeps are not alike enough for
their figures to mean the same (one still being written, one counted under perf, other
iteration counts), the comparison carries a warning.
render_text() and plot.compare_chart() present it; nothing here writes files or prints.
"""
import math
import os
import statistics
from dataclasses import asdict, dataclass
from fractions import Fraction

from . import compare_warnings, grid, interference, outcomes, schema, stats, words
from .exits import UsageError
from .point import Point, match_point, point_of

FIGURES = schema.FIGURES
DEFAULT_ALPHA = 0.05


@dataclass(frozen=True)
class FigureComparison:
    """One figure of one other sweep against the base at one grid point."""
    sweep: str
    figure: str
    runs_base: int
    runs_other: int
    base_median: float
    other_median: float
    ratio: float  # other / base; nan where the base median is 0
    ci_low: float  # the bootstrap interval of the ratio, at stats.LEVEL
    ci_high: float
    p_value: float  # two-sided Mann-Whitney U
    # Adjusted over every figure compared: without a threshold the p above
    # (Benjamini-Hochberg); with one, Holm's of the test against the band's nearer edge,
    # which decides slower and faster.
    p_adjusted: float
    differs: bool  # adjusted p below alpha (and moved beyond the threshold, if one is set)
    regression: bool  # differs, and other is slower (more ns per increment)
    # What the figure shows (outcomes.py): slower, faster, same (within the threshold),
    # cannot-tell (yet), or not-shown (no threshold, no difference shown); and in words.
    outcome: str = ""
    outcome_words: str = ""
    half_width_percent: float = math.nan  # how far the 95 % interval reaches from the ratio
    tost_p: float = math.nan  # the band's two one-sided tests (paired), the larger p
    rounds_suggested: object = None  # rounds (runs a side) that would decide, at the spread
    drifted: bool = False  # the sweep's first and last rounds disagree on the word
    # The data's quality at the point, both sides: the median share of the pinned CPUs'
    # time that other processes and other guests (steal) took, a sweep that did not
    # finish, and the runs of the other side that failed where the base's ran well.
    other_share: object = None
    steal_share: object = None
    unfinished: bool = False
    failed_runs: int = 0
    # The two sides' runs were of other iteration counts: not the same measurement.
    iters_differ: bool = False
    # Of a figure compared run against run (paired.py; their defaults elsewhere): the
    # pairs, which runs_base and runs_other then count on both sides alike.
    pairs: int = 0
    dropped: int = 0  # rounds with a run recorded that made no pair (a side failed)
    # Rounds holding several runs of a side, which a sweep never records: runs.csv was
    # merged or edited, and the point's record cannot be trusted to decide.
    crowded: int = 0
    lowest_round: object = None  # the smallest and largest per-round ratio other / base
    highest_round: object = None
    spread_shared: int = 1  # the figures whose spread of log ratios its tests use

    @property
    def direction(self):
        return "slower" if self.ratio > 1 else "faster"


# The fields only a comparison run against run gives: the JSON of sweeps compared apart
# holds none of them.
PAIRED_FIELDS = ("pairs", "dropped", "crowded", "lowest_round", "highest_round",
                 "spread_shared")


@dataclass(frozen=True)
class Failure:
    """A point another sweep planned without a single good run there."""
    sweep: str
    point: Point
    runs: int  # recorded there, all failed; 0 where none was run
    # Of a paired point whose good runs never shared a round with the base's: the runs
    # that failed in rounds where the base ran well (0 for a point without a good run).
    failed_where_base_ran: int = 0

    def text(self, across_kinds):
        if self.failed_where_base_ran:
            what = ("%d of %d runs failed in rounds the base ran well, and no round holds "
                    "a good run of both" % (self.failed_where_base_ran, self.runs))
        else:
            what = ("all %s failed" % words.count(self.runs, "run")
                    if self.runs else "no run recorded (the sweep did not finish)")
        return "failure: %s at %s: %s" % (self.sweep, self.point.label(not across_kinds),
                                          what)


@dataclass(frozen=True)
class PointComparison:
    point: Point  # build is "" when single-build sweeps are matched across builds
    figures: tuple  # FigureComparison per other sweep, fastest then slowest


@dataclass(frozen=True)
class Comparison:
    names: tuple  # base first
    across_kinds: bool
    alpha: float
    threshold: object  # percent, or None
    points: tuple  # PointComparison in the grid's order
    warnings: tuple
    failures: tuple = ()  # Failure per point another sweep planned but did not measure
    # "unpaired": sweeps run apart, their runs tested as two samples; "paired": the
    # builds or settings of one sweep, run against run of one round (paired.py).
    design: str = "unpaired"
    # What may explain a paired difference: the futex calls, sleeps and fairness of the
    # same pairs, compared the same way (paired.Explanation); not part of the verdict.
    explanations: tuple = ()

    @property
    def figures(self):
        return [f for p in self.points for f in p.figures]

    @property
    def differing(self):
        return sum(f.differs for f in self.figures)

    @property
    def regressions(self):
        return [f for f in self.figures if f.regression]

    def as_json(self):
        """Plain data for json.dump: one record per point, sweep and figure; no NaN."""
        def clean(value):
            return None if isinstance(value, float) and not math.isfinite(value) else value

        records = []
        left_out = () if self.design == "paired" else PAIRED_FIELDS
        for p in self.points:
            for f in p.figures:
                fields = {k: clean(v) for k, v in asdict(f).items() if k not in left_out}
                records.append({**point_json(p.point), **fields,
                                "lost_share": interference.lost_of(f),
                                "quality": quality_words(f)})
        return {"base": self.names[0], "others": list(self.names[1:]),
                "across_kinds": self.across_kinds, "alpha": self.alpha,
                "threshold_percent": self.threshold, "design": self.design,
                **method_records(self),
                "adjustment": ADJUSTMENT if self.threshold is None else BAND_ADJUSTMENT,
                "outcomes": band_words(self),
                "warnings": list(self.warnings), "figures": records,
                "failures": [{"sweep": f.sweep, **point_json(f.point), "runs": f.runs,
                              "failed_where_base_ran": f.failed_where_base_ran,
                              "text": f.text(self.across_kinds)} for f in self.failures],
                "explanations": [{**point_json(e.point),
                                  **{k: clean(v) for k, v in asdict(e).items()
                                     if k != "point"}} for e in self.explanations]}


UNPAIRED_NOTE = ("note: these sweeps ran apart, so their runs cannot be paired; both builds in "
                 "one sweep (run --bin A=PATH --bin B=PATH, then compare DIR --base A) pair "
                 "the runs of each round, a more sensitive test")
PAIRED_TEST = "paired t-test on the log ratios of the runs of one round, two-sided"
ADJUSTMENT = "Benjamini-Hochberg"
# With a threshold, of the test against the band's edge, over every figure compared.
BAND_ADJUSTMENT = "Holm"
# How each design compares, in the words the table, the page and the JSON all give: the
# ratio, its interval and the test. The JSON's "test" keeps the texts it had, for
# scripts that match them.
METHODS = {
    "paired": {"ratio": "the geometric mean of the per-round ratios other / base",
               "interval": f"{stats.LEVEL_PERCENT}% Student t interval of the mean log "
               "ratio, as a ratio",
               "test": PAIRED_TEST},
    "unpaired": {"ratio": "the median of the other sweep over the base's",
                 "interval": f"{stats.LEVEL_PERCENT}% percentile bootstrap of the ratio of "
                 "medians, "
                 f"{stats.BOOTSTRAP_ROUNDS} rounds, seed {stats.BOOTSTRAP_SEED}",
                 "test": "Mann-Whitney U, two-sided"},
}


def method_records(c):
    """The JSON's words for the ratio, the test and the interval; for sweeps run apart,
    the note that pairing would see more."""
    method = METHODS[c.design]
    note = {} if c.design == "paired" else {"note": UNPAIRED_NOTE[len("note: "):]}
    return {"test": method["test"], "interval": method["interval"], "ratio": method["ratio"],
            **note}


def point_json(point):
    """A point's keys in the JSON: its build, and under "kind" the same name, as the
    JSON said before builds were named (where a build is named after its kind)."""
    return {"kind": point.build, **point._asdict()}


def figures_by_point(sweep, across_kinds):
    """{point: {figure: [values of the good runs]}}"""
    found = {}
    for row in sweep.runs:
        if row["status"] == "ok":
            per = found.setdefault(match_point(row, across_kinds), {f: [] for f in FIGURES})
            for figure in FIGURES:
                per[figure].append(row[f"{figure}_ns"])
    return found


def planned_points(sweep, across_kinds):
    """{point: runs recorded there}: the points of the sweep's plan (meta.json) and those
    of its runs, good or failed."""
    plan = sweep.meta.get("plan") if isinstance(sweep.meta, dict) else None
    found = {}
    if isinstance(plan, dict):
        for p in grid.plan_points(plan):
            found[match_point(p._asdict(), across_kinds)] = 0
    for row in sweep.runs:
        key = match_point(row, across_kinds)
        found[key] = found.get(key, 0) + 1
    return found


def compare(sweeps, alpha=DEFAULT_ALPHA, threshold=None):
    """The comparison of two or more sweeps (results.Sweep, with their runs), the first
    being the base. threshold: percent a figure must also have moved by to differ."""
    if len(sweeps) < 2:
        raise UsageError("compare needs at least two sweep directories")
    for sw in sweeps:
        if sw.runs is None:
            raise UsageError(f"{sw.path}: no runs.csv, so nothing to test")
    repeats = []
    sweeps = [compare_warnings.once_per_run(sw, repeats) for sw in sweeps]
    across_kinds = all(len({point_of(r).build for r in sw.runs}) == 1 for sw in sweeps)
    indexed = [figures_by_point(sw, across_kinds) for sw in sweeps]
    planned = [planned_points(sw, across_kinds) for sw in sweeps]
    names = tuple(sw.name for sw in sweeps)
    failures = tuple(Failure(name, point, plan[point])
                     for name, plan, index in zip(names[1:], planned[1:], indexed[1:])
                     for point in sorted(plan, key=Point.series_order)
                     if point not in index)
    common = set(indexed[0]).intersection(*indexed[1:])
    if not common and not failures:
        raise UsageError("the sweeps share no grid point")
    raw = []  # (point, sweep name, figure, base values, other values)
    for point in sorted(common, key=Point.series_order):
        for name, index in zip(names[1:], indexed[1:]):
            for figure in FIGURES:
                raw.append((point, name, figure, indexed[0][point][figure],
                            index[point][figure]))
    pvalues = [stats.mann_whitney_u(b, o)[1] for _, _, _, b, o in raw]
    # Without a band, a difference from 1 at a false discovery rate of alpha; with one,
    # a figure beyond the band at a familywise error of alpha (outcomes.py).
    adjusted = stats.benjamini_hochberg(pvalues) if threshold is None else stats.holm(
        [outcomes.beyond_apart(b, o, threshold) for _, _, _, b, o in raw])
    rows = [rows_by_point(sw, across_kinds) for sw in sweeps]
    unfinished = {sw.name: unfinished_sweep(sw) for sw in sweeps}
    by_point = {}
    for (point, name, figure, b, o), p, p_adj in zip(raw, pvalues, adjusted):
        mb, mo = statistics.median(b), statistics.median(o)
        ratio = mo / mb if mb else math.nan
        low, high = stats.ratio_interval(b, o)
        outcome = outcomes.unpaired(b, o, ratio, low, high, p_adj, alpha, threshold,
                                    lambda level: stats.ratio_interval(b, o, level),
                                    len(raw))
        other_rows = rows[names.index(name)].get(point, [])
        quality = point_quality(rows[0].get(point, []), other_rows,
                                [sweeps[0], sweeps[names.index(name)]])
        differs = outcome.word in (outcomes.SLOWER, outcomes.FASTER)
        by_point.setdefault(point, []).append(FigureComparison(
            name, figure, len(b), len(o), mb, mo, ratio, low, high, p, p_adj, differs,
            outcome.word == outcomes.SLOWER, **outcome_fields(outcome, threshold, len(o)),
            unfinished=unfinished[names[0]] or unfinished[name],
            failed_runs=failed_beyond_base(rows[0].get(point, []), other_rows),
            iters_differ=ok_iters(rows[0].get(point, [])) != ok_iters(other_rows),
            **quality))
    points = tuple(PointComparison(p, tuple(f)) for p, f in by_point.items())
    warnings = (repeats + compare_warnings.unlike(sweeps, names, indexed, planned, common,
                                                  across_kinds)
                + compare_warnings.too_few_runs(raw, alpha))
    return Comparison(names, across_kinds, alpha, threshold, points, tuple(warnings),
                      failures)


def ok_iters(rows):
    """The iteration counts of a side's good runs at a point."""
    return {r["iters"] for r in rows if r["status"] == "ok"}


def failed_beyond_base(base_rows, other_rows):
    """The other sweep's failed runs at a point beyond the share of the base's: runs
    made apart pair no failure with a good base run, but more failures than the base's
    rate would give are the other build's."""
    if not base_rows:
        return 0
    failed = sum(r["status"] != "ok" for r in other_rows)
    expected = Fraction(sum(r["status"] != "ok" for r in base_rows) * len(other_rows),
                        len(base_rows))
    return max(0, math.ceil(failed - expected))


def outcome_fields(outcome, threshold, rounds_now):
    """The FigureComparison fields of an outcomes.Outcome."""
    return {"outcome": outcome.word,
            "outcome_words": outcomes.words(outcome, threshold, rounds_now),
            "half_width_percent": outcome.half_width, "tost_p": outcome.tost_p,
            "rounds_suggested": outcome.rounds, "drifted": outcome.drifted}


def rows_by_point(sweep, across_kinds):
    found = {}
    for row in sweep.runs:
        found.setdefault(match_point(row, across_kinds), []).append(row)
    return found


def machine_cpus(sweep):
    facts = sweep.meta.get("machine") if isinstance(sweep.meta, dict) else None
    return facts.get("num_cpus") if isinstance(facts, dict) else None


def point_quality(base_rows, other_rows, sweeps):
    """other_share and steal_share at a point: the side's that lost more of its CPUs'
    time (interference.lost_shares, as run's table says it of each side)."""
    sides = [interference.lost_shares(rows, machine_cpus(sw))
             for rows, sw in zip((base_rows, other_rows), sweeps)]
    measured = [side for side in sides if interference.lost(*side) is not None]
    other, steal = max(measured, key=lambda side: interference.lost(*side)) if measured \
        else (None, None)
    return {"other_share": other, "steal_share": steal}


def unfinished_sweep(sw):
    """Whether a sweep's runs are not all there: being written, or never finished."""
    if sw.writing:
        return True
    meta = sw.meta if isinstance(sw.meta, dict) else {}
    return meta.get("plan") is not None and not meta.get("finished")


def verdict_words(c, f):
    """A figure's verdict as the table and the page word it: REGRESSION where the
    threshold's gate fails it; slower or faster where it differs; with a threshold, the
    same within it or cannot tell yet (and the rounds that would tell); without one, no
    difference shown, with the interval's half-width."""
    if f.regression and c.threshold is not None:
        return "REGRESSION: " + f.outcome_words
    return f.outcome_words or (f.direction if f.differs else "")


def tally_words(c):
    """'2 grid points, 4 figures compared: 1 differ (1 slower, 0 faster); where no
    difference is shown, up to +-7.1 % could hide in the intervals'; with a threshold,
    '... compared: 1 slower, 0 faster, 2 the same within +-5 %, 1 cannot tell yet'."""
    slower = sum(f.differs and f.ratio > 1 for f in c.figures)
    text = (f"{len(c.points)} grid point{'' if len(c.points) == 1 else 's'}, "
            f"{len(c.figures)} figures compared: ")
    if c.threshold is not None:
        # Every figure in one of the four words: "none differs" would read as "the same".
        same = sum(f.outcome == outcomes.SAME for f in c.figures)
        unknown = sum(f.outcome == outcomes.CANNOT_TELL for f in c.figures)
        return text + (f"{slower} slower, {c.differing - slower} faster, {same} the same "
                       f"within \u00b1{c.threshold:g} %, {unknown} cannot tell yet")
    text += f"{c.differing} differ ({slower} slower, {c.differing - slower} faster)"
    widths = [f.half_width_percent for f in c.figures
              if not f.differs and math.isfinite(f.half_width_percent)]
    if widths:
        widest = words.plus_minus(max(widths))
        text += (f"; where no difference is shown, {'' if 'more' in widest else 'up to '}"
                 f"{widest} could hide in the intervals")
    return text


def regression_words(c):
    """'regressions beyond 5 %: 2' where a threshold was given, else ""."""
    if c.threshold is None:
        return ""
    return f"regressions beyond {c.threshold:g} %: {len(c.regressions)}"


def quality_words(f):
    """What spoils a compared point's data, in short words ("" where nothing does)."""
    parts = []
    if interference.flagged(f):
        # The one figure, lost time, and the causes it is made of.
        other, steal = f.other_share or 0.0, f.steal_share or 0.0
        if other >= interference.NAMED:
            parts.append("busy %.0f %%" % (other * 100))
        if steal >= interference.NAMED:
            parts.append("steal %.0f %%" % (steal * 100))
    if f.dropped:
        parts.append("%s dropped" % words.count(f.dropped, "round"))
    if f.crowded:
        parts.append("%s with several runs" % words.count(f.crowded, "round"))
    if f.failed_runs:
        parts.append("%d failed where the base ran" % f.failed_runs)
    if f.unfinished:
        parts.append("sweep unfinished")
    if f.iters_differ:
        parts.append("other iterations")
    return ", ".join(parts)


def method_words(c):
    """How the figures were compared, in the one sentence the table and the page give,
    made of the words the JSON gives (METHODS)."""
    method = METHODS[c.design]
    if c.threshold is None:
        return (f"ratio: {method['ratio']}, with its {method['interval']}; p: {method['test']}, "
                f"adjusted ({ADJUSTMENT}) for the {len(c.figures)} figures compared; a "
                f"figure differs at an adjusted p below {c.alpha:g}")
    return (f"ratio: {method['ratio']}, with its {method['interval']}; p adj: {method['test']} "
            f"against the edge of \u00b1{c.threshold:g} % the ratio lies beyond, adjusted "
            f"({BAND_ADJUSTMENT}) for the {len(c.figures)} figures compared; a figure is slower or "
            f"faster at an adjusted p below {c.alpha:g}")


def band_words(c):
    """How each figure's outcome is decided, in the one sentence the table, the page and
    the JSON ("outcomes") give."""
    if c.threshold is None:
        return ("outcome: slower or faster where a figure differs; otherwise no difference "
                "shown, with the half-width of its 95% interval: a difference that large "
                "could hide in it")
    t = f"\u00b1{c.threshold:g} %"
    band = ("two one-sided paired t-tests on the log ratios, each at %g" % c.alpha
            if c.design == "paired" else
            "the %g%% bootstrap interval of the ratio" % (100 - 200 * c.alpha))
    shared = (" (the spread of log ratios shared by the points of one worker count where "
              "they agree on it)" if c.design == "paired" else "")
    return (f"outcome: slower or faster where a figure is shown beyond {t} (the test "
            f"against the band's edge, Holm over every figure, so that a figure inside the "
            f"band is called so at most {c.alpha:g} of the time; exactly {c.threshold:g} % "
            f"is not beyond, on the figures as recorded); the same within {t} where {band} "
            f"put it inside the band{shared}; a decision the sweep's first and last rounds "
            "disagree on across the band's edge is not trusted; otherwise cannot tell yet, "
            "with the rounds the spread seen suggests would decide it")


def explanation_words(c, point, other):
    """'futex waits/acq 5.02 times the base's [4.10, 6.14]; ...': the counted
    figures of a point's pairs, as ratios other / base with their intervals."""
    return "; ".join("%s %s" % (e.label, ratio_words(e.ratio, e.ci_low, e.ci_high))
                     for e in c.explanations if e.point == point and e.sweep == other)


def ratio_words(ratio, low, high):
    if not math.isfinite(ratio):
        return "-"
    if not (math.isfinite(low) and math.isfinite(high)):
        return "%.2f times the base's (one pair: no interval)" % ratio
    return "%.2f times the base's [%.2f, %.2f]" % (ratio, low, high)


def medians_against(f):
    """Where the medians beside a paired ratio point the other way from it, why: the
    ratio is the geometric mean of the rounds' ratios, and a few rounds can pull it."""
    lowest, highest = f.lowest_round, f.highest_round
    if lowest is None or not (math.isfinite(f.ratio) and f.base_median and f.other_median):
        return ""
    if (f.ratio - 1) * (f.other_median - f.base_median) >= 0:
        return ""
    return ("(the medians point the other way: the ratio is the geometric mean of the "
            "per-round ratios, which run from %.3f to %.3f; a few rounds outweigh the "
            "middle ones)" % (lowest, highest))


def render_text(comparison):
    """The table compare prints: one block per other sweep, a line per point and figure."""
    c = comparison
    lines = [f"base: {c.names[0]}; {method_words(c)}", band_words(c)]
    if c.design != "paired":
        lines.append(UNPAIRED_NOTE)
    for other in c.names[1:]:
        lines += ["", f"{other} against {c.names[0]}:",
                  "%-24s %-8s %9s %9s %8s %-19s %8s %5s" % (
                      "point", "figure", "base", "other",
                      "gm ratio" if c.design == "paired" else "ratio",
                      f"{stats.LEVEL_PERCENT}% interval", "p adj",
                      "pairs" if c.design == "paired" else "runs")]
        for p in c.points:
            label = p.point.label(with_kind=not c.across_kinds)
            for f in p.figures:
                if f.sweep != other:
                    continue
                quality = quality_words(f)
                lines.append("%-24s %-8s %s %s %sx [%s, %s] %8.4f %s %s%s"
                             % (label, f.figure, fixed(f.base_median, 9, 2),
                                fixed(f.other_median, 9, 2), fixed(f.ratio, 7, 3),
                                fixed(f.ci_low, 7, 3), fixed(f.ci_high, 7, 3),
                                f.p_adjusted, runs_field(c, f), verdict_words(c, f),
                                " [%s]" % quality if quality else ""))
                against = medians_against(f)
                if against:
                    lines.append("%-24s %-8s %s" % ("", "", against))
                label = ""
            why = explanation_words(c, p.point, other)
            if why:
                lines.append("%-24s %-8s %s" % ("", "why", why))
    lines += ["", tally_words(c)] + failure_words(c)
    if c.threshold is not None:
        lines.append(regression_words(c))
    return "\n".join(line.rstrip() for line in lines) + "\n"


def fixed(value, width, decimals):
    """value in `width` columns with `decimals` places, or in exponent form where that
    would not fit: a t interval of two pairs, or a figure of 1e300, would push every
    column after it out of line."""
    text = "%*.*f" % (width, decimals, value)
    digits = width
    while len(text) > width and digits > 1:
        digits -= 1
        text = "%*.*g" % (width, digits, value)
    return text


def runs_field(c, f):
    """'6/6' runs a side; for pairs, '5' or '4-1' where a round was dropped."""
    if c.design != "paired":
        return "%2d/%-2d" % (f.runs_base, f.runs_other)
    return "%5s" % ("%d-%d" % (f.pairs, f.dropped) if f.dropped else f.pairs)


def failure_words(c):
    """A line per other sweep that planned points it could not measure: a failure of that
    build, which the gate counts like a slower figure."""
    lines = []
    for other in c.names[1:]:
        failed = sum(f.sweep == other for f in c.failures)
        if failed:
            lines.append(f"{other}: {failed} grid point{'' if failed == 1 else 's'} planned "
                         "without a good run (failures)")
    return lines


def default_chart_dir(sweep_paths, names):
    """Beside the base sweep, so that charts never land in whatever directory the command
    was started from, and named after the sweeps: compare-<base>-vs-<other>... of sweeps
    made apart (their directories' names), compare-<sweep>-<base>-vs-<other>... of the
    builds or settings of one sweep, whose names other sweeps share."""
    base = os.path.normpath(os.path.abspath(sweep_paths[0]))
    sweep = [os.path.basename(base)] if len(sweep_paths) == 1 else []
    return os.path.join(os.path.dirname(base), "compare-" + "-".join(
        sweep + ["-vs-".join(names)]))
