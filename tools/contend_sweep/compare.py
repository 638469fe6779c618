"""contend-sweep compare: is a difference between sweeps real?

compare() turns loaded sweeps into plain data: for every grid point they share and both
figures, the medians, their ratio (other / base) with a bootstrap confidence interval,
the two-sided Mann-Whitney U p-value over the runs, the same adjusted for the number of
figures tested (Benjamini-Hochberg), and whether the figure differs or regressed.
render_text() and draw_chart() present it; nothing here reads files or prints.
"""
import math
import os
import statistics
from dataclasses import asdict, dataclass

from . import plot, stats
from .grid import PlanError, Point, point_of

FIGURES = ("fastest", "slowest")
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
    ci_low: float  # 95 % bootstrap interval of the ratio
    ci_high: float
    p_value: float  # two-sided Mann-Whitney U
    p_adjusted: float  # Benjamini-Hochberg over every figure compared
    differs: bool  # adjusted p below alpha (and moved beyond the threshold, if one is set)
    regression: bool  # differs, and other is slower (more ns per increment)

    @property
    def direction(self):
        return "slower" if self.ratio > 1 else "faster"


@dataclass(frozen=True)
class PointComparison:
    point: Point  # kind is "" when single-kind sweeps are matched across kinds
    figures: tuple  # FigureComparison per other sweep, fastest then slowest


@dataclass(frozen=True)
class Comparison:
    names: tuple  # base first
    across_kinds: bool
    alpha: float
    threshold: object  # percent, or None
    points: tuple  # PointComparison in the grid's order
    warnings: tuple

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
        for p in self.points:
            for f in p.figures:
                fields = {k: clean(v) for k, v in asdict(f).items()}
                records.append({**p.point._asdict(), **fields})
        return {"base": self.names[0], "others": list(self.names[1:]),
                "across_kinds": self.across_kinds, "alpha": self.alpha,
                "threshold_percent": self.threshold, "test": "Mann-Whitney U, two-sided",
                "adjustment": "Benjamini-Hochberg",
                "interval": f"95% percentile bootstrap of the ratio of medians, "
                f"{stats.BOOTSTRAP_ROUNDS} rounds, seed {stats.BOOTSTRAP_SEED}",
                "warnings": list(self.warnings), "figures": records}


def match_point(row, across_kinds):
    # Sweeps that each hold one kind are compared across kinds: the kind is then what
    # differs between them, like a binary, a glibc or a machine would.
    return Point("" if across_kinds else row["kind"], row["threads"], row["hold"], row["wait"],
                 row.get("tunables") or "")


def figures_by_point(sweep, across_kinds):
    """{point: {figure: [values of the good runs]}}"""
    found = {}
    for row in sweep.runs:
        if row["status"] == "ok":
            per = found.setdefault(match_point(row, across_kinds), {f: [] for f in FIGURES})
            for figure in FIGURES:
                per[figure].append(row[f"{figure}_ns"])
    return found


def compare(sweeps, alpha=DEFAULT_ALPHA, threshold=None):
    """The comparison of two or more sweeps (results.Sweep, with their runs), the first
    being the base. threshold: percent a figure must also have moved by to differ."""
    if len(sweeps) < 2:
        raise PlanError("compare needs at least two sweep directories")
    for sw in sweeps:
        if sw.runs is None:
            raise PlanError(f"{sw.path}: no runs.csv, so nothing to test")
    across_kinds = all(len({point_of(r).kind for r in sw.runs}) == 1 for sw in sweeps)
    indexed = [figures_by_point(sw, across_kinds) for sw in sweeps]
    common = set(indexed[0]).intersection(*indexed[1:])
    if not common:
        raise PlanError("the sweeps share no grid point")
    names = tuple(sw.name for sw in sweeps)
    raw = []  # (point, sweep name, figure, base values, other values)
    for point in sorted(common, key=Point.series_order):
        for name, index in zip(names[1:], indexed[1:]):
            for figure in FIGURES:
                raw.append((point, name, figure, indexed[0][point][figure],
                            index[point][figure]))
    pvalues = [stats.mann_whitney_u(b, o)[1] for _, _, _, b, o in raw]
    adjusted = stats.benjamini_hochberg(pvalues)
    by_point = {}
    for (point, name, figure, b, o), p, p_adj in zip(raw, pvalues, adjusted):
        mb, mo = statistics.median(b), statistics.median(o)
        ratio = mo / mb if mb else math.nan
        low, high = stats.ratio_interval(b, o)
        moved = threshold is None or abs(ratio - 1) * 100 > threshold
        differs = bool(p_adj < alpha and moved)
        by_point.setdefault(point, []).append(FigureComparison(
            name, figure, len(b), len(o), mb, mo, ratio, low, high, p, p_adj, differs,
            differs and ratio > 1))
    points = tuple(PointComparison(p, tuple(f)) for p, f in by_point.items())
    return Comparison(names, across_kinds, alpha, threshold, points,
                      tuple(too_few_runs(raw, alpha)))


