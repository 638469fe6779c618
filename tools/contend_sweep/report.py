"""contend-sweep report: one self-contained HTML page of a sweep, or of a comparison.

The page is what someone else needs to understand a result without the tool: the machine
and the binaries, the charts, the summary table, the failed runs and, given several
sweeps, the comparison. Every number comes from the same readers and functions as the
other commands (load_sweep, summarize, compare); page() only formats them.

The charts are gnuplot's SVG with its own script (a click on a key entry hides a
series). Each sits in an iframe of its own (srcdoc): gnuplot gives every chart the same
element ids, which one document could not hold twice. The numbers need no script.
"""
import os
import re
import tempfile

from . import (compare, detail_view, fleet_store, gate, interference, machine, outputs, paired,
               plot, results, schema, stats, verdict_chart, words)
from .machine_page import machine_section
from .page_text import esc, facts_table, num, plain_list
from .point import point_of
from .summary import interval_words, precision_missed

STYLE = """
:root { --ink: #1b1f24; --muted: #59636e; --rule: #d1d9e0; --band: #f6f8fa;
        --bad: #b3261e; --good: #1a7f37; }
* { box-sizing: border-box; }
body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--ink);
       max-width: 1120px; margin: 0 auto; padding: 1.5rem 1.25rem 3rem; }
h1 { font-size: 1.6rem; margin: 0 0 .3rem; }
h2 { font-size: 1.3rem; margin: 2.2rem 0 .6rem; padding-bottom: .2rem;
     border-bottom: 2px solid var(--rule); }
h3 { font-size: 1.05rem; margin: 1.4rem 0 .4rem; }
p.lead { color: var(--muted); margin-top: 0; }
code, .mono { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: .88em; }
td.mono { overflow-wrap: anywhere; min-width: 12rem; }
table { border-collapse: collapse; margin: .4rem 0 1rem; font-size: .85rem; }
th, td { padding: .25rem .45rem; border-bottom: 1px solid var(--rule); text-align: left;
         vertical-align: top; }
th { background: var(--band); font-weight: 600; }
tbody th { background: none; font-weight: normal; white-space: nowrap; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
td.n { white-space: nowrap; }
table.facts th { width: 13rem; background: none; font-weight: 600; }
/* A table stays inside the text column: its headings and point names wrap between words
   (a number never does); only where that cannot make it fit, in a narrow window, does it
   scroll within its own box, its points kept in view. */
.wide { overflow-x: auto; max-width: 100%; }
.wide tbody th { position: sticky; left: 0; background: #fff; white-space: normal;
                 min-width: 12rem; }
/* A comparison's table spans the column; its verdict (the 11th cell of a figure's row)
   and data (the 12th) keep room to be read in a line or two; the why and note rows read
   as notes to the figures above them. */
table.comparison { width: 100%; }
table.comparison tbody th { min-width: 9.5rem; }
table.comparison td:nth-child(11) { min-width: 15.5rem; }
table.comparison td:nth-child(12) { min-width: 4.5rem; }
table.comparison tr.why td, table.comparison tr.note td { color: var(--muted); }
.warn { background: #fff8c5; border-left: 4px solid #d4a72c; padding: .5rem .9rem;
        margin: .6rem 0; }
.warn ul { margin: .2rem 0; padding-left: 1.2rem; }
.slower { color: var(--bad); font-weight: 600; }
.faster { color: var(--good); font-weight: 600; }
.same { color: var(--good); }
.cannot-tell { color: #9a4f00; font-weight: 600; }
figure { margin: .8rem 0 1.4rem; }
figcaption { color: var(--muted); font-size: .9rem; }
svg.verdict-chart { display: block; max-width: 100%; height: auto; }
/* The frame's own box (content-box) holds the chart's proportions exactly; its border
   lies outside them. */
iframe.chart { display: block; box-sizing: content-box; width: calc(100% - 2px);
               aspect-ratio: 1000 / 560; border: 1px solid var(--rule); background: #fff; }
details { margin: .4rem 0 1rem; }
summary { cursor: pointer; font-weight: 600; }
pre { background: var(--band); padding: .4rem .6rem; white-space: pre-wrap;
      overflow-wrap: anywhere; margin: .2rem 0; }
footer { margin-top: 3rem; color: var(--muted); font-size: .85rem; }
@media print {
  body { max-width: none; padding: 0; font-size: 11pt; }
  h2 { break-after: avoid; }
  figure, tr { break-inside: avoid; }
  .wide { overflow: visible; max-width: none; }
}
"""

