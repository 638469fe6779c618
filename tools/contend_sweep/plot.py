"""Charts drawn with gnuplot (SVG and PNG): the figures against the number of workers."""
import math
import os
import shutil
import subprocess

from . import kinds, words
from .point import match_point
from .results import TMP_MARK
from .summary import interval, interval_words

# The least top of the fairness chart's axis (draw_sweep says why).
FAIRNESS_TOP_LEAST = 2
INSTALL_HINT = "install gnuplot (Debian: apt-get install gnuplot-nox)"
# One hue per build (or lock kind, tunable setting, or sweep or host of an overlay): its
# slowest worker in the dark shade, its fastest in the light one, so that a build's lines
# read as one family however many holds it has.
SHADES = [("#08519c", "#6baed6"),   # blue
          ("#a50f15", "#fb6a4a"),   # red
          ("#006d2c", "#74c476"),   # green
          ("#54278f", "#9e9ac8"),   # purple
          ("#a63603", "#fd8d3c"),   # orange
          ("#01665e", "#5ab4ac"),   # teal
          ("#ae017e", "#f768a1"),   # pink
          ("#252525", "#969696")]   # grey
# One dash type per hold (gnuplot's solid, dashed, dotted, dash-dot, dash-dot-dot), and
# one point shape per hold or, with several waits, per wait: filled for the slowest
# worker, open for the fastest.
DASHES = [1, 2, 3, 4, 5]
FILLED_POINTS = [7, 5, 9, 13, 11]
OPEN_POINTS = [6, 4, 8, 12, 10]
# The key keeps a build's entries in a column of their own up to this many.
KEY_COLUMN_MOST = 8
# The worker axis reaches this far beyond the fewest and the most workers (a factor, on
# its logarithmic scale), so that no point sits on the frame.
X_MARGIN = 2 ** 0.15


class PlotError(RuntimeError):
    pass


class GnuplotMissing(PlotError):
    """The one policy for a missing gnuplot: where charts come with results (run,
    compare, report) it is not a failure, since the results are written and the charts
    can be drawn later, elsewhere: a note says so (missing_note) and the status is
    unchanged; for plot, whose only output is charts, it fails like any PlotError."""


def missing_note(command, error, later):
    """The note run and compare print without gnuplot; `later`: the command that draws
    the charts once gnuplot is there."""
    return words.said(command, f"charts not drawn: {error}; the results are written, "
                      f"draw them later with: {later}")


def check_chart(written, path):
    """gnuplot exits 0 even when it could not write its output: a chart counts as written
    only when the file is complete (a PNG up to its end chunk, an SVG up to its closing
    tag) and on disk. written: where gnuplot wrote it; path: the chart's own name."""
    try:
        with open(written, "rb") as f:
            data = f.read()
            os.fsync(f.fileno())
    except OSError as e:
        raise PlotError(f"{path}: chart not written ({e.strerror})") from None
    if path.endswith(".png"):
        complete = data.startswith(b"\x89PNG\r\n\x1a\n") and data.endswith(b"IEND\xaeB`\x82")
    else:
        complete = data.rstrip().endswith(b"</svg>")
    if not complete:
        raise PlotError(f"{path}: chart not written completely ({len(data)} bytes; disk full?)")


def quote(text):
    """A gnuplot single-quoted string: nothing inside it is interpreted, so names read
    off the machine cannot change what the script does. A control character would end
    the line (a newline) or the script (a NUL): it becomes a space."""
    return "'" + "".join(" " if ord(c) < 32 or ord(c) == 127 else c
                         for c in str(text)).replace("'", "''") + "'"


def run_gnuplot(gnuplot, script, outputs):
    """Runs one script that writes each chart of `outputs`, [(path, where gnuplot writes
    it)], to its temporary name."""
    # Bytes, not text: where it cannot open its output, gnuplot writes the image to
    # its standard output instead.
    done = subprocess.run([gnuplot], input=script.encode("utf-8"), capture_output=True,
                          timeout=120)
    if done.returncode != 0:
        said = " ".join(done.stderr.decode("utf-8", "replace").split())
        # The chart gnuplot names, or the first where it names none.
        failed = next((path for path, written in outputs if written in said), outputs[0][0])
        for path, written in outputs:
            said = said.replace(written, path)
        raise PlotError(f"{failed}: chart not written: gnuplot said: {said[-300:]}")
    for path, written in outputs:
        check_chart(written, path)


