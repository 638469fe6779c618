#!/usr/bin/env python3
"""contend-sweep report: real sweeps made into pages, checked in headless chromium and by
the W3C validator, and held to the files they come from.

Environment: CONTEND_BIN, the contend executable; REPORT_ARTIFACTS, where the screenshots
are kept for a person to look at [default: a directory in the system's temp].
The browser and validator checks need chromium, node with tests/browser/node_modules
(npm ci --prefix tests/browser) and java; without them they are skipped and say why.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from html.parser import HTMLParser
from xml.etree import ElementTree

from helpers.sweep_helpers import BIN, HERE, TempDirTest, stand_in, sweep
from contend_sweep import plot, results, schema
from helpers import many_cpu_sweep, needs

BROWSER = os.path.join(HERE, "browser")
VNU = os.path.join(BROWSER, "node_modules", "vnu-jar", "build", "dist", "vnu.jar")
ARTIFACTS = os.environ.get("REPORT_ARTIFACTS",
                           os.path.join(tempfile.gettempdir(), "contend-report-artifacts"))
GRID = ["--threads", "1,2", "--hold", "0,10", "--wait", "10", "--iters", "3000",
        "--repeat", "3"]
# A stand-in that fails every run of 2 workers at hold 10, saying so with markup in its
# stderr: the page must show it as text. The real contend's path goes in quoted: a checkout's
# path may hold a space.
FAILING = """#!/bin/sh
if [ "$1" = 2 ] && [ "$3" = 10 ]; then
  echo 'no <b>luck</b> & "quotes"' >&2
  exit 3
fi
exec %s "$@"
"""


class Page(HTMLParser):
    """What a test needs of a page: its frames' documents, the addresses it points to,
    the text of its elements by class, and its tables' data-value cells."""

    def __init__(self, text):
        super().__init__()
        self.frames, self.links, self.rows, self.text = [], [], [], []
        # The class of the table each row (of self.rows) is in.
        self.tables, self._table = [], None
        self.failed_details = 0
        self._row = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "iframe":
            self.frames.append(a.get("srcdoc", ""))
        for name in ("src", "href", "action", "data"):
            if a.get(name):
                self.links.append(a[name])
        if tag == "details" and a.get("class") == "failed":
            self.failed_details += 1
        if tag == "table":
            self._table = a.get("class")
        if tag == "tr":
            self._row = []
        if tag == "td" and self._row is not None:
            self._row.append(a.get("data-value"))
        if tag == "b":
            self.text.append("<b> element")

    def handle_endtag(self, tag):
        if tag == "tr" and self._row is not None:
            self.rows.append(self._row)
            self.tables.append(self._table)
            self._row = None

    def handle_data(self, data):
        self.text.append(data)


def tools_missing():
    """Why the browser checks cannot run here, or None."""
    if not shutil.which("chromium"):
        return "chromium not installed (apt-get install chromium)"
    if not shutil.which("node"):
        return "node not installed"
    if not os.path.isdir(os.path.join(BROWSER, "node_modules", "puppeteer-core")):
        return "tests/browser/node_modules missing (npm ci --prefix tests/browser)"
    return None


def browse(test, report, screenshot, *summaries):
    """check_report.mjs's findings on the page `report` (its screenshot kept in
    ARTIFACTS), failing `test` on any; its summary line."""
    why = tools_missing()
    needs.require_tool(not why, why, test.id())
    done = subprocess.run(["node", os.path.join(BROWSER, "check_report.mjs"), report,
                           os.path.join(ARTIFACTS, screenshot), *summaries],
                          capture_output=True, text=True, timeout=180)
    test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
    return done.stdout


def make_fleet(out, hosts):
    """A fleet's directory as 'run --host' leaves it, from sweeps made here: each host's
    sweep in a directory of its own, and fleet.json (its format spelt out)."""
    os.makedirs(out)
    records = []
    for name, sweep_dir in hosts.items():
        shutil.copytree(sweep_dir, os.path.join(out, name))
        records.append({"host": name, "dir": name, "state": "complete", "remote_dir": None,
                        "note": ""})
    with open(os.path.join(out, "fleet.json"), "w") as f:
        json.dump({"plan": {}, "binaries": {}, "ssh_config": None, "ssh_options": [],
                   "keep_going": False, "hosts": records}, f)
    return out


