"""Charts drawn with gnuplot (SVG and PNG): the figures against the number of workers."""
import os
import shutil
import subprocess

INSTALL_HINT = "install gnuplot (Debian: apt-get install gnuplot-nox)"
COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b",
          "#e377c2", "#7f7f7f", "#bcbd22"]


class PlotError(RuntimeError):
    pass


class GnuplotMissing(PlotError):
    """Not a failure of the sweep: the charts can be drawn later, elsewhere."""


def check_chart(path):
    """gnuplot exits 0 even when it could not write its output: a chart counts as written
    only when the file is complete (a PNG up to its end chunk, an SVG up to its closing
    tag)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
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
    off the machine cannot change what the script does."""
    return "'" + str(text).replace("'", "''").replace("\n", " ") + "'"


def series_label(kind, hold, wait, prefix=""):
    return "%s%s hold=%d wait=%d" % (prefix, kind, hold, wait)


def draw(out_base, title, ylabel, series, log_y=None):
    """Draws `series` into OUT_BASE.svg and OUT_BASE.png.

    series: [(label, color, dashed, [(threads, median, low, high), ...])]; low/high may
    be None for a line without error bars. log_y None: a logarithmic axis when the
    medians span more than a factor of 30 (a collapsing lock would flatten the others).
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
        style = "lc rgb %s lw 2 dt %d pt %d ps 0.8" % (quote(color), 2 if dashed else 1,
                                                      6 if dashed else 7)
        plots.append("$s%d using 1:2:3:4 with yerrorlines %s title %s"
                     % (i, style, quote(label)))
    body = "\n".join(blocks) + "\n" + "\n".join([
        "set title %s noenhanced" % ' . "\\n" . '.join(quote(t) for t in title.split("\n")),
        "set xlabel 'worker threads'",
        "set ylabel %s" % quote(ylabel),
        "set key below noenhanced",
        "set grid",
        "set xtics 1" if max(p[0] for s in series for p in s[3]) <= 16 else "set xtics auto",
        "set offsets 0.3, 0.3, 0, 0",
        "set logscale y" if log_y else "set yrange [0:*]",
        "plot " + ", \\\n     ".join(plots),
    ])
    for terminal, ext in (("svg size 1000,560 dynamic font 'sans,11'", "svg"),
                          ("pngcairo size 1000,560 font 'sans,10'", "png")):
        script = "set terminal %s\nset output %s\n%s\nunset output\n" % (
            terminal, quote(out_base + "." + ext), body)
        # Bytes, not text: where it cannot open its output, gnuplot writes the image to
        # its standard output instead.
        done = subprocess.run([gnuplot], input=script.encode("utf-8"), capture_output=True,
                              timeout=120)
        if done.returncode != 0:
            said = " ".join(done.stderr.decode("utf-8", "replace").split())
            raise PlotError(f"{out_base}.{ext}: chart not written: gnuplot said: "
                            f"{said[-300:]}")
        check_chart(out_base + "." + ext)
    return [out_base + ".svg", out_base + ".png"]


def figure_series(summary, prefix="", color_offset=0):
    """Median with min-max bars, fastest solid and slowest dashed in one color per line."""
    groups = {}
    for s in summary:
        if s["fastest_median"] is None:
            continue
        groups.setdefault((s["kind"], s["hold"], s["wait"]), []).append(s)
    series = []
    for i, (key, rows) in enumerate(sorted(groups.items())):
        color = COLORS[(i + color_offset) % len(COLORS)]
        for figure, dashed in (("fastest", False), ("slowest", True)):
            points = [(r["threads"], r[figure + "_median"], r[figure + "_min"],
                       r[figure + "_max"]) for r in rows]
            series.append((series_label(*key, prefix=prefix) + " " + figure, color, dashed,
                           points))
    return series


def fairness_series(summary, prefix="", color_offset=0):
    groups = {}
    for s in summary:
        if s["fairness_ratio"] is not None:
            groups.setdefault((s["kind"], s["hold"], s["wait"]), []).append(s)
    return [(series_label(*key, prefix=prefix), COLORS[(i + color_offset) % len(COLORS)], False,
             [(r["threads"], r["fairness_ratio"], None, None) for r in rows])
            for i, (key, rows) in enumerate(sorted(groups.items()))]


def machine_title(meta):
    m = meta.get("machine", {})
    return "%s (%s, %s CPUs, kernel %s)" % (m.get("host_name", "?"), m.get("cpu_model", "?"),
                                            m.get("num_cpus", "?"), m.get("kernel", "?"))


def draw_sweep(out, summary, meta, suffix=""):
    """figures<suffix>.svg/.png and fairness<suffix>.svg/.png of one sweep, into `out`."""
    title = machine_title(meta)
    files = draw(os.path.join(out, "figures" + suffix), "contend: ns per increment (median "
                 "of the repetitions, bars from min to max)\n" + title, "ns per increment",
                 figure_series(summary))
    files += draw(os.path.join(out, "fairness" + suffix), "contend: fairness, slowest / "
                  "fastest worker (median of the repetitions)\n" + title, "slowest / fastest",
                  fairness_series(summary))
    return files