def write_charts(gnuplot, charts, body):
    """One chart in each of `charts`, [(terminal, path)], drawn by one gnuplot (the plot
    made once, replotted on each further terminal) under temporary names, each renamed
    to its path only once it is complete: a chart cut short (a full disk) never takes
    the place of a whole one."""
    outputs = [(path, f"{path}{TMP_MARK}{os.getpid()}") for _, path in charts]
    parts = []
    for n, ((terminal, _), (_, written)) in enumerate(zip(charts, outputs)):
        parts.append("set terminal %s\nset output %s\n%s\nunset output\n"
                     % (terminal, quote(written), "replot" if n else body))
    try:
        run_gnuplot(gnuplot, "".join(parts), outputs)
        for path, written in outputs:
            try:
                os.replace(written, path)
            except OSError as e:
                raise PlotError(f"{path}: chart not written ({e.strerror})") from None
    finally:
        for _, written in outputs:
            try:
                os.unlink(written)
            except OSError:
                pass


def remove_charts(out_base, formats=("svg", "png")):
    """OUT_BASE.svg and .png (the `formats` given) gone: charts of an earlier command
    that this one has nothing to draw in place of."""
    for ext in formats:
        try:
            os.unlink(f"{out_base}.{ext}")
        except FileNotFoundError:
            pass
        except OSError as e:
            raise PlotError(f"{out_base}.{ext}: an earlier chart not removed "
                            f"({e.strerror})") from None


def series_label(build, hold, wait, tunables="", prefix=""):
    return "%s%s hold=%d wait=%d%s" % (prefix, build, hold, wait,
                                       " " + tunables if tunables else "")


def worker_ticks(low, high):
    """The worker axis's labels: the powers of two between the fewest and the most
    workers, and those two counts themselves; a power of two too near one of them (under
    a thirtieth of the axis) gives way to it, so that no two labels print over each
    other."""
    if low >= high:
        return [low]
    span = math.log2(high) - math.log2(low)
    ends = [low, high]
    powers = [2 ** n for n in range(math.ceil(math.log2(low)), math.floor(math.log2(high)) + 1)]
    near = [p for p in powers if p not in ends
            and min(abs(math.log2(p) - math.log2(e)) for e in ends) < span / 30]
    return sorted({*ends, *powers} - set(near))