class Reports(unittest.TestCase):
    """Two real sweeps, one with failed runs, made into a sweep's page and a comparison."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        os.makedirs(ARTIFACTS, exist_ok=True)
        bindir = os.path.join(cls.tmp, "bin")
        os.mkdir(bindir)
        failing = os.path.join(bindir, "contend")
        with open(failing, "w") as f:
            f.write(FAILING % shlex.quote(BIN))
        os.chmod(failing, 0o755)
        cls.a = os.path.join(cls.tmp, "with-failures")
        cls.b = os.path.join(cls.tmp, "plain")
        cls.ran_a = sweep("run", "--bin", failing, *GRID, "--seed", "1", "--out", cls.a)
        cls.ran_b = sweep("run", "--bin", BIN, *GRID, "--seed", "2", "--out", cls.b)
        cls.compared = os.path.join(cls.tmp, "comparison.html")
        cls.report = sweep("report", cls.b, cls.a, "-o", cls.compared)
        # Two builds in one sweep, and the page of their paired comparison.
        copy = os.path.join(bindir, "copy")
        shutil.copy2(BIN, copy)
        cls.both = os.path.join(cls.tmp, "both")
        cls.ran_both = sweep("run", "--bin", "base=" + BIN, "--bin", "copy=" + copy, *GRID,
                             "--seed", "3", "--no-plot", "--out", cls.both)
        cls.paired = os.path.join(cls.tmp, "paired.html")
        cls.paired_report = sweep("report", cls.both, "--base", "base", "-o", cls.paired)
        # A summary table wider than the text column: a long build name, a tunable.
        cls.wide = os.path.join(cls.tmp, "wide")
        cls.ran_wide = sweep("run", "--bin", "a-build-named-at-length-thirty2=" + BIN,
                             "--tunable", "glibc.pthread.mutex_spin_count=0,100", *GRID,
                             "--seed", "4", "--out", cls.wide)
        cls.fleet = make_fleet(os.path.join(cls.tmp, "fleet"), {"alpha": cls.b, "beta": cls.a})
        cls.fleet_report = sweep("report", cls.fleet)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def page(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def browse(self, report, screenshot, *summaries):
        return browse(self, report, screenshot, *summaries)

    def test_run_writes_the_page_of_its_sweep(self):
        self.assertEqual(self.ran_a.returncode, 1, self.ran_a.stderr)  # runs failed
        self.assertEqual(self.ran_b.returncode, 0, self.ran_b.stderr)
        for d in (self.a, self.b):
            self.assertTrue(os.path.exists(os.path.join(d, "report.html")))
            self.assertIn("wrote " + os.path.join(d, "report.html"),
                          (self.ran_a if d == self.a else self.ran_b).stderr)

    def test_sweep_page_in_a_browser(self):
        said = self.browse(os.path.join(self.a, "report.html"), "sweep-report.png",
                           os.path.join(self.a, "summary.csv"))
        self.assertIn("key entry clicked: true", said)

    def test_comparison_page_in_a_browser(self):
        self.assertEqual(self.report.returncode, 0, self.report.stderr)
        self.assertEqual(self.report.stdout.strip(), self.compared)
        self.browse(self.compared, "comparison-report.png",
                    os.path.join(self.b, "summary.csv"), os.path.join(self.a, "summary.csv"))

    def test_a_wide_table_is_shown_whole_or_scrolls_in_a_browser(self):
        self.assertEqual(self.ran_wide.returncode, 0, self.ran_wide.stderr)
        self.browse(os.path.join(self.wide, "report.html"), "wide-report.png",
                    os.path.join(self.wide, "summary.csv"))

    def test_where_no_chart_belongs_the_page_says_nothing_of_charts(self):
        self.assertEqual(self.paired_report.returncode, 0, self.paired_report.stderr)
        text = self.page(self.paired)
        comparison = text.split('<section class="comparison">', 1)[1].split("</section>")[0]
        # Its one chart is the verdict's; no note stands for a chart that is not there.
        self.assertEqual(comparison.count("<svg"), 1)
        self.assertNotIn("no chart", comparison.lower())
        self.assertNotIn("<p></p>", text)

    def test_comparison_table_holds_the_numbers_of_compare(self):
        for page, args in ((self.compared, [self.b, self.a]),
                           (self.paired, [self.both, "--base", "base"])):
            with self.subTest(page=os.path.basename(page)):
                self.assertEqual(self.paired_report.returncode, 0, self.paired_report.stderr)
                out = os.path.join(self.tmp, "compare.json")
                done = sweep("compare", *args, "--json", out, "--no-plot")
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(out) as f:
                    records = json.load(f)["figures"]
                read = Page(self.page(page))
                shown = [r for r, table in zip(read.rows, read.tables)
                         if table == "comparison" and len(r) == 11]  # not its heading
                self.assertEqual(len(shown), len(records))
                for row, rec in zip(shown, records):
                    want = [schema.summary_text(rec[k]) if rec[k] is not None else None
                            for k in ("base_median", "other_median", "ratio", "ci_low",
                                      "ci_high", "p_value", "p_adjusted")]
                    self.assertEqual(row[1:8], want, rec)

    def test_a_fleets_page_has_its_hosts_overlaid_and_a_section_each(self):
        self.assertEqual(self.fleet_report.returncode, 0, self.fleet_report.stderr)
        path = os.path.join(self.fleet, "report.html")
        self.assertEqual(self.fleet_report.stdout.strip(), path)
        text = self.page(path)
        page = Page(text)
        self.assertIn("<h2>Hosts</h2>", text)
        for n, host in enumerate(("alpha", "beta")):
            self.assertIn('<section class="sweep" id="sweep-%d"><h2>%s</h2>' % (n, host), text)
        # One chart of the hosts overlaid, then each host's own (figures, fairness).
        overlay = [f for f in page.frames if "contend: alpha vs beta" in f]
        self.assertEqual(len(overlay), 1)
        self.assertEqual(len(page.frames), 1 + 2 * 2)

    def test_fleet_page_in_a_browser(self):
        self.assertEqual(self.fleet_report.returncode, 0, self.fleet_report.stderr)
        said = self.browse(os.path.join(self.fleet, "report.html"), "fleet-report.png",
                           os.path.join(self.fleet, "alpha", "summary.csv"),
                           os.path.join(self.fleet, "beta", "summary.csv"))
        self.assertIn("key entry clicked: true", said)

    def test_a_fleet_is_plotted_host_by_host_and_overlaid(self):
        out = os.path.join(self.tmp, "fleet-charts")
        done = sweep("plot", self.fleet, "--hold", "10", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        charts = ("figures-hold10", "fairness-hold10")
        want = [os.path.join(out, host, c + ext) for host in ("alpha", "beta")
                for c in charts for ext in (".svg", ".png")]
        want += [os.path.join(out, "hosts-hold10" + ext) for ext in (".svg", ".png")]
        self.assertEqual(done.stdout.split(), want)
        with open(os.path.join(out, "hosts-hold10.svg"), encoding="utf-8") as f:
            self.assertIn("contend: alpha vs beta", f.read())
        # A command that takes one sweep says where a fleet's sweeps are.
        done = sweep("compare", self.fleet, "--no-plot")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, "contend-sweep compare: %s: a fleet's directory, not one "
                         "sweep: give its hosts' sweeps, %s\n"
                         % (self.fleet, os.path.join(self.fleet, "<host>")))

    def test_pages_are_valid_html(self):
        needs.require_tool(shutil.which("java") and os.path.exists(VNU),
                           "java or vnu.jar missing (npm ci --prefix tests/browser)", self.id())
        pages = [self.compared, self.paired, os.path.join(self.a, "report.html"),
                 os.path.join(self.fleet, "report.html")]
        # The charts' documents live in srcdoc attributes: validated as documents too.
        for n, doc in enumerate(Page(self.page(self.compared)).frames):
            path = os.path.join(self.tmp, "frame%d.html" % n)
            with open(path, "w", encoding="utf-8") as f:
                f.write(doc)
            pages.append(path)
        done = subprocess.run(["java", "-jar", VNU, "--errors-only", *pages],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr.strip(), "")

    def test_page_stands_alone_and_shows_failures_as_text(self):
        text = self.page(os.path.join(self.a, "report.html"))
        page = Page(text)
        outside = [link for link in page.links if not link.startswith(("#", "data:"))]
        self.assertEqual(outside, [])
        for doc in page.frames:
            self.assertEqual([link for link in Page(doc).links
                              if not link.startswith(("#", "data:"))], [])
        self.assertEqual(page.failed_details, 1)
        words = "".join(page.text)
        self.assertIn("3 failed runs", words)
        self.assertIn('no <b>luck</b> & "quotes"', words)
        self.assertNotIn("<b> element", page.text)
        self.assertIn("3 runs failed", words)  # among the warnings

    def test_machine_facts_are_text_whatever_they_hold(self):
        copy = os.path.join(self.tmp, "odd-host")
        shutil.copytree(self.b, copy)
        meta_path = os.path.join(copy, "meta.json")
        with open(meta_path) as f:
            meta = json.load(f)
        meta["machine"]["host_name"] = "<script>alert(1)</script>"
        meta["machine"]["cpu_model"] = "Fast & \"Loud\" CPU"
        results.write_json(meta_path, meta)
        done = sweep("report", copy)
        self.assertEqual(done.returncode, 0, done.stderr)
        text = self.page(os.path.join(copy, "report.html"))
        self.assertNotIn("<script>alert", text.split("<iframe")[0])
        words = "".join(Page(text).text)
        self.assertIn("<script>alert(1)</script>", words)
        self.assertIn('Fast & "Loud" CPU', words)

    def test_without_gnuplot_the_page_says_why(self):
        out = os.path.join(self.tmp, "no-charts.html")
        done = sweep("report", self.b, "-o", out, env=dict(os.environ, PATH="/nonexistent"))
        self.assertEqual(done.returncode, 0, done.stderr)
        page = Page(self.page(out))
        self.assertEqual(page.frames, [])
        self.assertIn("charts not drawn: gnuplot not found", "".join(page.text))

    def test_refusals(self):
        cases = [(["report", os.path.join(self.tmp, "nowhere")], 2, "not a sweep directory"),
                 (["report", self.a, self.b, "--alpha", "2"], 2, "--alpha"),
                 (["report", self.b, "-o", os.path.join(self.tmp, "no", "such", "x.html")],
                  1, "No such file or directory")]
        for args, status, words in cases:
            with self.subTest(args=args):
                done = sweep(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertNotIn("Traceback", done.stderr)


class ManyWorkers(unittest.TestCase):
    """The page of a sweep of many worker counts, builds and holds (twelve series a chart),
    as a reader meets it at 1400 px: a real sweep up to 15 workers, short runs (more
    workers than this machine may have CPUs: the page is what is checked, not the
    figures), and the files of one on a 128-CPU two-socket machine."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        os.makedirs(ARTIFACTS, exist_ok=True)
        copy = os.path.join(cls.tmp, "new")
        shutil.copy2(BIN, copy)
        cls.fifteen = os.path.join(cls.tmp, "fifteen")
        cls.ran = sweep("run", "--bin", "base=" + BIN, "--bin", "new=" + copy, "--threads",
                        "1,2,4,8,15", "--hold", "0,100,1000", "--wait", "100", "--iters", "2000",
                        "--repeat", "3", "--seed", "5", "--out", cls.fifteen)
        cls.gated = os.path.join(cls.tmp, "fifteen-gated.html")
        cls.gated_report = sweep("report", cls.fifteen, "--base", "base", "--threshold", "5",
                                 "-o", cls.gated)
        cls.many = many_cpu_sweep.write(os.path.join(cls.tmp, "many"))
        # summary.csv as run would have written it beside the runs.
        results.write_summary_csv(os.path.join(cls.many, schema.SUMMARY_FILE),
                                  results.load_sweep(cls.many).summary)
        cls.many_report = sweep("report", cls.many, "--base", "base", "--threshold", "5")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def browse(self, report, screenshot, *summaries):
        return browse(self, report, screenshot, *summaries)

    def test_fifteen_workers_in_a_browser(self):
        self.assertEqual(self.ran.returncode, 0, self.ran.stderr)
        summary = os.path.join(self.fifteen, "summary.csv")
        self.browse(os.path.join(self.fifteen, "report.html"), "fifteen-workers.png", summary)
        self.assertEqual(self.gated_report.returncode, 0, self.gated_report.stderr)
        self.browse(self.gated, "fifteen-workers-gated.png", summary)

    def test_128_workers_in_a_browser(self):
        self.assertEqual(self.many_report.returncode, 0, self.many_report.stderr)
        said = self.browse(os.path.join(self.many, "report.html"), "128-workers.png",
                           os.path.join(self.many, "summary.csv"))
        self.assertIn("key entry clicked: true", said)


