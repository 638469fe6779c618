"""The page's part of a run --detail sweep: where the workers were placed, and the wait
distribution of each grid point, a row of percentile marks per build on one log-scale axis
(p50, p90, p99, p99.9 and the longest wait, the medians over the point's runs), so that a
verdict on the figures can be read beside where the waits moved."""
import html
import math
import statistics

from .point import build_of

PERCENTILES = (("wait_p50_ns", "p50"), ("wait_p90_ns", "p90"), ("wait_p99_ns", "p99"),
               ("wait_p999_ns", "p99.9"), ("wait_max_ns", "max"))
WIDTH, ROW, LEFT, RIGHT, TOP = 560, 22, 120, 16, 18


def esc(value):
    return html.escape(str(value), quote=True)


def placement_text(plan):
    """'spread: workers on CPUs 0, 8, 1, 9 (nodes 0, 1, 0, 1)', or None without --detail."""
    detail = plan.get("detail") if isinstance(plan, dict) else None
    if not isinstance(detail, dict):
        return None
    placed = detail.get("placement") or {}
    cpus = placed.get("cpus") or []
    nodes = placed.get("nodes") or []
    text = "%s: workers on CPUs %s" % (detail.get("cpus", "?"), ", ".join(map(str, cpus)))
    if nodes and len(set(nodes)) > 1:
        text += " (nodes %s)" % ", ".join(map(str, nodes))
    return text


def point_waits(sweeps):
    """{(threads, hold, wait, tunables): {build: {percentile: median ns}}} over the runs
    of every sweep that holds waits; a build's name is prefixed by its sweep's where
    several sweeps are drawn."""
    found = {}
    for sw in sweeps:
        for row in sw.runs or []:
            if row.get("status") != "ok" or row.get("wait_p50_ns") is None:
                continue
            build = build_of(row)
            if len(sweeps) > 1:
                build = "%s %s" % (sw.name, build)
            key = (row["threads"], row["hold"], row["wait"], row.get("tunables") or "")
            found.setdefault(key, {}).setdefault(build, []).append(row)
    return {k: {b: {f: statistics.median(r[f] for r in rows) for f, _ in PERCENTILES}
                for b, rows in v.items()} for k, v in found.items()}


def point_svg(label, builds):
    """One point's chart: a row per build, a mark per percentile, a bar from p50 to max."""
    values = [v for marks in builds.values() for v in marks.values() if v > 0]
    if not values:
        return ""
    low = 10 ** math.floor(math.log10(min(values)))
    high = 10 ** math.ceil(math.log10(max(values)))
    if high <= low:
        high = low * 10

    def x(v):
        v = max(v, low)
        return LEFT + (WIDTH - LEFT - RIGHT) * math.log10(v / low) / math.log10(high / low)

    height = TOP + ROW * len(builds) + 24
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" role="img" '
             'aria-label="%s">' % (WIDTH, height, esc("waits at " + label))]
    decade = low
    while decade <= high * 1.0001:
        px = x(decade)
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ccc"/>'
                     % (px, TOP - 4, px, height - 20))
        parts.append('<text x="%.1f" y="%d" font-size="11" text-anchor="middle">%s</text>'
                     % (px, height - 6, esc(ns_text(decade))))
        decade *= 10
    for i, (build, marks) in enumerate(sorted(builds.items())):
        y = TOP + ROW * i + ROW // 2
        parts.append('<text x="%d" y="%d" font-size="12" text-anchor="end">%s</text>'
                     % (LEFT - 8, y + 4, esc(build)))
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#888" '
                     'stroke-width="2"/>' % (x(marks["wait_p50_ns"]), y,
                                             x(marks["wait_max_ns"]), y))
        for f, name in PERCENTILES:
            parts.append('<circle cx="%.1f" cy="%d" r="4" fill="%s"><title>%s %s: %s</title>'
                         '</circle>' % (x(marks[f]), y, COLOURS[name], esc(build), name,
                                        esc(ns_text(marks[f]))))
    parts.append("</svg>")
    return "".join(parts)


COLOURS = {"p50": "#1b7837", "p90": "#5aae61", "p99": "#e08214", "p99.9": "#b35806",
           "max": "#762a83"}


def ns_text(v):
    if v >= 1e6:
        return "%g ms" % (v / 1e6)
    if v >= 1e3:
        return "%g \u00b5s" % (v / 1e3)
    return "%g ns" % v


def waits_section(sweeps):
    """The section of the page, or '' where no sweep holds waits."""
    points = point_waits(sweeps)
    if not points:
        return ""
    legend = ", ".join('<span style="color:%s">\u25cf</span> %s' % (COLOURS[n], n)
                       for _, n in PERCENTILES)
    parts = ['<section class="waits"><h2>Waits of each acquisition</h2><p>From just before '
             "the lock call to just after it returns (contend-detail), medians over each "
             "point's runs, on a log scale: %s; the bar runs from p50 to the longest wait."
             "</p>" % legend]
    for key in sorted(points):
        threads, hold, wait, tunables = key
        label = "t=%d h=%d w=%d%s" % (threads, hold, wait, " " + tunables if tunables else "")
        svg = point_svg(label, points[key])
        if svg:
            parts.append("<figure>%s<figcaption>%s</figcaption></figure>" % (svg, esc(label)))
    parts.append("</section>")
    return "".join(parts)