def too_few_runs(raw, alpha):
    """One warning when the fewest runs a side cannot show a lone difference among all
    the figures compared, as Google Benchmark's compare.py warns of too few repetitions."""
    fewest = min(min(len(b), len(o)) for _, _, _, b, o in raw)
    needed = stats.runs_needed(len(raw), alpha)
    if fewest >= needed:
        return []
    return ["warning: %d run%s a side at the fewest; with %d figures compared at alpha %g, "
            "a difference needs at least %d runs a side to be found (run with --repeat %d)"
            % (fewest, "" if fewest == 1 else "s", len(raw), alpha, needed, needed)]


def render_text(comparison):
    """The table compare prints: one block per other sweep, a line per point and figure."""
    c = comparison
    lines = [f"base: {c.names[0]}; ratio: median of other / median of base, with its 95 % "
             "bootstrap interval; p: two-sided Mann-Whitney U over the runs, adjusted "
             f"(Benjamini-Hochberg) for the {len(c.figures)} figures compared; a figure "
             f"differs at adjusted p < {c.alpha:g}"
             + (f" and a move beyond {c.threshold:g} %" if c.threshold is not None else "")]
    for other in c.names[1:]:
        lines += ["", f"{other} against {c.names[0]}:",
                  "%-24s %-8s %9s %9s %8s %-19s %8s %5s" % (
                      "point", "figure", "base", "other", "ratio", "95% interval",
                      "p adj", "runs")]
        for p in c.points:
            label = p.point.label(with_kind=not c.across_kinds)
            for f in p.figures:
                if f.sweep != other:
                    continue
                mark = ""
                if f.differs:
                    mark = "REGRESSION" if f.regression and c.threshold is not None \
                        else f.direction
                lines.append("%-24s %-8s %9.2f %9.2f %7.3fx [%7.3f, %7.3f] %8.4f %2d/%-2d %s"
                             % (label, f.figure, f.base_median, f.other_median, f.ratio,
                                f.ci_low, f.ci_high, f.p_adjusted, f.runs_base, f.runs_other,
                                mark))
                label = ""
    slower = sum(f.differs and f.ratio > 1 for f in c.figures)
    lines += ["", f"{len(c.points)} grid points, {len(c.figures)} figures compared: "
              f"{c.differing} differ ({slower} slower, {c.differing - slower} faster)"]
    if c.threshold is not None:
        lines.append(f"regressions beyond {c.threshold:g} %: {len(c.regressions)}")
    return "\n".join(line.rstrip() for line in lines) + "\n"


def default_chart_dir(sweep_paths, names):
    """Beside the base sweep: compare-<base>-vs-<other>..., so that charts never land in
    whatever directory the command was started from."""
    parent = os.path.dirname(os.path.normpath(os.path.abspath(sweep_paths[0])))
    return os.path.join(parent, "compare-" + "-vs-".join(names))


def draw_chart(comparison, sweeps, out_dir, **how):
    """compare.svg/.png in out_dir: every sweep's figures at the common points, overlaid.
    how: plot.draw()'s formats and mouse."""
    common = {p.point for p in comparison.points}
    series = []
    for i, sw in enumerate(sweeps):
        chosen = [s for s in sw.summary if s["fastest_median"] is not None
                  and match_point(s, comparison.across_kinds) in common]
        series += plot.figure_series(chosen, prefix=sw.name + ": ",
                                     family=plot.FAMILIES[i % len(plot.FAMILIES)])
    os.makedirs(out_dir, exist_ok=True)
    return plot.draw(os.path.join(out_dir, "compare"),
                     "contend: " + " vs ".join(comparison.names) + " (median of the runs, "
                     + plot.interval_words(sweeps[0].summary) + ")", "ns per increment", series,
                     markers=plot.topology_markers(sweeps[0].meta), **how)