READING = ("contend starts N worker threads, each pinned to its own CPU, releases them "
           "together, and has each alternate private work outside one shared mutex with "
           "private work inside it. A figure is the nanoseconds a worker spent per increment "
           "of its counter: the fastest and the slowest worker of a run, lower is better. "
           "Each grid point was run several times in a shuffled order; the tables give the "
           "median of the runs with a distribution-free interval of the median.")


def sweep_warnings(sweep):
    """What the sweep warned of when it ran (machine, steal, other processes, failed
    runs), from its files."""
    facts = sweep.meta.get("last_machine") or sweep.meta.get("machine") or {}
    lines = machine.warnings(facts) if facts.get("governors") is not None else []
    lines += interference.lost_warnings(sweep.summary)
    tunables = sweep.meta.get("machine", {}).get("glibc_tunables")
    if tunables and not sweep.meta.get("plan", {}).get("tunables"):
        lines.append("GLIBC_TUNABLES=%s was set in the environment: every run read it"
                     % tunables)
    failed = sum(s["runs_failed"] for s in sweep.summary)
    if failed:
        lines.append("%s failed (listed below with their reason and stderr)"
                     % words.count(failed, "run"))
    plan = sweep.meta.get("plan", {})
    if plan.get("precision"):
        missed = [point_of(s).label() for s in sweep.summary
                  if precision_missed(s)]
        if missed:
            lines.append("precision +-%g %% not met at: %s" % (
                plan["precision"], ", ".join(missed)))
    stopped = sweep.meta.get("interrupted")
    if stopped:
        lines.append("the sweep was interrupted (%s) after %d of %s: its grid is not "
                     "complete; complete it with '%s'"
                     % (stopped["signal"], stopped["runs_recorded"],
                        words.count(stopped["runs_planned"], "run"),
                        words.command("run", "--resume", sweep.path)))
    elif not sweep.meta.get("finished"):
        lines.append("the sweep did not finish: its grid is not complete")
    return lines


def warnings_block(lines):
    if not lines:
        return '<p>No warnings: the sweep ran as planned on a machine with nothing to distrust.</p>'
    return '<div class="warn"><strong>Warnings</strong><ul>%s</ul></div>' % "".join(
        "<li>%s</li>" % esc(w) for w in lines)


def plan_section(sweep):
    plan = sweep.meta.get("plan", {})
    iters = plan.get("iters") or {}
    rows = [
        ("builds", plain_list(plan.get("kinds") or sorted({s["build"] for s in sweep.summary}))),
        ("worker counts", plain_list(plan.get("threads")
                                     or sorted({s["threads"] for s in sweep.summary}))),
        ("hold counts", plain_list(plan.get("hold") or sorted({s["hold"] for s in sweep.summary}))),
        ("wait counts", plain_list(plan.get("wait") or sorted({s["wait"] for s in sweep.summary}))),
        ("iterations per run", plain_list("%s: %s" % (k, v) for k, v in iters.items())),
        ("runs per point", esc(plan.get("repeat", "?"))
         + (esc(", up to %s for +-%g %% precision" % (plan.get("max_repeat"), plan["precision"]))
            if plan.get("precision") else "")),
    ]
    if plan.get("tunables"):
        rows.append(("glibc tunables", plain_list("%s=%s" % (k, ",".join(map(str, v)))
                                                  for k, v in plan["tunables"].items())))
    if plan.get("futex"):
        rows.append(("futex calls", "counted with perf stat"))
    if detail_view.placement_text(plan):
        rows.append(("workers placed (--detail --cpus)", esc(detail_view.placement_text(plan))))
    rows.append(("GLIBC_TUNABLES of the environment", environment_tunables(sweep.meta)))
    return "<h3>What was run</h3>" + facts_table(rows)


def environment_tunables(meta):
    """The GLIBC_TUNABLES the runs started from, as the page shows it."""
    value = meta.get("machine", {}).get("glibc_tunables")
    if value is None:
        return "not recorded"
    if not value:
        return "not set"
    replaced = " (each run's --tunable setting replaced it)" \
        if meta.get("plan", {}).get("tunables") else ""
    return '<span class="mono">%s</span>%s' % (esc(value), replaced)


