"""The verdict at a glance: one row per compared point and figure, its ratio with the
interval drawn against the threshold's band, coloured by outcome.

svg() writes it in SVG by hand, for the page (it needs no gnuplot, and the page must say
its verdict without one); draw() writes the same rows with gnuplot as a chart file
(verdict.svg/.png), as compare's other charts are.
"""
import html
import math
import os
import shutil

from . import outcomes, plot

COLORS = {outcomes.SLOWER: "#d62728", outcomes.FASTER: "#1f77b4",
          outcomes.SAME: "#2ca02c", outcomes.CANNOT_TELL: "#ff7f0e",
          outcomes.NOT_SHOWN: "#7f7f7f"}
LEGEND = {outcomes.SLOWER: "slower", outcomes.FASTER: "faster",
          outcomes.SAME: "the same within the band", outcomes.CANNOT_TELL: "cannot tell yet",
          outcomes.NOT_SHOWN: "no difference shown"}


def finite(*values):
    return all(isinstance(v, float) and math.isfinite(v) and v > 0 for v in values)


def rows_of(c):
    """[(label, ratio, low, high, outcome)] in the table's order; low and high None where
    the figure has no interval (a single pair)."""
    found = []
    for other in c.names[1:]:
        for p in c.points:
            for f in p.figures:
                if f.sweep != other:
                    continue
                label = "%s %s %s" % (other if len(c.names) > 2 else "",
                                      p.point.label(with_kind=not c.across_kinds), f.figure)
                low, high = (f.ci_low, f.ci_high) if finite(f.ci_low, f.ci_high) else (None,
                                                                                       None)
                found.append((label.strip(), f.ratio, low, high, f.outcome))
    return found


def x_range(c, rows):
    values = [v for _, r, lo, hi, _ in rows for v in (r, lo, hi) if v is not None and finite(v)]
    if c.threshold is not None:
        values += [1 + c.threshold / 100] + ([1 - c.threshold / 100]
                                             if c.threshold < 100 else [])
    values.append(1.0)
    low, high = min(values), max(values)
    # Room on either side, on the log scale the ratios are drawn on.
    return low / 1.05, high * 1.05


def svg(c):
    """The picture as SVG text for the page."""
    rows = rows_of(c)
    if not rows:
        return ""
    low_x, high_x = x_range(c, rows)
    # The labels' margin holds the longest of them (11 px monospace: under 7 px a
    # character); the page scales the whole down to a narrower column.
    left = max(260, 16 + 7 * max(len(r[0]) for r in rows))
    width, row_h, top = 560, 18, 30
    height = top + row_h * len(rows) + 50

    def x(v):
        v = min(max(v, low_x), high_x)
        return left + width * (math.log(v) - math.log(low_x)) / (
            math.log(high_x) - math.log(low_x))

    parts = ['<svg xmlns="http://www.w3.org/2000/svg" class="verdict-chart" width="%d" '
             'height="%d" viewBox="0 0 %d %d" role="img" aria-label="%s">'
             % (left + width + 20, height, left + width + 20, height,
                html.escape("ratio other / base per point and figure, with its interval, "
                            "against the threshold's band"))]
    if c.threshold is not None:
        band_low = 1 - c.threshold / 100 if c.threshold < 100 else low_x
        parts.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="#e8f5e9"/>'
                     % (x(band_low), top - 6, x(1 + c.threshold / 100) - x(band_low),
                        row_h * len(rows) + 6))
    parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#555" '
                 'stroke-dasharray="3,3"/>' % (x(1), top - 6, x(1), top + row_h * len(rows)))
    for i, (label, ratio, lo, hi, outcome) in enumerate(rows):
        y = top + row_h * i + row_h / 2
        color = COLORS.get(outcome, "#000")
        parts.append('<text x="%d" y="%.1f" font-size="11" text-anchor="end" '
                     'font-family="monospace">%s</text>' % (left - 8, y + 4, html.escape(label)))
        if lo is not None:
            parts.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                         'stroke-width="2"/>' % (x(lo), y, x(hi), y, color))
        if finite(ratio):
            parts.append('<circle cx="%.1f" cy="%.1f" r="4" fill="%s"><title>%s</title>'
                         '</circle>' % (x(ratio), y, color, html.escape(
                             "%s: %.3f%s, %s" % (label, ratio, "" if lo is None else
                                                 " [%.3f, %.3f]" % (lo, hi),
                                                 LEGEND.get(outcome, outcome)))))
    axis_y = top + row_h * len(rows) + 16
    for v in ticks(low_x, high_x):
        parts.append('<text x="%.1f" y="%d" font-size="10" text-anchor="middle">%g</text>'
                     % (x(v), axis_y, v))
    shown = [o for o in COLORS if any(r[4] == o for r in rows)]
    # Under the axis where the entries fit there, else from the chart's left edge.
    room = sum(8 + 7 * len(LEGEND[o]) + 24 for o in shown)
    at = left if left + room <= left + width + 20 else 16
    for o in shown:
        parts.append('<circle cx="%d" cy="%d" r="4" fill="%s"/><text x="%d" y="%d" '
                     'font-size="11">%s</text>' % (at, axis_y + 18, COLORS[o], at + 8,
                                                   axis_y + 22, html.escape(LEGEND[o])))
        # Each entry as wide as its words (11 px sans: under 7 px a character).
        at += 8 + 7 * len(LEGEND[o]) + 24
    parts.append("</svg>")
    return "".join(parts)