class Charts(TempDirTest):
    """What a chart's key and axis tell a reader agree with what it draws."""

    def setUp(self):
        super().setUp()
        needs.require_tool(shutil.which("gnuplot"), "gnuplot missing", self.id())
        self.sweep = os.path.join(self.tmp, "sweep")
        done = sweep("run", "--bin", stand_in(self.tmp, "fair", FAIR), "--threads", "1,2",
                     "--hold", "10", "--wait", "10", "--iters", "1", "--repeat", "3",
                     "--no-plot", "--out", self.sweep)
        self.assertEqual(done.returncode, 0, done.stderr)

    def charts(self, counted):
        """The sweep's charts as SVG text with their script (as the page has them), with
        futex counts set in where `counted`."""
        loaded = results.load_sweep(self.sweep)
        if counted:
            for s in loaded.summary:
                s.update(futex_waits_per_acquisition=0.05 * s["threads"],
                         futex_wakes_per_acquisition=0.09 * s["threads"])
        out = os.path.join(self.tmp, "charts")
        files = plot.draw_sweep(out, loaded.summary, loaded.meta, formats=("svg",),
                                mouse=True)
        found = {}
        for f in files:
            with open(f, encoding="utf-8") as svg:
                found[os.path.basename(f)[:-4]] = svg.read()
        return found

    def test_each_key_shows_error_bars_only_where_its_series_has_them(self):
        charts = self.charts(counted=True)
        self.assertEqual(sorted(charts), ["fairness", "figures", "futex"])
        barred = {name: series_bars(svg) for name, svg in charts.items()}
        for name, series in barred.items():
            with self.subTest(name):
                self.assertTrue(series)
                for n, (key, drawn) in series.items():
                    self.assertEqual(key, drawn, "%s: series %d" % (name, n))
        # The medians carry their intervals; fairness and futex counts have none.
        self.assertTrue(all(drawn for _, drawn in barred["figures"].values()))
        self.assertFalse(any(drawn for _, drawn in barred["fairness"].values()))
        self.assertFalse(any(drawn for _, drawn in barred["futex"].values()))

    def test_the_fairness_axis_does_not_magnify_a_small_unfairness(self):
        svg = self.charts(counted=False)["fairness"]
        ticks = [float(t) for t in re.findall(r"<tspan[^>]*>\s*([0-9.]+)\s*</tspan>", svg)]
        # The runs are within 10 % of fair; the axis runs from 1 to 2 all the same.
        self.assertIn(1.0, ticks)
        self.assertGreaterEqual(max(ticks), plot.FAIRNESS_TOP_LEAST)
        self.assertNotIn(1.05, ticks)