# The summary.csv columns of the page's summary table: {name: (heading, digits, when)},
# shown "always" or where some point has a value ("given"), in the file's order.
PAGE_COLUMNS = {
    "runs_ok": ("runs ok", 0, "always"), "runs_failed": ("failed", 0, "always"),
    **{f"{figure}_{statistic}": (heading, 2, "always") for figure in schema.FIGURES
       for statistic, heading in (("median", f"{figure} median"), ("ci_low", "low"),
                                  ("ci_high", "high"))},
    "fairness_ratio": ("fairness", 3, "always"),
    "slowdown_slowest": ("slowdown vs 1 worker", 2, "always"),
    "futex_waits_per_acquisition": ("futex waits / acq.", 4, "given"),
    "futex_wakes_per_acquisition": ("futex wakes / acq.", 4, "given"),
    "steal_share": ("steal share", 4, "given"), "other_share": ("other share", 4, "given")}


def page_columns(summary):
    """The summary columns the page shows: those shown always, and those some point of
    this sweep has a value for."""
    return [(name, PAGE_COLUMNS[name]) for name in schema.SUMMARY_COLUMNS
            if name in PAGE_COLUMNS and (PAGE_COLUMNS[name][2] == "always"
                                         or any(s.get(name) is not None for s in summary))]


def summary_section(summary):
    columns = page_columns(summary)
    taken = " and ".join(words for name, words in (("steal_share", "steal"),
                                                   ("other_share", "other processes' time"))
                         if any(name == shown for shown, _ in columns))
    rows = []
    for s in summary:
        cells = ['<th scope="row" class="mono">%s</th>' % esc(point_of(s).label())]
        cells += [num(s.get(name), page[1]) for name, page in columns]
        rows.append('<tr data-point="%s">%s</tr>' % (
            esc(point_of(s).label()), "".join(cells)))
    head = ["point"] + [page[0] for _, page in columns]
    heads = "".join('<th%s scope="col">%s</th>' % ("" if i == 0 else ' class="n"', esc(h))
                    for i, h in enumerate(head))
    return ("<h3>Summary</h3><p>ns per increment: the median of the runs; low and high: "
            "the %s (from 6 runs on at least %d %%, the level the runs reach). Fairness: slowest / "
            "fastest worker, 1 is perfectly fair. Slowdown: the slowest worker's median "
            "against one worker at the same hold and wait.%s</p>"
            % (esc(interval_words(summary)), stats.LEVEL_PERCENT,
               " %s above %g %% of the CPUs' time makes a point suspect."
               % (taken.capitalize() + (" together" if " and " in taken else ""),
                  interference.WARNING * 100) if taken else "")
            + '<div class="wide"><table class="summary"><thead><tr>%s</tr></thead><tbody>%s'
            "</tbody></table></div>" % (heads, "".join(rows)))


def failed_section(runs):
    failed = [r for r in runs or [] if r["status"] != "ok"]
    if not failed:
        return ""
    items = "".join(
        "<tr><td class=\"mono\">%s</td><td class=\"mono\">%s</td><td>%s</td><td>%s</td>"
        "<td>%s</td></tr><tr><td colspan=\"5\"><pre>%s</pre></td></tr>"
        % (esc(r["run_id"]), esc(point_of(r).label()), esc(r["status"]),
           esc(r.get("exit_status", "")), esc(r.get("error") or ""),
           esc(r.get("stderr") or "(empty stderr)")) for r in failed)
    return ("<details class=\"failed\"><summary>%s: reason and stderr</summary>"
            "<div class=\"wide\"><table><thead><tr><th>run</th><th>point</th><th>status</th>"
            "<th>exit</th><th>reason</th></tr></thead><tbody>%s</tbody></table></div>"
            "</details>" % (words.count(len(failed), "failed run"), items))


def tidy_svg(svg):
    """gnuplot's SVG as valid markup inside an HTML document: without its XML prolog;
    a key entry's symbol loses the id its text already carries (the script toggles the
    first element of an id); the image of its hypertext box loses the fill and stroke an
    image may not have."""
    body = svg[svg.index("<svg"):] if "<svg" in svg else svg
    seen = set()

    def once(match):
        if match.group(1) in seen:
            return "<g" + match.group(2)
        seen.add(match.group(1))
        return match.group(0)

    body = re.sub(r'<g id="(gnuplot_plot_\d+_keyentry)"([^>]*?) onclick="[^"]*"', once, body)
    return re.sub(r'(<image id="hyperimage"[^>]*?)\s+fill="[^"]*"\s+stroke="[^"]*"', r"\1",
                  body)