def ticks(low, high):
    """A few round ratios between low and high, 1 first and then the nearest to it, each
    at least a fifteenth of the axis from the others: on a wide axis 0.95, 1 and 1.05
    would print over each other."""
    candidates = [0.5, 0.8, 0.9, 0.95, 1.0, 1.05, 1.1, 1.25, 1.5, 2.0, 3.0, 5.0, 10.0]
    found = [v for v in candidates if low <= v <= high]
    span = math.log(high) - math.log(low) if 0 < low < high else 0
    kept = []
    for v in sorted(found, key=lambda v: abs(math.log(v))):
        if all(abs(math.log(v) - math.log(k)) >= span / 15 for k in kept):
            kept.append(v)
    return sorted(kept) or [1.0]


def draw(c, out_dir, formats=("svg", "png")):
    """verdict.svg/.png in out_dir with gnuplot: the same rows as svg(). Where no figure
    has a ratio to draw, none: and one an earlier compare left there is removed, as it
    would contradict this verdict. The charts written, [] for none."""
    rows = [r for r in rows_of(c) if finite(r[1])]
    if not rows:
        plot.remove_charts(os.path.join(out_dir, "verdict"), formats)
        return []
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        raise plot.GnuplotMissing("gnuplot not found: " + plot.INSTALL_HINT)
    low_x, high_x = x_range(c, rows)
    n = len(rows)
    data = "\n".join("%d %.6g %.6g %.6g %d" % (
        n - i, ratio, lo if lo is not None else ratio, hi if hi is not None else ratio,
        int(COLORS.get(outcome, "#000000")[1:], 16))
        for i, (_, ratio, lo, hi, outcome) in enumerate(rows))
    tics = ", ".join("%s %d" % (plot.quote(label), n - i)
                     for i, (label, *_) in enumerate(rows))
    band = ""
    if c.threshold is not None:
        band = ("set object 1 rect from %g, graph 0 to %g, graph 1 fc rgb '#e8f5e9' "
                "fs solid noborder behind\n" % (
                    max(1 - c.threshold / 100, low_x), 1 + c.threshold / 100))
    keys = "".join(", NaN with points pt 7 lc rgb %s title %s" % (
        plot.quote(COLORS[o]), plot.quote(LEGEND[o]))
        for o in COLORS if any(r[4] == o for r in rows))
    body = ("$v << EOD\n%s\nEOD\n" % data
            + "set title %s noenhanced\n" % plot.quote(
                "contend: %s against %s: ratio and 95%% interval per point and figure%s"
                % (", ".join(c.names[1:]), c.names[0],
                   "" if c.threshold is None else ", band +-%g %%" % c.threshold))
            + band
            + "set logscale x\nset xrange [%g:%g]\n" % (low_x, high_x)
            + "set yrange [0.5:%g]\n" % (n + 0.5)
            + "set ytics (%s) noenhanced font ',9'\n" % tics
            + "set xtics (%s)\n" % ", ".join("%g" % v for v in ticks(low_x, high_x))
            + "set xlabel 'ratio other / base (above 1: slower)'\nset grid x\n"
            + "set arrow 1 from 1, graph 0 to 1, graph 1 nohead dt 2 lc rgb '#555555'\n"
            + "set key below noenhanced\n"
            + "plot $v using 2:1:3:4:5 with xerrorbars pt 7 lc rgb variable notitle%s\n"
            % keys)
    height = max(300, 120 + 18 * n)
    terminals = {"svg": "svg size 1000,%d dynamic font 'sans,11'" % height,
                 "png": "pngcairo size 1000,%d font 'sans,10'" % height}
    os.makedirs(out_dir, exist_ok=True)
    base = os.path.join(out_dir, "verdict")
    for ext in formats:
        plot.write_chart(gnuplot, terminals[ext], body, base + "." + ext)
    return [base + "." + ext for ext in formats]
