"""Charts drawn with gnuplot (SVG and PNG): the figures against the number of workers."""
import os
import shutil
import subprocess

from . import kinds
from .compare import match_point
from .results import TMP_MARK
from .summary import interval, interval_words

# The least top of the fairness chart's axis (draw_sweep says why).
FAIRNESS_TOP_LEAST = 2
INSTALL_HINT = "install gnuplot (Debian: apt-get install gnuplot-nox)"
COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b",
          "#e377c2", "#7f7f7f", "#bcbd22"]
# In a comparison each sweep keeps one family of shades, so two sweeps are never told
# apart by one red against another.
FAMILIES = [["#08306b", "#2171b5", "#6baed6", "#4292c6", "#9ecae1"],   # blues
            ["#67000d", "#cb181d", "#fb6a4a", "#ef3b2c", "#fc9272"],   # reds
            ["#00441b", "#238b45", "#74c476", "#41ab5d", "#a1d99b"],   # greens
            ["#3f007d", "#6a51a3", "#9e9ac8", "#807dba", "#bcbddc"],   # purples
            ["#7f2704", "#d94801", "#fd8d3c", "#f16913", "#fdae6b"]]   # oranges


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
    return f"contend-sweep {command}: charts not drawn: {error}; the results are written, " \
        f"draw them later with: {later}"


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


def run_gnuplot(gnuplot, script, written, path):
    """Runs one script that writes the chart `path` to the temporary `written`."""
    # Bytes, not text: where it cannot open its output, gnuplot writes the image to
    # its standard output instead.
    done = subprocess.run([gnuplot], input=script.encode("utf-8"), capture_output=True,
                          timeout=120)
    if done.returncode != 0:
        said = " ".join(done.stderr.decode("utf-8", "replace").split())
        raise PlotError(f"{path}: chart not written: gnuplot said: "
                        f"{said.replace(written, path)[-300:]}")
    check_chart(written, path)


def write_chart(gnuplot, terminal, body, path):
    """One chart, drawn under a temporary name and renamed to `path` only once it is
    complete: a chart cut short (a full disk) never takes the place of a whole one."""
    written = f"{path}{TMP_MARK}{os.getpid()}"
    script = "set terminal %s\nset output %s\n%s\nunset output\n" % (
        terminal, quote(written), body)
    try:
        run_gnuplot(gnuplot, script, written, path)
        os.replace(written, path)
    except OSError as e:
        raise PlotError(f"{path}: chart not written ({e.strerror})") from None
    finally:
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