def chart_frame(svg, caption):
    """A chart as an iframe of its own: the SVG needs no file beside the page, and its
    ids and script do not meet another chart's. The frame takes the chart's own
    proportions (a key of many rows makes it taller), and the chart is scaled to fill it
    whole: no scroll bar inside, nothing cut off at a width that rounds."""
    body = tidy_svg(svg)
    box = re.search(r'viewBox="0 0 ([0-9.]+) ([0-9.]+)"', body)
    width, height = (box.group(1), box.group(2)) if box else ("1000", "560")
    doc = ("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>%s</title>"
           "<style>html,body{margin:0;height:100%%;overflow:hidden;background:#fff}"
           "svg{display:block;width:100%%;height:100%%}</style></head><body>%s</body></html>"
           % (esc(caption), body))
    return ('<figure><iframe class="chart" title="%s" style="aspect-ratio: %s / %s" '
            'srcdoc="%s"></iframe>'
            "<figcaption>%s. A click on a key entry hides or shows its series; a click in "
            "the plot shows the coordinates.</figcaption></figure>"
            % (esc(caption), width, height, esc(doc), esc(caption)))


CHART_CAPTIONS = {"figures": "ns per increment against worker threads",
                  "fairness": "fairness (slowest / fastest worker) against worker threads",
                  "futex": "futex calls per lock acquisition against worker threads",
                  "compare": "the sweeps overlaid: ns per increment against worker threads",
                  "hosts": "the hosts overlaid: ns per increment against worker threads"}


def charts_block(charts, note):
    """The charts, or why there are none; nothing where none were to be drawn (a paired
    comparison's builds are drawn in their sweep's own charts)."""
    if not charts:
        return "<p>%s</p>" % esc(note) if note else ""
    return "".join(chart_frame(svg, CHART_CAPTIONS.get(name, name))
                   for name, svg in charts.items())


def highlights(summary):
    """At the most workers swept, per build and hold/wait pair: what the slowest worker
    paid, against one worker and against the fastest."""
    most = max((s["threads"] for s in summary if s["slowest_median"] is not None),
               default=None)
    items = []
    for s in summary:
        if s["threads"] != most or s["slowest_median"] is None:
            continue
        p = point_of(s)
        text = "%s at hold=%d wait=%d%s: the slowest worker paid %.2f ns per increment" % (
            p.build, p.hold, p.wait, " " + p.tunables if p.tunables else "",
            s["slowest_median"])
        if s["slowdown_slowest"] is not None and most > 1:
            text += ", %.1f times as much as one worker alone" % s["slowdown_slowest"]
        if s["fairness_ratio"] is not None:
            text += "; fairness (slowest / fastest) %.2f" % s["fairness_ratio"]
        items.append("<li>%s</li>" % esc(text))
    if not items:
        return "<p>No run succeeded: there are no figures.</p>"
    return "<h3>At %s</h3><ul class=\"highlights\">%s</ul>" % (
        words.count(most, "worker"), "".join(items))


def sweep_section(number, sweep, charts, note, heading):
    return ('<section class="sweep" id="sweep-%d"><h2>%s</h2>' % (number, heading)
            + warnings_block(sweep_warnings(sweep)) + highlights(sweep.summary)
            + plan_section(sweep)
            + charts_block(charts, note) + summary_section(sweep.summary)
            + failed_section(sweep.runs) + machine_section(sweep) + "</section>")


def verdict_cell(c, f):
    """The verdict cell's class and words."""
    word = compare.verdict_words(c, f)
    cls = f.outcome if f.outcome in ("slower", "faster", "same", "cannot-tell") else (
        f.direction if f.differs else "")
    return (' class="%s"' % cls if cls else ""), word or "no difference shown"


def runs_cell(c, f):
    """Runs a side, or the pairs and the rounds dropped."""
    if c.design == "paired":
        return "%d (%d)" % (f.pairs, f.dropped)
    return "%d / %d" % (f.runs_base, f.runs_other)


