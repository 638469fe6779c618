"""contend-sweep compare: the same grid points in several sweeps, side by side.

compare() turns loaded sweeps into plain data (one entry per grid point, with each other
sweep's ratios against the first), which render_text() and draw_chart() present; nothing
here reads files or prints.
"""
import math
import os
from dataclasses import asdict, dataclass

from . import plot
from .grid import PlanError, Point

FIGURES = ("fastest", "slowest")


@dataclass(frozen=True)
class FigureComparison:
    """One figure of one other sweep against the base at one grid point."""
    sweep: str
    figure: str
    base_median: float
    other_median: float
    ratio: float  # other / base; nan where the base median is 0
    ranges_overlap: bool  # the min-max ranges of the two share a value


@dataclass(frozen=True)
class PointComparison:
    point: Point  # kind is "" when single-kind sweeps are matched across kinds
    base: dict  # the base sweep's summary row
    figures: tuple  # FigureComparison for each other sweep, fastest then slowest


@dataclass(frozen=True)
class Comparison:
    names: tuple  # base first
    across_kinds: bool
    points: tuple  # PointComparison in the grid's order

    @property
    def differing(self):
        return sum(not f.ranges_overlap for p in self.points for f in p.figures)

    def as_json(self):
        """Plain data for json.dump: no NaN (a ratio against 0 is null)."""
        def figure(f):
            d = asdict(f)
            d["ratio"] = None if math.isnan(f.ratio) else f.ratio
            return d

        return {"base": self.names[0], "others": list(self.names[1:]),
                "across_kinds": self.across_kinds,
                "points": [{**p.point._asdict(), "figures": [figure(f) for f in p.figures]}
                           for p in self.points]}


def match_point(row, across_kinds):
    # Sweeps that each hold one kind are compared across kinds: the kind is then what
    # differs between them, like a binary, a glibc or a machine would.
    return Point("" if across_kinds else row["kind"], row["threads"], row["hold"], row["wait"])


def ranges_overlap(a, b, figure):
    return not (a[f"{figure}_max"] < b[f"{figure}_min"] or b[f"{figure}_max"] < a[f"{figure}_min"])


def compare(sweeps):
    """The comparison of two or more sweeps (results.Sweep), the first being the base."""
    if len(sweeps) < 2:
        raise PlanError("compare needs at least two sweep directories")
    summaries = [[s for s in sw.summary if s["fastest_median"] is not None] for sw in sweeps]
    across_kinds = all(len({s["kind"] for s in summary}) == 1 for summary in summaries)
    indexed = [{match_point(s, across_kinds): s for s in summary} for summary in summaries]
    common = set(indexed[0]).intersection(*indexed[1:])
    if not common:
        raise PlanError("the sweeps share no grid point")
    names = tuple(sw.name for sw in sweeps)
    points = []
    for point in sorted(common, key=Point.series_order):
        base = indexed[0][point]
        figures = []
        for name, index in zip(names[1:], indexed[1:]):
            other = index[point]
            for figure in FIGURES:
                b, o = base[f"{figure}_median"], other[f"{figure}_median"]
                figures.append(FigureComparison(name, figure, b, o, o / b if b else math.nan,
                                                ranges_overlap(base, other, figure)))
        points.append(PointComparison(point, base, tuple(figures)))
    return Comparison(names, across_kinds, tuple(points))


def render_text(comparison):
    """The table compare prints: the base medians, then per other sweep its ratios with
    '!' where the min-max ranges do not overlap."""
    names = comparison.names
    lines = [f"base: {names[0]}; ratios are other / base of the median; '!' marks min-max "
             "ranges that do not overlap",
             "%-28s %9s %9s" % ("point", "fastest", "slowest")
             + "".join("  %-24s" % name[:24] for name in names[1:])]
    for p in comparison.points:
        line = "%-28s %9.2f %9.2f" % (p.point.label(with_kind=not comparison.across_kinds),
                                      p.base["fastest_median"], p.base["slowest_median"])
        for i in range(0, len(p.figures), len(FIGURES)):
            cells = ["%6.3fx%s" % (f.ratio, " " if f.ranges_overlap else "!")
                     for f in p.figures[i:i + len(FIGURES)]]
            line += "  " + " ".join(cells).ljust(24)
        lines.append(line)
    lines.append(f"{len(comparison.points)} grid points compared, {comparison.differing} "
                 "figures whose ranges do not overlap")
    return "\n".join(lines) + "\n"


def default_chart_dir(sweep_paths, names):
    """Beside the base sweep: compare-<base>-vs-<other>..., so that charts never land in
    whatever directory the command was started from."""
    parent = os.path.dirname(os.path.normpath(os.path.abspath(sweep_paths[0])))
    return os.path.join(parent, "compare-" + "-vs-".join(names))


def draw_chart(comparison, sweeps, out_dir):
    """compare.svg/.png in out_dir: every sweep's figures at the common points, overlaid."""
    common = {p.point for p in comparison.points}
    series = []
    for i, sw in enumerate(sweeps):
        chosen = [s for s in sw.summary if s["fastest_median"] is not None
                  and match_point(s, comparison.across_kinds) in common]
        series += plot.figure_series(chosen, prefix=sw.name + ": ", color_offset=i * 3)
    os.makedirs(out_dir, exist_ok=True)
    return plot.draw(os.path.join(out_dir, "compare"),
                     "contend: " + " vs ".join(comparison.names), "ns per increment", series)