# Fair to within 10 %: the slowest worker 5 % to 8 % behind the fastest.
FAIR = 'case "$1" in 1) echo "1.00 1.00";; *) echo "2.00 2.$(( $$ % 6 + 10 ))";; esac'


def series_bars(svg):
    """{series number: (its key shows error bars, its line has them)}, read off gnuplot's
    SVG: a key sample with bars is a line and two end ticks, three strokes in one path;
    a series with bars adds a stroke per bar end to its line's path."""
    found = {}
    for n, body in re.findall(r'<g id="gnuplot_plot_(\d+)" >(.*?)(?=<g id="gnuplot_plot_\d+" >|'
                              r"</svg>)", svg, re.S):
        paths = re.findall(r"<path [^>]*d='([^']*)'", body)
        key, line = paths[0], paths[1]
        found[int(n)] = (key.count("M") > 1, line.count("M") > 1)
    return found


class ControlCharacters(TempDirTest):
    """Control characters read off a sweep's files (a run's stderr, meta.json) never reach
    the page raw: HTML has no place for them, and a terminal's escapes are not text."""

    STDERR = "red \x1b[31mALERT\x1b[0m nul \x00 bell \x07 progress 10%\rdone \x85 end"

    def test_the_page_shows_them_as_pictures(self):
        fake = stand_in(self.tmp, "contend",
                        'if [ "$1" = 2 ]; then cat "$0.err" >&2; exit 3; fi\necho "1.00 2.00"')
        with open(fake + ".err", "w", encoding="utf-8", newline="") as f:
            f.write(self.STDERR)
        out = os.path.join(self.tmp, "s")
        sweep("run", "--bin", fake, "--threads", "1,2", "--hold", "1", "--wait", "1",
              "--iters", "10", "--repeat", "1", "--out", out, "--no-plot")
        meta_path = os.path.join(out, "meta.json")
        with open(meta_path) as f:
            meta = json.load(f)
        meta["machine"]["host_name"] = "host\x00name\x1b[1m"
        results.write_json(meta_path, meta)
        done = sweep("report", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
            text = f.read()
        raw = sorted({"%#x" % ord(c) for c in text
                      if (ord(c) < 32 and c not in "\t\n") or 0x7F <= ord(c) < 0xA0})
        self.assertEqual(raw, [])
        words = "".join(Page(text).text)
        self.assertIn("red \u241b[31mALERT\u241b[0m nul \u2400 bell \u2407 progress "
                      "10%\u240ddone \ufffd end", words)
        self.assertIn("host\u2400name\u241b[1m", words)
        if not shutil.which("gnuplot"):
            return
        # The host name is in every chart's title: gnuplot drew them all the same, and
        # as well-formed XML (XML has no place for an ESC either).
        self.assertEqual(len(Page(text).frames), 2)
        self.assertEqual(sweep("plot", out).returncode, 0)
        for name in ("figures.svg", "fairness.svg"):
            chart = ElementTree.parse(os.path.join(out, name)).getroot()
            self.assertIn("host name [1m", "".join(chart.itertext()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