def comparison_section(c, charts, note):
    lines = ["<h2>Comparison: %s</h2>" % esc(" against ".join(
        [", ".join(c.names[1:]), c.names[0]]))]
    lines.append(
        "<p class=\"verdict\"><strong>%s%s.</strong></p>"
        % (esc(compare.tally_words(c)),
           esc("; " + compare.regression_words(c)) if c.threshold is not None else ""))
    method = compare.method_words(c)
    lines.append(
        "<p>%s.%s</p>"
        % (esc(method[0].upper() + method[1:]),
           " Sweeps of one lock kind each are matched across kinds."
           if c.across_kinds and c.design != "paired" else ""))
    if c.design != "paired":
        lines.append("<p>%s.</p>" % esc(compare.UNPAIRED_NOTE[0].upper()
                                        + compare.UNPAIRED_NOTE[1:]))
    # A point the other build planned and could not measure is a failure of that build:
    # said first, beside the warnings, as compare says it.
    failures = [f.text(c.across_kinds) for f in c.failures]
    if failures:
        lines.append("<p class=\"verdict\"><strong>%s.</strong></p>"
                     % esc("; ".join(compare.failure_words(c))))
    if failures or c.warnings:
        lines.append(warnings_block(failures + list(c.warnings)))
    lines.append("<p>%s.</p>" % esc(compare.band_words(c)[0].upper()
                                    + compare.band_words(c)[1:]))
    if c.threshold is not None:
        # What compare's gate would say of it (at its default busy limit), point by point.
        said = gate.judge(c)[1]
        lines.append("<ul class=\"gate\">%s</ul>" % "".join(
            "<li%s>%s</li>" % (' class="slower"' if line.startswith(("gate: regression",
                                                                     "gate: failure"))
                               else ' class="cannot-tell"' if "undecided" in line else "",
                               esc(line)) for line in said))
    picture = verdict_chart.svg(c)
    if picture:
        lines.append("<figure>%s<figcaption>The verdict at a glance: each point's ratio "
                     "other / base (a dot) with its 95 %% interval (a bar), on a log scale, "
                     "%scoloured by outcome.</figcaption></figure>"
                     % (picture, "against the band of \u00b1%g %% (green), " % c.threshold
                        if c.threshold is not None else ""))
    if charts:
        lines.append(charts_block(charts, note))
    for other in c.names[1:]:
        rows = []
        for p in c.points:
            for f in p.figures:
                if f.sweep != other:
                    continue
                cls, word = verdict_cell(c, f)
                rows.append(
                    "<tr><th scope=\"row\" class=\"mono\">%s</th><td>%s</td>%s%s%s%s%s%s%s"
                    "<td class=\"n\">%s</td><td%s>%s</td><td>%s</td></tr>"
                    % (esc(p.point.label(with_kind=not c.across_kinds)), esc(f.figure),
                       num(f.base_median), num(f.other_median), num(f.ratio, 3),
                       num(f.ci_low, 3), num(f.ci_high, 3), num(f.p_value, 4),
                       num(f.p_adjusted, 4), runs_cell(c, f), cls, esc(word),
                       esc(compare.quality_words(f))))
                # As compare prints it: on a line of its own, under the figure, rather
                # than a paragraph squeezed into the verdict's cell.
                against = compare.medians_against(f)
                if against:
                    rows.append("<tr class=\"note\"><td></td><td colspan=\"10\">%s</td></tr>"
                                % esc(against))
            why = compare.explanation_words(c, p.point, other)
            if why:
                rows.append("<tr class=\"why\"><td></td><td colspan=\"10\">why: %s</td>"
                            "</tr>" % esc(why))
        lines.append(
            "<h3>%s against %s</h3><div class=\"wide\"><table class=\"comparison\"><thead>"
            "<tr><th>point</th><th>figure</th><th class=\"n\">base ns</th><th class=\"n\">"
            "other ns</th><th class=\"n\">%s</th><th class=\"n\">low</th><th class=\"n\">"
            "high</th><th class=\"n\">p</th><th class=\"n\">p adjusted</th><th class=\"n\">"
            "%s</th><th>verdict</th><th>data</th></tr></thead><tbody>%s</tbody></table></div>"
            % (esc(other), esc(c.names[0]),
               "<abbr title=\"the geometric mean of the rounds' ratios\">gm</abbr> ratio"
               if c.design == "paired" else "ratio",
               "pairs (dropped)" if c.design == "paired" else "runs", "".join(rows)))
    return '<section class="comparison">%s</section>' % "".join(lines)