def draw(out_base, title, ylabel, series, log_y=None, markers=(), y_from=0, y_top_least=None,
         formats=("svg", "png"), mouse=False):
    """Draws `series` into OUT_BASE.svg and OUT_BASE.png (the `formats` asked).

    series: [(label, color, dashed, [(threads, median, low, high), ...])]; low/high may
    be None for a line without error bars. log_y None: a logarithmic axis when the
    medians span more than a factor of 30 (a collapsing lock would flatten the others).
    markers: [(x, text)], dotted vertical lines (where workers outnumber the CPUs...).
    y_from: where a linear y axis starts; y_top_least: the least it reaches, however close
    to y_from the data lie.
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
    for i, (label, color, dashed, points) in enumerate(series):
        lines = ["%d %.6g %.6g %.6g" % (t, m, m if lo is None else lo, m if hi is None else hi)
                 for t, m, lo, hi in sorted(points)]
        blocks.append("$s%d << EOD\n%s\nEOD" % (i, "\n".join(lines)))
        style = "lc rgb %s lw 2 dt %d pt %d ps 0.8" % (
            quote(color), 2 if dashed else 1, 6 if dashed else 7)
        # The key shows a series as it is drawn: error bars only where it has some.
        barred = any(lo is not None or hi is not None for _, _, lo, hi in points)
        plots.append("$s%d using %s %s title %s"
                     % (i, "1:2:3:4 with yerrorlines" if barred else "1:2 with linespoints",
                        style, quote(label)))
    xs = [p[0] for s in series for p in s[3]]
    low_x, high_x = min(xs), max(xs)
    if low_x == high_x:  # one worker count: gnuplot needs a range
        low_x, high_x = low_x - 0.5, high_x + 0.5
    marks = []
    for n, (x, text) in enumerate(m for m in markers if low_x < m[0] < high_x):
        marks += ["set arrow %d from %g, graph 0 to %g, graph 1 nohead dt 3 lw 1.5 "
                  "lc rgb '#555555'" % (n + 1, x, x),
                  "set label %d %s at %g, graph %g left offset 0.4,0 font ',9' "
                  "tc rgb '#555555' noenhanced" % (n + 1, quote(text), x, 0.96 - 0.05 * n)]
    body = "\n".join(blocks) + "\n" + "\n".join([
        "set title %s noenhanced" % ' . "\\n" . '.join(quote(t) for t in title.split("\n")),
        "set xlabel 'worker threads'",
        "set ylabel %s" % quote(ylabel),
        # One column per series keeps a series' entries together; spacing keeps labels
        # apart.
        "set key below noenhanced spacing 1.3 width 1",
        "set grid",
        "set xtics 1" if high_x - low_x <= 16 else "set xtics auto",
        "set xrange [%g:%g]" % (low_x, high_x),
        "set logscale y" if log_y else "set yrange [%g:%s*]" % (
            y_from, "" if y_top_least is None else "%g<" % y_top_least),
        *marks,
        "plot " + ", \\\n     ".join(plots),
    ])
    terminals = {"svg": "svg size 1000,560 dynamic font 'sans,11'"
                        + (" mouse standalone" if mouse else ""),
                 "png": "pngcairo size 1000,560 font 'sans,10'"}
    for ext in formats:
        write_chart(gnuplot, terminals[ext], body, out_base + "." + ext)
    return [out_base + "." + ext for ext in formats]


def figure_series(summary, prefix="", family=None):
    """Median with its interval as bars, fastest solid and slowest dashed, one colour per
    build and hold/wait pair (shades of one family, if given)."""
    groups = {}
    for s in summary:
        if s["fastest_median"] is None:
            continue
        groups.setdefault((s["build"], s["hold"], s["wait"], s.get("tunables") or ""),
                          []).append(s)
    series = []
    for i, (key, rows) in enumerate(sorted(groups.items())):
        palette = family or COLORS
        color = palette[i % len(palette)]
        for figure, dashed in (("fastest", False), ("slowest", True)):
            points = [(r["threads"], r[figure + "_median"], *interval(r, figure))
                      for r in rows]
            series.append((series_label(*key, prefix=prefix) + " " + figure, color, dashed,
                           points))
    return series


def fairness_series(summary):
    groups = {}
    for s in summary:
        if s["fairness_ratio"] is not None:
            groups.setdefault((s["build"], s["hold"], s["wait"], s.get("tunables") or ""),
                              []).append(s)
    return [(series_label(*key), COLORS[i % len(COLORS)], False,
             [(r["threads"], r["fairness_ratio"], None, None) for r in rows])
            for i, (key, rows) in enumerate(sorted(groups.items()))]


def futex_series(summary):
    """Futex waits (solid) and wakes (dashed) per acquisition, one colour per series;
    empty where nothing was counted."""
    groups = {}
    for s in summary:
        if s.get("futex_waits_per_acquisition") is not None:
            groups.setdefault((s["build"], s["hold"], s["wait"], s.get("tunables") or ""),
                              []).append(s)
    series = []
    for i, (key, rows) in enumerate(sorted(groups.items())):
        words = kinds.futex_words(rows[0]["kind"]) or ("wait", "wake")
        for name, dashed, what in (("waits", False, words[0]), ("wakes", True, words[1])):
            series.append((series_label(*key) + " " + what, COLORS[i % len(COLORS)], dashed,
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
    node (worker i runs on CPU i)."""
    m = meta.get("machine", {})
    found = []
    if m.get("num_cpus"):
        found.append((m["num_cpus"] + 0.5, "more workers than CPUs"))
    groups = [g for g in m.get("smt_sibling_groups", []) if len(g) > 1]
    if groups:
        found.append((min(max(g) for g in groups) + 0.5, "SMT siblings shared"))
    packages = m.get("packages") or []
    second = [cpu for cpu, pkg in enumerate(packages) if pkg != packages[0]]
    if second:
        found.append((second[0] + 0.5, "second socket"))
    node_of = {cpu: n for n, cpus in enumerate(m.get("numa_nodes") or []) for cpu in cpus}
    other_node = sorted(cpu for cpu in node_of if node_of[cpu] != node_of.get(0))
    if 0 in node_of and other_node:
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