def key_layout(series, builds):
    """(columns, rows) of the key, or None to let gnuplot fill the width: one column per
    build (or setting) where each has few enough entries."""
    per_build = -(-len(series) // max(builds, 1))
    return (builds, per_build) if per_build <= KEY_COLUMN_MOST and builds > 1 else None


def draw(out_base, title, ylabel, series, log_y=None, markers=(), y_from=0, y_top_least=None,
         formats=("svg", "png"), mouse=False, builds=1, page_base=None):
    """Draws `series` into OUT_BASE.svg and OUT_BASE.png (the `formats` asked), and where
    page_base is given into PAGE_BASE.svg as a page shows it (with mouse), by the same
    gnuplot. Returns the files of out_base.

    series: [(label, color, (dash type, point type), [(threads, median, low, high), ...])];
    low/high may be None for a line without error bars. log_y None: a logarithmic axis
    when the medians span more than a factor of 30 (a collapsing lock would flatten the
    others). The worker axis is logarithmic: 1, 2 and 4 workers apart, 128 not pressed
    against 96. markers: [(x, text)], dotted vertical lines (where workers outnumber the
    CPUs...). y_from: where a linear y axis starts; y_top_least: the least it reaches,
    however close to y_from the data lie. builds: how many builds the series have
    (key_layout).
    mouse: an SVG that carries gnuplot's own script (a click on a key entry hides its
    series, a click in the plot shows coordinates), for a page that must stand alone.
    """
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        raise GnuplotMissing("gnuplot not found: " + INSTALL_HINT)
    if not series:
        raise PlotError("nothing to plot: no completed runs")
    medians = [p[1] for s in series for p in s[3] if p[1] > 0]
    if log_y is None:
        log_y = bool(medians) and max(medians) / min(medians) > 30
    blocks = []
    plots = []
    for i, (label, color, (dash, point), points) in enumerate(series):
        lines = ["%d %.6g %.6g %.6g" % (t, m, m if lo is None else lo, m if hi is None else hi)
                 for t, m, lo, hi in sorted(points)]
        blocks.append("$s%d << EOD\n%s\nEOD" % (i, "\n".join(lines)))
        style = "lc rgb %s lw 2 dt %d pt %d ps 0.8" % (quote(color), dash, point)
        # The key shows a series as it is drawn: error bars only where it has some.
        barred = any(lo is not None or hi is not None for _, _, lo, hi in points)
        plots.append("$s%d using %s %s title %s"
                     % (i, "1:2:3:4 with yerrorlines" if barred else "1:2 with linespoints",
                        style, quote(label)))
    xs = [p[0] for s in series for p in s[3] if p[0] > 0]
    fewest, most = min(xs), max(xs)
    margin = X_MARGIN if fewest < most else 2 ** 0.5  # one worker count: a range all the same
    marks = []
    for n, (x, text) in enumerate(m for m in markers if fewest < m[0] < most):
        marks += ["set arrow %d from %g, graph 0 to %g, graph 1 nohead dt 3 lw 1.5 "
                  "lc rgb '#555555'" % (n + 1, x, x),
                  "set label %d %s at %g, graph %g left offset 0.4,0 font ',9' "
                  "tc rgb '#555555' noenhanced" % (n + 1, quote(text), x, 0.96 - 0.05 * n)]
    layout = key_layout(series, builds)
    body = "\n".join(blocks) + "\n" + "\n".join([
        "set title %s noenhanced" % ' . "\\n" . '.join(quote(t) for t in title.split("\n")),
        "set xlabel 'worker threads'",
        "set ylabel %s" % quote(ylabel),
        # A build's entries in a column of their own, where they are few enough; spacing
        # keeps labels apart.
        "set key below noenhanced spacing 1.3 width 1"
        + (" maxcols %d maxrows %d" % layout if layout else ""),
        "set grid",
        "set logscale x 2",
        "set xtics (%s)" % ", ".join('"%d" %d' % (t, t) for t in worker_ticks(fewest, most)),
        "set xrange [%g:%g]" % (fewest / margin, most * margin),
        "set logscale y" if log_y else "set yrange [%g:%s*]" % (
            y_from, "" if y_top_least is None else "%g<" % y_top_least),
        *marks,
        "plot " + ", \\\n     ".join(plots),
    ])
    width, height = chart_size(series, layout and layout[1])
    svg = "svg size %d,%d dynamic font 'sans,11'" % (width, height)
    terminals = {"svg": svg + (" mouse standalone" if mouse else ""),
                 "png": "pngcairo size %d,%d font 'sans,10'" % (width, height)}
    charts = [(terminals[ext], out_base + "." + ext) for ext in formats]
    if page_base is not None:
        charts.append((svg + " mouse standalone", page_base + ".svg"))
    write_charts(gnuplot, charts, body)
    return [out_base + "." + ext for ext in formats]


def chart_size(series, rows):
    """(width, height) in pixels: the plot keeps its height however many rows the key
    below it takes (about 23 px a row beyond four)."""
    if rows is None:
        longest = max(len(s[0]) for s in series)
        per_row = max(1, 940 // (longest * 6 + 70))
        rows = -(-len(series) // per_row)
    return 1000, 560 + 23 * max(0, rows - 4)


def styles(groups):
    """{(build, hold, wait, tunables): (shades, dash type, filled point, open point)}: one
    pair of shades per build and tunable setting (what a comparison sets against each
    other), one dash per hold, one point shape per wait (per hold, where there is one
    wait)."""
    compared = list(dict.fromkeys((g[0], g[3]) for g in groups))
    holds = sorted({g[1] for g in groups})
    waits = sorted({g[2] for g in groups})
    found = {}
    for g in groups:
        shape = waits.index(g[2]) if len(waits) > 1 else holds.index(g[1])
        found[g] = (SHADES[compared.index((g[0], g[3])) % len(SHADES)],
                    DASHES[holds.index(g[1]) % len(DASHES)],
                    FILLED_POINTS[shape % len(FILLED_POINTS)],
                    OPEN_POINTS[shape % len(OPEN_POINTS)])
    return found


def grouped(summary, field):
    """The summary's rows with a value of `field`, by (build, hold, wait, tunables): the
    builds in the order they first come (the base first), then by setting, hold, wait,
    so that the key holds each build's and setting's entries together."""
    groups, first = {}, {}
    for s in summary:
        if s.get(field) is not None:
            first.setdefault(s["build"], len(first))
            groups.setdefault((s["build"], s["hold"], s["wait"], s.get("tunables") or ""),
                              []).append(s)
    return dict(sorted(groups.items(),
                       key=lambda kv: (first[kv[0][0]], kv[0][3], kv[0][1], kv[0][2])))


def figure_series(summary, prefix=""):
    """Median with its interval as bars: a build's fastest worker in its light shade with
    open points, its slowest in the dark shade with filled ones; a dash per hold."""
    groups = grouped(summary, "fastest_median")
    look = styles(groups)
    series = []
    for key, rows in groups.items():
        (dark, light), dash, filled, hollow = look[key]
        for figure, color, point in (("fastest", light, hollow), ("slowest", dark, filled)):
            points = [(r["threads"], r[figure + "_median"], *interval(r, figure))
                      for r in rows]
            series.append((series_label(*key, prefix=prefix) + " " + figure, color,
                           (dash, point), points))
    return series


def build_count(summary):
    """How many builds and tunable settings the rows hold: a hue and a key column each."""
    return len({(s["build"], s.get("tunables") or "") for s in summary})


def overlaid(summaries, names):
    """Several sweeps' summary rows as one, each build named after its sweep or host
    ("alpha: default"), so that each gets a hue of its own."""
    return [dict(s, build="%s: %s" % (name, s["build"]))
            for summary, name in zip(summaries, names) for s in summary]


def fairness_series(summary):
    groups = grouped(summary, "fairness_ratio")
    look = styles(groups)
    return [(series_label(*key), look[key][0][0], look[key][1:3],
             [(r["threads"], r["fairness_ratio"], None, None) for r in rows])
            for key, rows in groups.items()]


def futex_series(summary):
    """Futex waits (the dark shade, filled points) and wakes (the light one, open points)
    per acquisition; empty where nothing was counted."""
    groups = grouped(summary, "futex_waits_per_acquisition")
    look = styles(groups)
    series = []
    for key, rows in groups.items():
        (dark, light), dash, filled, hollow = look[key]
        words = kinds.futex_words(rows[0]["kind"]) or ("wait", "wake")
        for name, color, point, what in (("waits", dark, filled, words[0]),
                                         ("wakes", light, hollow, words[1])):
            series.append((series_label(*key) + " " + what, color, (dash, point),
                           [(r["threads"], r[f"futex_{name}_per_acquisition"], None, None)
                            for r in rows]))
    return series


def machine_title(meta):
    m = meta.get("machine", {})
    return "%s (%s, %s CPUs, kernel %s)" % (m.get("host_name", "?"), m.get("cpu_model", "?"),
                                            m.get("num_cpus", "?"), m.get("kernel", "?"))


def topology_markers(meta):
    """[(x, text)]: between the worker counts where the workers start to outnumber the
    CPUs, to share a core with an SMT sibling, and to reach a second socket or NUMA
    node (worker i runs on CPU i, or, under run --detail, on its placement's i-th CPU)."""
    m = meta.get("machine", {})
    plan = meta.get("plan") if isinstance(meta.get("plan"), dict) else {}
    placed = (plan.get("detail") or {}).get("placement") or {}
    cpus = placed.get("cpus") or []
    found = []
    if m.get("num_cpus"):
        found.append((m["num_cpus"] + 0.5, "more workers than CPUs"))
    groups = [g for g in m.get("smt_sibling_groups", []) if len(g) > 1]
    if groups and cpus:
        sibling = {cpu: set(g) - {cpu} for g in groups for cpu in g}
        shared = [k for k, cpu in enumerate(cpus) if sibling.get(cpu, set()) & set(cpus[:k])]
        if shared:
            found.append((shared[0] + 0.5, "SMT siblings shared"))
    elif groups:
        found.append((min(max(g) for g in groups) + 0.5, "SMT siblings shared"))
    # The socket of each worker's CPU, in worker order.
    packages = m.get("packages") or []
    second = [cpu for cpu, pkg in enumerate(packages) if pkg != packages[0]]
    if second:
        found.append((second[0] + 0.5, "second socket"))
    if cpus:
        # Each worker's node as the placement recorded it.
        nodes = placed.get("nodes") or []
        other_node = [k for k, node in enumerate(nodes) if node != nodes[0]]
    else:
        node_of = {cpu: n for n, group in enumerate(m.get("numa_nodes") or []) for cpu in group}
        other_node = sorted(cpu for cpu in node_of if node_of[cpu] != node_of.get(0)) \
            if 0 in node_of else []
    if other_node:
        x = other_node[0] + 0.5
        if found and found[-1] == (x, "second socket"):
            found[-1] = (x, "second socket and NUMA node")
        else:
            found.append((x, "second NUMA node"))
    return found


def sleepless_words():
    """'the spin lock makes none': the kinds a futex chart has no line for."""
    names = kinds.sleepless_kinds()
    if not names:
        return "every kind makes some"
    return "the %s lock%s make%s none" % (" and ".join(names), "s" if len(names) > 1 else "",
                                          "" if len(names) > 1 else "s")


# The charts of one sweep, in the order a page shows them.
SWEEP_CHARTS = ("figures", "fairness", "futex")


def draw_sweep(out, summary, meta, suffix="", page_dir=None, **how):
    """figures<suffix>.svg/.png and fairness<suffix>.svg/.png of one sweep, into `out`
    (and futex<suffix> where futex calls were counted); where page_dir is given, the same
    charts as a page shows them there too (figures.svg...), drawn by the same gnuplot.
    how: draw()'s formats and mouse."""
    def also(name):
        return {} if page_dir is None else {"page_base": os.path.join(page_dir, name)}

    title = machine_title(meta)
    markers = topology_markers(meta)
    os.makedirs(out, exist_ok=True)
    files = draw(os.path.join(out, "figures" + suffix), "contend: ns per increment (median "
                 "of the runs, bars: %s)\n" % interval_words(summary) + title, "ns per increment",
                 figure_series(summary), markers=markers, builds=build_count(summary),
                 **also("figures"), **how)
    # Fairness starts at 1, perfectly fair: the height above it is the unfairness. Left to
    # autoscale, the top would sit just above the data, and 1.14 against 1.18 would fill
    # the chart; it reaches 2 at least (the slowest worker took twice as long as the
    # fastest), so a few percent look like a few percent of that.
    files += draw(os.path.join(out, "fairness" + suffix), "contend: fairness, slowest / "
                  "fastest worker (median of the runs; 1 is perfectly fair)\n" + title,
                  "slowest / fastest", fairness_series(summary), markers=markers, y_from=1,
                  y_top_least=FAIRNESS_TOP_LEAST, builds=build_count(summary),
                  **also("fairness"), **how)
    futex = futex_series(summary)
    if futex:
        files += draw(os.path.join(out, "futex" + suffix), "contend: futex calls per lock "
                      "acquisition (median of the runs; %s)\n" % sleepless_words() + title,
                      "calls per acquisition", futex, log_y=False, markers=markers,
                      builds=build_count(summary), **also("futex"), **how)
    return files


def hosts_chart(summaries, names, out_dir, suffix="", **how):
    """hosts<suffix>.svg/.png in out_dir: each host's figures (its summary rows) against
    workers, overlaid (a hue per host and build). how: draw()'s formats and mouse."""
    rows = overlaid(summaries, names)
    os.makedirs(out_dir, exist_ok=True)
    return draw(os.path.join(out_dir, "hosts" + suffix), "contend: " + " vs ".join(names)
                + " (median of the runs, bars: " + interval_words(summaries[0]) + ")",
                "ns per increment", figure_series(rows), builds=build_count(rows), **how)


def compare_chart(comparison, sweeps, out_dir, **how):
    """compare.svg/.png in out_dir: every sweep's figures at the common points, overlaid
    (a hue per sweep and build). how: draw()'s formats and mouse."""
    common = {p.point for p in comparison.points}
    chosen = [[s for s in sw.summary if s["fastest_median"] is not None
               and match_point(s, comparison.across_kinds) in common] for sw in sweeps]
    rows = overlaid(chosen, [sw.name for sw in sweeps])
    os.makedirs(out_dir, exist_ok=True)
    return draw(os.path.join(out_dir, "compare"),
                "contend: " + " vs ".join(comparison.names) + " (median of the runs, bars: "
                + interval_words(sweeps[0].summary) + ")", "ns per increment",
                figure_series(rows), markers=topology_markers(sweeps[0].meta),
                builds=build_count(rows), **how)