def page(sweeps, comparison=None, charts=None, note=""):
    """The whole page. charts: {sweep index or "compare": {chart name: SVG text}}; note:
    why charts are missing, where they are."""
    charts = charts or {}
    names = [sw.name for sw in sweeps]
    title = ("contend: " + " vs ".join(names)) if comparison else "contend sweep " + names[0]
    if comparison and comparison.design == "paired":
        title = "contend: %s: %s against %s" % (
            names[0], ", ".join(comparison.names[1:]), comparison.names[0])
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             "<title>%s</title><style>%s</style></head><body>" % (esc(title), STYLE),
             "<header><h1>%s</h1><p class=\"lead\">%s</p></header>" % (esc(title), esc(READING))]
    if comparison:
        parts.append(comparison_section(comparison, charts.get("compare"), note))
    # run --detail: the waits per point, after the verdict they explain.
    parts.append(detail_view.waits_section(sweeps))
    for i, sw in enumerate(sweeps):
        heading = esc(sw.name) if len(sweeps) == 1 else esc("%s: %s" % (
            "base" if i == 0 else "other", sw.name))
        parts.append(sweep_section(i, sw, charts.get(i), note, heading))
    parts.append("<footer>Written by contend-sweep report on %s from %s. Every number "
                 "comes from the sweep directories' files.</footer></body></html>"
                 % (esc(results.now_iso()), esc(", ".join(sw.path for sw in sweeps))))
    return "\n".join(parts) + "\n"


def draw_charts(sweeps, comparison):
    """Each sweep's charts (and the comparison's) as SVG text with gnuplot's script, drawn
    in a scratch directory. Returns (charts, note): no charts and the reason where
    gnuplot is missing."""
    charts = {}
    with tempfile.TemporaryDirectory(prefix="contend-report-") as tmp:
        try:
            for i, sw in enumerate(sweeps):
                out = os.path.join(tmp, str(i))
                os.mkdir(out)
                files = plot.draw_sweep(out, sw.summary, sw.meta, formats=("svg",),
                                        mouse=True) if any(
                    s["fastest_median"] is not None for s in sw.summary) else []
                charts[i] = {os.path.basename(f)[:-4]: read(f) for f in files}
            if comparison and comparison.design != "paired":
                files = plot.compare_chart(comparison, sweeps, os.path.join(tmp, "compare"),
                                           formats=("svg",), mouse=True)
                charts["compare"] = {"compare": read(files[0])}
        except plot.GnuplotMissing as e:
            return {}, "charts not drawn: %s" % e
    return charts, ""


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def default_path(dirs, names):
    """report.html in the sweep directory; for a comparison, beside the base sweep."""
    if len(dirs) == 1:
        return os.path.join(dirs[0], "report.html")
    return compare.default_chart_dir(dirs, names) + ".html"


def fleet_sweeps(directory):
    """The host records of a fleet's directory, and the sweeps of those that have runs."""
    records = fleet_store.read_state(directory)["hosts"]
    measured = [(r, results.load_sweep(os.path.join(directory, r["dir"]))) for r in records
                if os.path.exists(os.path.join(directory, r["dir"], schema.RUNS_FILE))]
    if not measured:
        raise results.SweepError(f"{directory}: no host of the fleet has runs yet")
    return records, measured


def host_row(record, sweep):
    facts = sweep.meta.get("machine", {}) if sweep else {}
    runs = sweep.runs or [] if sweep else []
    ok = sum(r["status"] == "ok" for r in runs)
    return ("<tr><th scope=\"row\" class=\"mono\">%s</th><td>%s</td><td>%s</td><td>%s</td>"
            "<td class=\"n\">%s</td><td>%s</td><td class=\"n\">%s</td><td>%s</td></tr>"
            % (esc(record["host"]), esc(record["state"]),
               esc(facts.get("machine") or record.get("arch", "")),
               esc(facts.get("cpu_model", "")),
               esc(facts.get("num_cpus", "")), esc(facts.get("kernel", "")),
               "%d / %d" % (ok, len(runs)) if sweep else "&ndash;", esc(record["note"])))