def draw_sweep(out, summary, meta, suffix="", **how):
    """figures<suffix>.svg/.png and fairness<suffix>.svg/.png of one sweep, into `out`
    (and futex<suffix> where futex calls were counted). how: draw()'s formats and mouse."""
    title = machine_title(meta)
    markers = topology_markers(meta)
    os.makedirs(out, exist_ok=True)
    files = draw(os.path.join(out, "figures" + suffix), "contend: ns per increment (median "
                 "of the runs, bars: %s)\n" % interval_words(summary) + title, "ns per increment",
                 figure_series(summary), markers=markers, **how)
    # Fairness starts at 1, perfectly fair: the height above it is the unfairness. Left to
    # autoscale, the top would sit just above the data, and 1.14 against 1.18 would fill
    # the chart; it reaches 2 at least (the slowest worker took twice as long as the
    # fastest), so a few percent look like a few percent of that.
    files += draw(os.path.join(out, "fairness" + suffix), "contend: fairness, slowest / "
                  "fastest worker (median of the runs; 1 is perfectly fair)\n" + title,
                  "slowest / fastest", fairness_series(summary), markers=markers, y_from=1,
                  y_top_least=FAIRNESS_TOP_LEAST, **how)
    futex = futex_series(summary)
    if futex:
        files += draw(os.path.join(out, "futex" + suffix), "contend: futex calls per lock "
                      "acquisition (median of the runs; %s)\n" % sleepless_words() + title,
                      "calls per acquisition", futex, log_y=False, markers=markers, **how)
    return files


def hosts_chart(summaries, names, out_dir, suffix="", **how):
    """hosts<suffix>.svg/.png in out_dir: each host's figures (its summary rows) against
    workers, overlaid (a family of colours per host). how: draw()'s formats and mouse."""
    series = []
    for i, (summary, name) in enumerate(zip(summaries, names)):
        series += figure_series(summary, prefix=name + ": ",
                                family=FAMILIES[i % len(FAMILIES)])
    os.makedirs(out_dir, exist_ok=True)
    return draw(os.path.join(out_dir, "hosts" + suffix), "contend: " + " vs ".join(names)
                + " (median of the runs, bars: " + interval_words(summaries[0]) + ")",
                "ns per increment", series, **how)


def compare_chart(comparison, sweeps, out_dir, **how):
    """compare.svg/.png in out_dir: every sweep's figures at the common points, overlaid.
    how: draw()'s formats and mouse."""
    common = {p.point for p in comparison.points}
    series = []
    for i, sw in enumerate(sweeps):
        chosen = [s for s in sw.summary if s["fastest_median"] is not None
                  and match_point(s, comparison.across_kinds) in common]
        series += figure_series(chosen, prefix=sw.name + ": ",
                                family=FAMILIES[i % len(FAMILIES)])
    os.makedirs(out_dir, exist_ok=True)
    return draw(os.path.join(out_dir, "compare"),
                "contend: " + " vs ".join(comparison.names) + " (median of the runs, bars: "
                + interval_words(sweeps[0].summary) + ")", "ns per increment", series,
                markers=topology_markers(sweeps[0].meta), **how)