def fleet_page(directory, records, measured, charts, note):
    """One page for a fleet: its hosts, their figures overlaid, and a section per host."""
    by_host = dict((r["host"], sw) for r, sw in measured)
    title = "contend fleet " + os.path.basename(os.path.abspath(directory))
    rows = "".join(host_row(r, by_host.get(r["host"])) for r in records)
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             "<title>%s</title><style>%s</style></head><body>" % (esc(title), STYLE),
             "<header><h1>%s</h1><p class=\"lead\">%s</p></header>" % (esc(title), esc(READING)),
             '<section class="fleet"><h2>Hosts</h2><p>The same builds on each host, each '
             "host running the executables of its own architecture; the figures differ by "
             "machine. Each host's sweep is a directory of its own."
             "</p><div class=\"wide\"><table class=\"facts\"><thead><tr><th>host</th>"
             "<th>state</th><th>architecture</th><th>CPU</th><th class=\"n\">CPUs</th>"
             "<th>kernel</th><th class=\"n\">good runs</th><th>note</th></tr></thead>"
             "<tbody>%s</tbody></table></div>%s</section>"
             % (rows, charts_block(charts.get("hosts"), note))]
    for i, (record, sw) in enumerate(measured):
        parts.append(sweep_section(i, sw, charts.get(i), note, esc(record["host"])))
    parts.append("<footer>Written by contend-sweep report on %s from %s. Every number "
                 "comes from the hosts' sweep directories.</footer></body></html>"
                 % (esc(results.now_iso()), esc(directory)))
    return "\n".join(parts) + "\n"


def write_fleet(directory, out=None):
    records, measured = fleet_sweeps(directory)
    path = out or os.path.join(directory, outputs.OWN_PAGE)
    dirs = [sw.path for _, sw in measured]
    inputs = outputs.sweep_files(dirs + [directory], except_names=(outputs.OWN_PAGE,))
    outputs.refuse_input(path, inputs)
    sweeps = [sw for _, sw in measured]
    charts, note = draw_charts(sweeps, None)
    with_figures = [(r, sw) for r, sw in measured
                    if any(s["fastest_median"] is not None for s in sw.summary)]
    if charts and with_figures:
        with tempfile.TemporaryDirectory(prefix="contend-report-") as tmp:
            files = plot.hosts_chart([sw.summary for _, sw in with_figures],
                                     [r["host"] for r, _ in with_figures], tmp,
                                     formats=("svg",), mouse=True)
            charts["hosts"] = {"hosts": read(files[0])}
    outputs.write(path, fleet_page(directory, records, measured, charts, note), inputs)
    return path, None


def page_path(dirs, names, out=None):
    """Where the page of the sweeps in `dirs` goes, and the files it must not replace:
    a sweep's own page may be written again; any other file of the sweeps is theirs."""
    path = out or default_path(dirs, names)
    inputs = outputs.sweep_files(dirs, except_names=(outputs.OWN_PAGE,))
    outputs.refuse_input(path, inputs)
    return path, inputs


def write(dirs, out=None, alpha=compare.DEFAULT_ALPHA, threshold=None, base=None):
    """Writes the report of the sweeps in `dirs` and returns (path, comparison); one
    sweep with a base gets the comparison of its builds or settings, run against run; a
    fleet's directory, the fleet's page."""
    if len(dirs) == 1 and fleet_store.is_fleet(dirs[0]):
        return write_fleet(dirs[0], out)
    sweeps = [results.load_sweep(d) for d in dirs]
    path, inputs = page_path(dirs, [sw.name for sw in sweeps], out)
    comparison = compare.compare(sweeps, alpha, threshold) if len(sweeps) > 1 else None
    if base is not None:
        comparison = paired.compare_builds(sweeps[0], base, alpha, threshold)
    charts, note = draw_charts(sweeps, comparison)
    outputs.write(path, page(sweeps, comparison, charts, note), inputs)
    return path, comparison


def write_own(sweep, comparison, charts, note):
    """The page of a sweep run has just finished, from what it has already read,
    compared and drawn (charts: {chart name: SVG text}; note: why there are none)."""
    path, inputs = page_path([sweep.path], [sweep.name])
    outputs.write(path, page([sweep], comparison, {0: charts} if charts else {}, note),
                  inputs)
    return path
