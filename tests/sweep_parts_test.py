#!/usr/bin/env python3
"""contend-sweep's parts on fixtures, without the contend executable: the statistics,
compare as data and as a command on fixture sweep directories, the summary's figures, the
grid's order, the chart data, where runs.csv's records end, a symbol read out of an ELF
file, the progress lines and the machine's warnings.

Quick and independent of the machine's load: CTest runs it beside other tests.
"""
import contextlib
import csv
import io
import json
import math
import os
import platform
import random
import re
import signal
import statistics
import struct
import subprocess
import sys
import time
import unittest
from fractions import Fraction
from unittest import mock
from html.parser import HTMLParser

from helpers.sweep_helpers import (HERE, RUNS_CSV_COLUMNS, RUNS_CSV_COLUMNS_BEFORE_BUILDS,
                                   RUNS_CSV_COLUMNS_BEFORE_CPUS, SUMMARY_CSV_COLUMNS,
                                   SUMMARY_CSV_COLUMNS_BEFORE_BUILDS, TempDirTest, read_csv,
                                   stand_in, sweep)
from contend_sweep import (builds, calibration, cli, compare, counters, exits, gate, grid,
                           interference, kinds, machine, plan, report, results, runner, schema,
                           stats, stops, tunables)
from contend_sweep.point import Point
from contend_sweep.summary import interval_words, summarize
from contend_sweep.sweep import LOCAL, execute, make_run
from helpers import needs
from helpers.sweep_fixtures import (failed_rows, fixture_meta, fixture_sweep, run_rows,
                                    scipy_python, write_sweep_dir)


class Statistics(unittest.TestCase):
    """The numbers behind compare and the summary, checked against references."""

    SAMPLES = [  # (x, y): ties, tiny, identical, one-sided, large, both methods
        ([1, 2, 3], [4, 5, 6]), ([1.0], [2.0]), ([5, 5, 5], [5, 5, 5]),
        ([1, 2, 3, 4, 5], [1, 2, 3, 4, 5]), ([1, 1, 2], [2, 3, 3]),
        ([19, 22, 16, 29, 24], [20, 11, 17, 12]),
        ([1.81, 1.86, 1.79, 1.92, 1.84], [2.01, 1.95, 2.2, 2.05, 1.99]),
        ([4.8, 4.9, 5.0, 4.7, 5.1, 4.95, 4.85, 5.05, 4.75, 4.99],
         [4.81, 4.93, 5.2, 4.6, 5.15, 4.96, 4.88, 5.0, 4.79, 5.01]),
        (list(range(40)), [x + 7 for x in range(40)]),
        ([3, 3, 3, 4, 4, 5, 5, 5, 5, 6, 7], [3, 4, 4, 4, 6, 6, 6, 7, 8, 8, 9, 9]),
        ([7, 1, 4], [2, 9, 5, 8, 3, 6, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]),
    ]

    def test_mann_whitney_p_values_match_scipy(self):
        python = scipy_python()
        needs.require_tool(python is not None, "scipy not installed (python3-scipy)",
                           self.id())
        script = ("import json, sys; from scipy.stats import mannwhitneyu; "
                  "print(json.dumps([mannwhitneyu(x, y, alternative='two-sided').pvalue "
                  "for x, y in json.load(sys.stdin)]))")
        done = subprocess.run([python, "-c", script], input=json.dumps(self.SAMPLES),
                              capture_output=True, text=True, check=True)
        for (x, y), want in zip(self.SAMPLES, json.loads(done.stdout)):
            with self.subTest(x=x[:5], y=y[:5]):
                self.assertAlmostEqual(stats.mann_whitney_u(x, y)[1], want, delta=1e-6)

    def test_coefficient_of_variation_from_two_values_on(self):
        for values, want in (([], None), ([5.0], None), ([1.0, 3.0], math.sqrt(2) / 2),
                             ([2.0, 2.0, 2.0], 0.0), ([-1.0, 1.0], None)):
            with self.subTest(values=values):
                got = stats.cv(values)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want)

    def test_adjustment_intervals_and_the_runs_a_test_needs(self):
        # Benjamini-Hochberg by hand: sorted 0.01, 0.03, 0.04, 0.2 times 4/rank, then the
        # running minimum from the top.
        adjusted = stats.benjamini_hochberg([0.01, 0.04, 0.03, 0.2, math.nan])
        for got, want in zip(adjusted[:4], [0.04, 0.04 * 4 / 3, 0.04 * 4 / 3, 0.2]):
            self.assertAlmostEqual(got, want)
        self.assertTrue(math.isnan(adjusted[4]))
        # 2/C(2n, n): 4 runs a side reach 0.029 < 0.05; among 8 figures, 5 runs (0.0079)
        # are not enough for alpha/8, 6 (0.0022) are.
        self.assertEqual((stats.runs_needed(1, 0.05), stats.runs_needed(8, 0.05)), (4, 6))
        # Median interval from order statistics: 9 runs give x(2)..x(8) at 96.1 %.
        low, high, level = stats.median_interval([9, 1, 8, 2, 7, 3, 6, 4, 5])
        self.assertEqual((low, high), (2, 8))
        self.assertAlmostEqual(level, 1 - 2 * 10 / 512)
        self.assertEqual(stats.median_interval([3, 1, 2])[:2], (1, 3))
        low, high = stats.ratio_interval([1.0, 1.1, 0.9, 1.05, 0.95],
                                         [2.0, 2.1, 1.9, 2.05, 1.95])
        self.assertTrue(1.7 < low < 2.0 < high < 2.4, (low, high))
        self.assertEqual((low, high), stats.ratio_interval([1.0, 1.1, 0.9, 1.05, 0.95],
                                                           [2.0, 2.1, 1.9, 2.05, 1.95]))

    MEDIAN_SIZES = list(range(1, 13)) + [13, 20, 50, 101, 500, 2000]

    def test_median_interval_is_the_widest_binomial_tail_that_covers_the_level(self):
        # The definition, by direct sums: k is the largest k <= (n + 1) // 2 whose
        # interval x(k)..x(n-k+1) covers 95 % (k = 1, min..max, below 6 values).
        def level(n, k):
            return 1 - 2 * sum(math.comb(n, j) for j in range(k)) / 2 ** n

        for n in self.MEDIAN_SIZES:
            values = [float(v) for v in range(n)]
            random.Random(n).shuffle(values)
            with self.subTest(n=n):
                low, high, got = stats.median_interval(values)
                k = int(low) + 1
                self.assertEqual(high, n - k)  # symmetric order statistics
                self.assertEqual(got, level(n, k))
                self.assertTrue(k == 1 or level(n, k) >= 0.95)
                self.assertTrue(k + 1 > (n + 1) // 2 or level(n, k + 1) < 0.95)
        python = scipy_python()
        if python is None:
            return
        script = ("import json, sys; from scipy.stats import binom; "
                  "print(json.dumps([1 - 2 * binom.cdf(k - 1, n, 0.5) "
                  "for n, k in json.load(sys.stdin)]))")
        cases = [(n, int(stats.median_interval(list(range(n)))[0]) + 1)
                 for n in self.MEDIAN_SIZES]
        done = subprocess.run([python, "-c", script], input=json.dumps(cases),
                              capture_output=True, text=True, check=True)
        for (n, _), want in zip(cases, json.loads(done.stdout)):
            self.assertAlmostEqual(stats.median_interval(list(range(n)))[2], want, delta=1e-9)

    def test_runs_needed_for_any_alpha_is_the_first_n_whose_exact_p_can_pass(self):
        def hung(signum, frame):
            raise AssertionError("runs_needed did not end within 60 s")

        signal.signal(signal.SIGALRM, hung)
        self.addCleanup(signal.signal, signal.SIGALRM, signal.SIG_DFL)
        self.addCleanup(signal.alarm, 0)
        signal.alarm(60)
        # (1, 0.12): 2 / C(6, 3) is 0.1, so 3 runs; a numerator of 3 would ask for 4.
        for figures, alpha in ((1, 0.05), (8, 0.05), (2, 0.2), (1280, 1e-6), (1, 5e-324),
                               (1280, 5e-324), (3, 0.999), (1, 0.12)):
            with self.subTest(figures=figures, alpha=alpha):
                n = stats.runs_needed(figures, alpha)
                # 2 / C(2n, n) < alpha / m, exactly, at n and not at n - 1 (0.2 / 2 is
                # 2 / C(6, 3) exactly: 3 runs are not enough, as p < alpha is asked).
                limit = Fraction(repr(alpha)) / figures
                self.assertLess(min(1, Fraction(2, math.comb(2 * n, n))), limit)
                self.assertTrue(n == 1 or Fraction(2, math.comb(2 * n - 2, n - 1)) >= limit)
        self.assertEqual(stats.runs_needed(2, 0.2), 4)

    def test_the_bootstrap_is_that_of_resampling_the_sorted_values(self):
        def reference(base, other, rounds=stats.BOOTSTRAP_ROUNDS):
            rng = random.Random(stats.BOOTSTRAP_SEED)
            ratios = []
            for _ in range(rounds):
                b = statistics.median(rng.choices(sorted(base), k=len(base)))
                o = statistics.median(rng.choices(sorted(other), k=len(other)))
                ratios.append(o / b if b else math.inf)
            ratios.sort()
            return stats.percentile(ratios, 0.025), stats.percentile(ratios, 0.975)

        rng = random.Random(7)
        for nb, no in ((1, 1), (2, 3), (5, 5), (6, 4), (3, 17), (40, 41)):
            base = [rng.choice([1, 2, 2.5, rng.random() + 0.5]) for _ in range(nb)]
            other = [rng.random() * 3 + 0.1 for _ in range(no)]
            with self.subTest(base=base[:6], other=other[:6]):
                self.assertEqual(stats.ratio_interval(base, other), reference(base, other))
                # The runs' order does not matter.
                self.assertEqual(stats.ratio_interval(base[::-1], other),
                                 stats.ratio_interval(base, other))

    def test_ratios_beyond_a_double_have_an_interval_not_nan(self):
        cases = [  # (base, other, interval): any finite figure is a figure runs.csv holds
            ([1e-300] * 3, [1e300] * 3, (math.inf, math.inf)),
            ([1e-300, 2e-300, 3e-300], [1e300, 2e300, 3e300], (math.inf, math.inf)),
            ([1e300] * 3, [1e-300] * 3, (0.0, 0.0)),
        ]
        for base, other, want in cases:
            with self.subTest(base=base, other=other):
                self.assertEqual(stats.ratio_interval(base, other), want)


class IntervalCoverage(unittest.TestCase):
    """An interval said to be at 95 % holds the true value in at least about 95 % of
    samples: many samples from a skewed distribution whose median is known, fixed seeds.
    The bound allows three standard errors of the simulation below the level."""

    LEVEL = 0.95

    def assert_covers(self, hits, samples, level):
        error = math.sqrt(level * (1 - level) / samples)
        self.assertGreaterEqual(hits / samples, level - 3 * error)

    def test_the_interval_of_a_median_covers_the_level_it_reports(self):
        rng = random.Random(11)
        for n, samples in ((6, 3000), (10, 3000), (25, 3000), (40, 2000)):
            hits, levels = 0, set()
            for _ in range(samples):
                low, high, level = stats.median_interval(
                    [rng.expovariate(1.0) for _ in range(n)])  # median ln 2
                hits += low <= math.log(2) <= high
                levels.add(level)
            with self.subTest(n=n):
                [level] = levels
                self.assertGreaterEqual(level, self.LEVEL)
                self.assert_covers(hits, samples, self.LEVEL)
                # The level it reports is the one it has, from above too.
                error = math.sqrt(level * (1 - level) / samples)
                self.assertLessEqual(hits / samples, level + 4 * error)

    def test_the_bootstrap_interval_of_a_ratio_covers_its_level(self):
        # compare's sizes: a few runs a side to a few tens; other runs twice as slow.
        rng = random.Random(12)
        hits = samples = 0
        for nb, no, count in ((5, 5, 3000), (8, 12, 3000), (20, 20, 3000)):
            for _ in range(count):
                base = [rng.lognormvariate(0, 0.3) for _ in range(nb)]
                other = [2 * rng.lognormvariate(0, 0.3) for _ in range(no)]
                low, high = stats.ratio_interval(base, other)
                hits += low <= 2 <= high
            samples += count
        self.assert_covers(hits, samples, self.LEVEL)


class CompareData(unittest.TestCase):
    """The comparison as data, on fixture runs: no files, no gnuplot."""

    BASE_F = [1.0, 1.1, 0.9, 1.05, 0.95, 1.02]
    BASE_S = [2.0, 2.1, 1.9, 2.05, 1.95, 2.02]

    def test_a_point_the_base_failed_at_is_named_and_not_compared(self):
        base = fixture_sweep("base", run_rows("default", 1, self.BASE_F, self.BASE_S),
                             failed_rows("default", 2, 3))
        other = fixture_sweep("new", run_rows("default", 1, self.BASE_F, self.BASE_S),
                              run_rows("default", 2, self.BASE_F, self.BASE_S))
        c = compare.compare([base, other])
        self.assertEqual([p.point for p in c.points], [Point("", 1, 100, 100)])
        self.assertEqual(c.warnings, ("warning: the base base has no good run at t=2 h=100 "
                                      "w=100: new not compared there",))

    def test_a_real_difference_against_noise_in_the_grids_order(self):
        base = fixture_sweep("base", run_rows("default", 2, self.BASE_F, self.BASE_S),
                             run_rows("default", 1, self.BASE_F, self.BASE_S))
        slower = [x * 2 for x in self.BASE_F]
        noise = [x * 1.01 for x in reversed(self.BASE_S)]
        other = fixture_sweep("new", run_rows("default", 1, self.BASE_F, self.BASE_S),
                              run_rows("default", 2, slower, noise),
                              run_rows("default", 3, [9.0], [9.0]))
        c = compare.compare([base, other])
        self.assertEqual(c.names, ("base", "new"))
        self.assertTrue(c.across_kinds)
        self.assertEqual([p.point for p in c.points],
                         [Point("", 1, 100, 100), Point("", 2, 100, 100)])
        fastest, slowest = c.points[1].figures
        self.assertEqual((fastest.figure, fastest.runs_base, fastest.runs_other), ("fastest", 6, 6))
        self.assertAlmostEqual(fastest.ratio, 2.0)  # other / base
        self.assertTrue(fastest.ci_low < 2.0 < fastest.ci_high)
        self.assertAlmostEqual(fastest.p_value, 2 / math.comb(12, 6))
        self.assertTrue(fastest.differs and fastest.regression)
        self.assertFalse(slowest.differs or slowest.regression)
        self.assertEqual(c.differing, 1)
        self.assertEqual(c.warnings, ("warning: t=3 h=100 w=100 of new is not in the grid of "
                                      "the base base: not compared",))
        self.assertEqual(c.failures, ())
        text = compare.render_text(c)
        self.assertRegex(text, r"\nt=2 h=100 w=100 +fastest +1\.01 +2\.02 +2\.000x "
                               r"\[ *[0-9.]+, *[0-9.]+\] +0\.0\d+ +6/6 +slower\n")
        self.assertIn("4 figures compared: 1 differ (1 slower, 0 faster)", text)
        record = c.as_json()["figures"][2]
        self.assertEqual((record["threads"], record["figure"], record["differs"]),
                         (2, "fastest", True))
        json.dumps(c.as_json(), allow_nan=False)

    def test_a_threshold_makes_small_moves_not_count(self):
        base = fixture_sweep("b", run_rows("default", 1, self.BASE_F, self.BASE_S))
        moved = fixture_sweep("o", run_rows("default", 1, [x * 1.04 + 0.5 for x in self.BASE_F],
                                            [x * 0.5 for x in self.BASE_S]))
        c = compare.compare([base, moved], threshold=5)
        fastest, slowest = c.points[0].figures
        self.assertTrue(fastest.differs and fastest.regression)  # about +50 %
        self.assertTrue(slowest.differs and not slowest.regression)  # faster
        self.assertIn("REGRESSION", compare.render_text(c))
        tight = [1.0 + i / 1000 for i in range(6)]
        base = fixture_sweep("b", run_rows("default", 1, tight, tight))
        small = fixture_sweep("s", run_rows("default", 1, [x + 0.04 for x in tight], tight))
        c = compare.compare([base, small], threshold=5)
        self.assertLess(c.points[0].figures[0].p_value, 0.05)  # real, but within 5 %
        self.assertEqual(c.regressions, [])

    def test_too_few_runs_are_named_and_kinds_matched_across_single_kind_sweeps(self):
        d = fixture_sweep("d", run_rows("default", 1, [2.0, 2.1, 1.9], [2.0, 2.1, 1.9]))
        pi = fixture_sweep("p", run_rows("pi", 1, [3.0, 3.1, 2.9], [3.0, 3.1, 2.9]))
        c = compare.compare([d, pi])
        self.assertAlmostEqual(c.points[0].figures[0].ratio, 1.5)
        self.assertFalse(c.points[0].figures[0].differs)  # 3 runs a side: p >= 0.1
        self.assertEqual(len(c.warnings), 1)
        self.assertIn("3 runs a side", c.warnings[0])
        self.assertIn("at least 5 runs", c.warnings[0])  # 2 figures: alpha/2 needs 5
        five = [2.0, 2.1, 1.9, 2.05, 1.95]
        enough = compare.compare([fixture_sweep("d", run_rows("default", 1, five, five)),
                                  fixture_sweep("p", run_rows("pi", 1, five, five))])
        self.assertEqual(enough.warnings, ())  # exactly the runs needed: no warning
        mixed = fixture_sweep("m", run_rows("default", 1, [2.0], [2.0]),
                              run_rows("pi", 1, [3.0], [3.0]))
        c = compare.compare([mixed, d])
        self.assertFalse(c.across_kinds)
        self.assertEqual([p.point for p in c.points], [Point("default", 1, 100, 100)])
        for sweeps, message in (([d], "at least two"),
                                ([d, fixture_sweep("x", run_rows("default", 4, [1], [1]))],
                                 "share no grid point")):
            with self.assertRaisesRegex(exits.UsageError, message):
                compare.compare(sweeps)

    def test_charts_and_page_go_beside_the_base_sweep_wherever_the_others_are(self):
        for dirs, want in ((["/s/a", "/t/b"], "/s/compare-a-vs-b"),
                           (["/t/b/", "/s/a"], "/t/compare-b-vs-a"),
                           (["/s/a", "/t/b", "/u/c"], "/s/compare-a-vs-b-vs-c")):
            with self.subTest(dirs=dirs):
                names = [os.path.basename(os.path.normpath(d)) for d in dirs]
                self.assertEqual(compare.default_chart_dir(dirs, names), want)
        # The builds of one sweep: two sweeps of builds base and new write apart.
        for dirs, want in ((["/s/mine"], "/s/compare-mine-base-vs-new"),
                           (["/s/yours/"], "/s/compare-yours-base-vs-new")):
            with self.subTest(dirs=dirs):
                self.assertEqual(compare.default_chart_dir(dirs, ["base", "new"]), want)
        self.assertEqual(report.default_path(["/s/mine"], ["base", "new"]),
                         "/s/mine/report.html")


class CompareFailures(TempDirTest):
    """Points a build planned and did not measure, sweeps unlike each other, figures the
    sweep never writes: compare says so, and the gate does not pass them."""

    BASE_F = CompareData.BASE_F

    def test_failed_runs_of_the_other_beside_a_base_that_ran_well_fail_the_gate(self):
        good = run_rows("default", 1, self.BASE_F, self.BASE_F)
        other = run_rows("default", 1, self.BASE_F, self.BASE_F)
        for row in other[:2]:
            row.update(status="failed", fastest_ns=None, slowest_ns=None)
        c = compare.compare([fixture_sweep("base", good), fixture_sweep("other", other)],
                            threshold=50)
        self.assertEqual([f.failed_runs for f in c.figures], [2, 2])
        status, lines = gate.judge(c)
        self.assertEqual(status, exits.FAILED)
        self.assertIn("2 runs failed in rounds the base ran well", lines[0])

    def test_a_point_the_other_build_could_not_measure_fails_the_gate(self):
        good = run_rows("default", 1, self.BASE_F, self.BASE_F)
        base = write_sweep_dir(os.path.join(self.tmp, "base"),
                               good + run_rows("default", 2, self.BASE_F, self.BASE_F),
                               fixture_meta([1, 2]))
        crashy = write_sweep_dir(os.path.join(self.tmp, "crashy"),
                                 good + failed_rows("default", 2, 6),
                                 fixture_meta([1, 2, 4]))
        json_path = os.path.join(self.tmp, "c.json")
        for threshold, status in ((["--threshold", "5"], exits.FAILED), ([], exits.OK)):
            with self.subTest(threshold=threshold):
                done = sweep("compare", base, crashy, "--no-plot", "--json", json_path,
                             *threshold)
                self.assertEqual(done.returncode, status, done.stderr)
                lines = done.stderr.splitlines()
                self.assertIn("failure: crashy at t=2 h=100 w=100: all 6 runs failed", lines)
                # Planned at 4 workers, never run: the sweep is cut short.
                self.assertIn("failure: crashy at t=4 h=100 w=100: no run recorded (the "
                              "sweep did not finish)", lines)
                self.assertEqual(len([s for s in lines if s.startswith("failure:")]), 2)
                self.assertIn("crashy: 2 grid points planned without a good run", done.stdout)
                with open(json_path) as f:
                    data = json.load(f)
                self.assertEqual([(f["sweep"], f["threads"], f["runs"])
                                  for f in data["failures"]], [("crashy", 2, 6), ("crashy", 4, 0)])
                self.assertEqual(len(data["figures"]), 2)  # t=1 compared, as before
        # The page of the comparison says the same, in its verdict and its warnings.
        page = os.path.join(self.tmp, "c.html")
        done = sweep("report", base, crashy, "-o", page, "--threshold", "5")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<li>failure: crashy at t=2 h=100 w=100: all 6 runs failed</li>", text)
        self.assertIn("crashy: 2 grid points planned without a good run (failures)", text)
        # A point simply missing from the other's grid is a warning, not a failure.
        small = write_sweep_dir(os.path.join(self.tmp, "small"), good, fixture_meta([1]))
        # (A band wide enough for 6 runs of a 10 % spread to show the shared point the
        # same: at 5 % the gate could not tell, status 3.)
        done = sweep("compare", base, small, "--no-plot", "--threshold", "50")
        self.assertEqual(done.returncode, exits.OK, done.stderr)
        self.assertIn("warning: t=2 h=100 w=100 is not in the grid of small: not compared",
                      done.stderr)
        self.assertNotIn("failure", done.stderr)
        # Every run of the other failed: nothing shared, yet a failure, not a usage error.
        dead = write_sweep_dir(os.path.join(self.tmp, "dead"), failed_rows("default", 1, 3))
        done = sweep("compare", base, dead, "--no-plot", "--threshold", "5")
        self.assertEqual(done.returncode, exits.FAILED, done.stderr)
        self.assertIn("failure: dead at t=1 h=100 w=100: all 3 runs failed", done.stderr)

    def test_sweeps_unlike_each_other_are_named(self):
        def other(**change):
            slower = [x * 1.01 for x in self.BASE_F]
            return [{**r, **change} for r in run_rows("default", 1, slower, self.BASE_F)]

        base_rows = run_rows("default", 1, self.BASE_F, self.BASE_F)
        cases = [  # (other's runs, its meta, is it being written, the warning)
            (other(), fixture_meta([1], finished=False), False, "o did not finish"),
            (other(), fixture_meta([1], finished=False), True,
             "o is being written by a contend-sweep run right now"),
            (other(futex_waits_per_acquisition=0.1), None, False,
             "o ran under perf stat (--futex) and b did not"),
            (other(iters=150), None, False, "o ran other iteration counts than b at 1 of 1 "
             "points compared (t=1 h=100 w=100: 150 against 10)"),
        ]
        for n, (rows, meta, busy, message) in enumerate(cases):
            with self.subTest(message):
                where = os.path.join(self.tmp, str(n))
                write_sweep_dir(where, [])
                if busy:
                    lock = results.lock_directory(where)
                    self.addCleanup(os.close, lock)
                b = results.Sweep(self.tmp, "b", summarize(base_rows),
                                  fixture_meta([1]), base_rows)
                # Whether a writer holds it is read when the sweep is loaded.
                o = results.load_sweep(where)._replace(name="o", summary=summarize(rows),
                                                       meta=meta or {}, runs=rows)
                c = compare.compare([b, o])
                self.assertEqual(len(c.warnings), 1, c.warnings)
                self.assertIn(message, c.warnings[0])
        # Alike: no warning.
        b = results.Sweep("/nowhere", "b", [], fixture_meta([1]), base_rows)
        self.assertEqual(compare.compare([b, b]).warnings, ())

    def test_a_move_of_exactly_the_threshold_is_not_flagged(self):
        base = [2.0] * 6
        for other, flagged in (([2.1] * 6, False), ([2.11] * 6, True), ([1.9] * 6, False),
                               ([1.89] * 6, True)):
            with self.subTest(other=other[0]):
                c = compare.compare([fixture_sweep("b", run_rows("default", 1, base, base)),
                                     fixture_sweep("o", run_rows("default", 1, other, other))],
                                    threshold=5)
                fastest = c.points[0].figures[0]
                self.assertLess(fastest.p_value, 0.05)  # the threshold decides
                self.assertEqual(fastest.differs, flagged)

    def test_figures_the_runner_never_writes_are_refused_naming_the_line(self):
        def runs_csv(**change):
            row = {**run_rows("default", 1, [1.5], [2.5])[0], "run_id": "x", **change}
            out = io.StringIO()
            writer = csv.DictWriter(out, RUNS_CSV_COLUMNS, restval="",
                                    extrasaction="ignore", lineterminator="\n")
            writer.writeheader()
            writer.writerow(run_rows("default", 1, [1.5], [2.5])[0] | {"run_id": "y"})
            writer.writerow(row)
            return out.getvalue().replace(",None,", ",,").encode()

        self.assertEqual(len(results.parse_runs("runs.csv", runs_csv())), 2)
        for change, message in (
                ({"fastest_ns": "nan"}, "fastest_ns nan is not a finite number"),
                ({"slowest_ns": "inf"}, "slowest_ns inf is not a finite number"),
                ({"fastest_ns": "-inf"}, "fastest_ns -inf is not a finite number"),
                ({"wall_s": "NaN"}, "wall_s nan is not a finite number"),
                ({"fastest_ns": "0.00"}, "impossible figures for a good run"),
                ({"fastest_ns": "-1.5"}, "impossible figures for a good run"),
                ({"fastest_ns": "3.00"}, "impossible figures for a good run"),  # > slowest
                ({"slowest_ns": ""}, "status 'ok' without the figures it needs"),
                ({"fastest_ns": ""}, "status 'ok' without the figures it needs"),
                ({"fastest_ns": "", "slowest_ns": ""},
                 "status 'ok' without the figures it needs")):
            with self.subTest(change):
                with self.assertRaisesRegex(results.CorruptError,
                                            "^runs.csv: line 3: " + re.escape(message)):
                    results.parse_runs("runs.csv", runs_csv(**change))
        # Through the command: one line, status 1, no traceback.
        where = os.path.join(self.tmp, "s")
        os.makedirs(where)
        with open(os.path.join(where, "runs.csv"), "wb") as f:
            f.write(runs_csv(fastest_ns="nan"))
        for command in (["compare", where, where, "--no-plot"], ["report", where]):
            done = sweep(*command)
            self.assertEqual((done.returncode, done.stderr),
                             (exits.FAILED, f"contend-sweep {command[0]}: {where}/runs.csv: "
                              "line 3: fastest_ns nan is not a finite number\n"))

    def test_a_tiny_alpha_ends(self):
        rows = run_rows("default", 1, self.BASE_F, self.BASE_F)
        where = write_sweep_dir(os.path.join(self.tmp, "s"), rows)
        done = sweep("compare", where, where, "--no-plot", "--alpha", "5e-324", timeout=120)
        self.assertEqual(done.returncode, exits.OK, done.stderr)
        self.assertIn("a difference needs at least %d runs a side"
                      % stats.runs_needed(2, 5e-324), done.stderr)


class RunOrder(unittest.TestCase):
    """The grid's lists and the order its runs go in."""

    def plan(self, seed):
        return {"kinds": ["default"], "threads": [1, 2, 3], "hold": [0, 10], "wait": [5],
                "repeat": 3, "seed": seed, "iters": {"0/5": 10, "10/5": 10}}

    def test_order_is_shuffled_and_fixed_by_the_seed(self):
        a = [r["id"] for r in grid.plan_runs(self.plan(1))]
        self.assertEqual(a, [r["id"] for r in grid.plan_runs(self.plan(1))])
        self.assertNotEqual(a, [r["id"] for r in grid.plan_runs(self.plan(2))])
        self.assertNotEqual(a, sorted(a))
        self.assertEqual(len(set(a)), 18)

    def test_lists_and_ranges(self):
        self.assertEqual(grid.parse_int_list("1-4,8,16,3", "t", 1, 128), [1, 2, 3, 4, 8, 16])
        for bad in ("", "1-", "a", "4-1", "0", "129", "1,,2", "1-2-3"):
            with self.assertRaises(exits.UsageError, msg=bad):
                grid.parse_int_list(bad, "t", 1, 128)


class Rounds(unittest.TestCase):
    """The runs of a sweep in rounds: every build, setting and point once a round, each
    round in its own order, all of it fixed by the seed."""

    def plan(self, seed, **more):
        return {"kinds": ["base", "new"], "build_kinds": {"base": "default", "new": "default"},
                "threads": [1, 2], "hold": [0, 10], "wait": [5], "repeat": 4, "seed": seed,
                "iters": {"0/5": 10, "10/5": 10}, "order": grid.ROUNDS,
                "tunables": {"glibc.pthread.mutex_spin_count": ["0", "100"]}, **more}

    def rounds(self, runs):
        by_round = {}
        for run in runs:
            by_round.setdefault(run["round"], []).append(run)
        return by_round

    def test_every_round_holds_each_build_setting_and_point_once_in_its_own_order(self):
        runs = grid.plan_runs(self.plan(7))
        self.assertEqual([r["round"] for r in runs], sorted(r["round"] for r in runs))
        by_round = self.rounds(runs)
        self.assertEqual(sorted(by_round), [0, 1, 2, 3])
        cells = {(b, t, h, s) for b in ("base", "new") for t in (1, 2) for h in (0, 10)
                 for s in ("glibc.pthread.mutex_spin_count=0",
                           "glibc.pthread.mutex_spin_count=100")}
        orders = []
        for number, held in by_round.items():
            points = [(r["build"], r["threads"], r["hold"], r["tunables"]) for r in held]
            self.assertEqual((len(points), set(points)), (len(cells), cells), number)
            self.assertEqual({r["rep"] for r in held}, {number})
            self.assertEqual({r["kind"] for r in held}, {"default"})
            orders.append(points)
        self.assertEqual(len({tuple(o) for o in orders}), 4, "rounds in the same order")
        again = grid.plan_runs(self.plan(7))
        self.assertEqual([r["id"] for r in runs], [r["id"] for r in again])
        self.assertNotEqual([r["id"] for r in runs], [r["id"] for r in grid.plan_runs(
            self.plan(8))])
        self.assertEqual(len({r["id"] for r in runs}), 64)

    def test_precision_rounds_hold_every_build_of_a_point_that_needs_more(self):
        plan = self.plan(3, repeat=6, max_repeat=8, precision=5.0, tunables={})
        noisy = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]
        rows = []
        for run in grid.plan_runs(plan):
            # One build is noisy at one point: that point needs more, the others do not.
            value = noisy[run["rep"]] if (run["build"], run["threads"], run["hold"]) == (
                "new", 2, 10) else 10.0
            rows.append({**run, "status": "ok", "fastest_ns": value, "slowest_ns": value})
        more = grid.precision_round(plan, rows, 6)
        self.assertEqual(sorted((r["build"], r["threads"], r["hold"], r["rep"], r["round"])
                                for r in more),
                         [("base", 2, 10, 6, 6), ("new", 2, 10, 6, 6)])
        # A round cut short after its first run is the same round when resumed.
        cut = rows + [{**more[0], "status": "ok", "fastest_ns": 10.0, "slowest_ns": 10.0}]
        self.assertEqual([r["id"] for r in grid.precision_round(plan, cut, 6)],
                         [r["id"] for r in more])
        # A build that has had all the runs it may have at the point (here from records
        # of an odd history) gets no more, while the other build's runs go on.
        base = [r for r in more if r["build"] == "base"][0]
        capped = rows + [{**base, "rep": rep, "round": 5, "status": "ok", "fastest_ns": 10.0,
                          "slowest_ns": 10.0} for rep in (6, 7)]
        self.assertEqual([(r["build"], r["rep"]) for r in grid.precision_round(plan, capped, 6)],
                         [("new", 6)])
        # Once the noisy point has had all the runs it may have, no round is added.
        full = rows + [{**r, "rep": rep, "round": rep, "status": "ok", "fastest_ns": 99.0,
                        "slowest_ns": 99.0} for r in more for rep in (6, 7)]
        self.assertEqual(grid.precision_round(plan, full, 8), [])

    def test_a_plan_made_before_rounds_keeps_its_order_and_point_by_point_precision(self):
        old = {"kinds": ["default", "spin"], "threads": [1, 2], "hold": [0], "wait": [5],
               "repeat": 6, "seed": 5, "iters": {"0/5": 10}, "precision": 5.0,
               "max_repeat": 8}
        runs = grid.plan_runs(old)
        self.assertEqual({r["round"] for r in runs}, {None})
        self.assertEqual({r["kind"] for r in runs}, {"default", "spin"})
        self.assertIn("spin/t2/h0/w5/r5", {r["id"] for r in runs})
        noisy = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]
        rows = [{**r, "status": "ok",
                 "fastest_ns": noisy[r["rep"]] if r["id"].startswith("spin/t2") else 1.0,
                 "slowest_ns": noisy[r["rep"]] if r["id"].startswith("spin/t2") else 1.0}
                for r in runs]
        self.assertEqual([r["id"] for r in grid.precision_round(old, rows, 1)],
                         ["spin/t2/h0/w5/r6"])


class SweepSteps(TempDirTest):
    """A sweep makes every run, its calibration's too, with the steps it is given: a
    fleet's host gives its own, and a run made on this machine instead would size or
    measure the host's points with this machine's figures."""

    def test_calibration_and_the_runs_are_made_by_the_given_steps(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        made = []

        def run(binary, threads, iters, *rest, **kw):
            made.append((threads, iters))
            return runner.run_contend(binary, threads, iters, *rest, **kw)

        # A target far below the stand-in's start-up: one probe size decides.
        opts = cli.run_options(bin=[fake], threads="1,2", hold="10", wait="10", repeat=1,
                               target=0.001)
        the_plan = plan.new_plan(opts)
        self.assertNotIn("iters", the_plan)
        out = os.path.join(self.tmp, "out")
        os.makedirs(out)
        lock = results.DirectoryLock(out)
        with contextlib.redirect_stdout(io.StringIO()), \
                contextlib.redirect_stderr(io.StringIO()):
            status = execute(out, the_plan, None, lock, False, where=dict(LOCAL, run=run))
        self.assertEqual(status, exits.OK)
        with open(os.path.join(out, "meta.json")) as f:
            iters = json.load(f)["plan"]["iters"]
        # Calibration starts at 1000 iterations at the most workers, then at each fewer
        # (never below 1000 for a first probe), each probe that is long enough made
        # twice; then the grid, each cell its own count.
        self.assertEqual(made[:4], [(2, 1000), (2, 1000), (1, 1000), (1, 1000)])
        self.assertEqual(sorted(made[4:]), [(1, iters["1/10/10"]), (2, iters["2/10/10"])])

    def test_a_run_as_made_is_the_row_runs_csv_gives_back(self):
        # Whatever reads the rows of this process (the rounds until decided or for
        # precision, the page and the table) sees what a resumed sweep reads back.
        good = stand_in(self.tmp, "good", 'echo "1.00 2.00"')
        failing = stand_in(self.tmp, "failing", 'echo "no luck" >&2; exit 3')
        unstartable = os.path.join(self.tmp, "unstartable")
        with open(unstartable, "w") as f:
            f.write("#!/nonexistent/interpreter\n")
        os.chmod(unstartable, 0o755)
        the_plan = plan.new_plan(cli.run_options(
            bin=["good=" + good, "failing=" + failing, "unstartable=" + unstartable],
            threads="1", hold="10", wait="10", repeat=1, iters=1000))
        calibration.complete(the_plan)
        path = os.path.join(self.tmp, "runs.csv")
        log = results.RunLog(path)
        made = []
        for run in grid.plan_runs(the_plan):
            made.append(make_run(the_plan, run, None, runner.run_contend))
            log.append(made[-1])
        log.close()
        self.assertEqual({r["status"] for r in made}, {"ok", "failed"})
        self.assertEqual(results.read_runs(path), made)


class Calibration(unittest.TestCase):
    """How many iterations make a run of the target's length, on a controlled clock."""

    def test_a_probe_shorter_than_a_tenth_of_the_target_is_doubled_first(self):
        # wall = start-up + iterations * cost: scaled from too short a run, the start-up
        # would weigh in the figure.
        for startup, cost, calls, want in ((0.005, 9e-5, [1000, 2000], int(2000 / 0.185)),
                                           (0.0, 1e-4, [1000], 10000),  # a tenth exactly
                                           # fourfold below a hundredth, then twofold
                                           (0.0, 1e-7, [1000, 4000, 16000, 64000, 256000,
                                                        512000, 1024000], 10 ** 7)):
            with self.subTest(startup=startup, cost=cost):
                made = []

                def run(binary, threads, iters, hold, wait, timeout):
                    made.append(iters)
                    return {"status": "ok", "wall_s": startup + iters * cost}

                iters, _ = runner.calibrate_iters("contend", 2, 10, 10, 1.0, 60, run=run)
                # The last probe made twice.
                self.assertEqual(made, calls + calls[-1:])
                self.assertAlmostEqual(iters, want, delta=1)

    def test_the_faster_of_two_probes_sizes_the_runs(self):
        # Another process took half the CPU during one of the two probes of 100 000
        # iterations (0.1 s alone): the runs are sized on the other, in either order.
        for walls in ((0.2, 0.1), (0.1, 0.2)):
            with self.subTest(walls=walls):
                told = iter(walls)

                def run(binary, threads, iters, hold, wait, timeout):
                    return {"status": "ok", "wall_s": next(told)}

                iters, _ = runner.calibrate_iters("contend", 2, 10, 10, 1.0, 60, run=run,
                                                  start=100000)
                self.assertEqual(iters, 1000000)


class CalibratedCells(TempDirTest):
    """Every cell's runs last about the target: a stand-in of known speed, whose run at
    more workers takes longer (each worker takes the lock as often), and a slower build
    beside it, whose count every build at the cell shares."""

    def test_every_worker_count_lasts_within_twice_the_target(self):
        a = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        b = stand_in(self.tmp, "contend-pi", 'echo "1.00 2.00"')
        slower = {a: 1.0, b: 1.5}

        startup = [0.003]

        def seconds(binary, threads, iters, hold, wait):
            # Some ms to start, then 2 ns an increment a worker, all workers one after
            # another.
            return startup[0] + iters * threads * (hold + wait) * 2e-9 * slower[binary]

        def run(binary, threads, iters, hold, wait, timeout):
            return {"status": "ok", "wall_s": seconds(binary, threads, iters, hold, wait)}

        # A short target: a tenth of it is mostly the start-up.
        for workers, target, startup[0] in (("1,2,4,8,15", 1.0, 0.003),
                                            ("1,64,128", 0.25, 0.003), ("3", 2.0, 0.003),
                                            ("1,2,4", 0.05, 0.0045)):
            with self.subTest(workers=workers, target=target):
                the_plan = plan.new_plan(cli.run_options(
                    bin=[a, b], threads=workers, hold="0,100", wait="100", target=target))
                calibration.complete(the_plan, run)
                for cell in {(r["threads"], r["hold"], r["wait"])
                             for r in grid.plan_runs(the_plan)}:
                    counts = {r["iters"] for r in grid.plan_runs(the_plan)
                              if (r["threads"], r["hold"], r["wait"]) == cell}
                    # One count per cell, whichever build: the runs pair.
                    self.assertEqual(len(counts), 1, cell)
                    longest = max(seconds(path, *cell[:1], *counts, *cell[1:])
                                  for path in (a, b))
                    self.assertLess(longest, 2 * target, cell)
                    self.assertGreater(longest, target / 2, cell)

    def test_older_plans_keep_one_count_per_hold_and_wait(self):
        older = {"threads": [1, 2], "hold": [10], "wait": [10], "iters": {"10/10": 500}}
        self.assertEqual([schema.iters_of(older, t, 10, 10) for t in (1, 2)], [500, 500])
        for iters, fine in (({"10/10": 5}, True), ({"1/10/10": 5, "2/10/10": 6}, True),
                            ({"1/10/10": 5, "10/10": 6}, True), ({"1/10/10": 5}, False),
                            ({}, False)):
            with self.subTest(iters=iters):
                checked = dict(older, iters=iters)
                if fine:
                    schema.check_iters(checked)
                else:
                    self.assertRaisesRegex(ValueError, "plan.iters has no entry 2/10/10"
                                           if iters else "plan.iters has no entry",
                                           schema.check_iters, checked)

    def test_a_sweep_planned_with_one_count_per_hold_and_wait_resumes_with_it(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "older")
        done = sweep("run", "--bin", fake, "--threads", "1,2", "--hold", "10", "--wait",
                     "10", "--iters", "30", "--repeat", "2", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, exits.OK, done.stderr)
        # As an earlier version planned it: 77 iterations for the pair, every worker
        # count; and stopped after its first run.
        meta_path, runs_path = (os.path.join(out, n) for n in ("meta.json", "runs.csv"))
        with open(meta_path) as f:
            meta = json.load(f)
        meta["plan"].update(iters={"10/10": 77}, iters_given=None)
        del meta["finished"]
        with open(meta_path, "w") as f:
            json.dump(meta, f)
        with open(runs_path, "rb") as f:
            records, _ = results.complete_records(f.read())
        with open(runs_path, "wb") as f:
            f.write(b"".join(r for _, r in records[:2]))
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, exits.OK, done.stderr)
        made = results.read_runs(runs_path)
        self.assertEqual(len(made), 4)
        self.assertEqual({r["iters"] for r in made[1:]}, {77})


def local_builds(bins, kind_list):
    """{name: absolute path} of the builds --bin gives, on this machine."""
    return builds.local(plan.resolve_builds(bins, kind_list))


class NamedBuilds(TempDirTest):
    """--bin NAME=PATH: the names a sweep gives its builds."""

    def test_names_paths_and_what_is_refused(self):
        a = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        b = stand_in(self.tmp, "contend-pi", 'echo "1.00 2.00"')
        odd = stand_in(self.tmp, "k=v", 'echo "1.00 2.00"')
        unnamed = stand_in(self.tmp, "contend-", 'echo "1.00 2.00"')
        cases = [
            ([a], {"default": a}),
            ([a, b], {"default": a, "pi": b}),
            (["base=" + a, "new=" + a], {"base": a, "new": a}),
            (["x" * 32 + "=" + a], {"x" * 32: a}),
            (["v1.2_rc-3=" + b], {"v1.2_rc-3": b}),
            (["n=" + odd], {"n": odd}),
            ([a, "mine=" + b], {"default": a, "mine": b}),
            (["new=" + unnamed], {"new": unnamed}),
        ]
        for given, expected in cases:
            self.assertEqual(local_builds(given, None), expected, given)
        refused = [
            (["x" * 33 + "=" + a], "1 to 32 letters"),
            (["=" + a], "1 to 32 letters"),
            (["my build=" + a], "1 to 32 letters"),
            (["a/b=" + a], "1 to 32 letters"),
            (["caf\u00e9=" + a], "1 to 32 letters"),
            (["new="], "no path after '='"),
            (["new=" + a + ".missing"], "no such file"),
            (["same=" + a, "same=" + b], "two builds named same"),
            ([a, a], "two builds named default"),
            (["default=" + b, a], "two builds named default"),
            ([unnamed], "names no build"),
            (["-lead=" + a], "not '-' first"),
            # A name a file gives is held to the same rule, and the hint names the way out.
            # An existing file is a path, whatever it holds.
            ([odd], "gives the build the name 'k=v'"),
            ([stand_in(self.tmp, "contend-x,y", "")], "--bin NAME=PATH"),
            ([stand_in(self.tmp, "contend- lead", "")], "the name ' lead'"),
            ([stand_in(self.tmp, "contend--weird", "")], "not '-' first: give one, as "
             "--bin NAME=PATH"),
        ]
        for given, words in refused:
            with self.assertRaises(exits.UsageError, msg=given) as caught:
                local_builds(given, None)
            self.assertIn(words, str(caught.exception), given)

    def test_kinds_are_found_beside_the_first_build_and_named_by_kind(self):
        a = stand_in(self.tmp, "mine", 'echo "1.00 2.00"')
        spin = stand_in(self.tmp, "contend-spin", 'echo "1.00 2.00"')
        self.assertEqual(local_builds(["base=" + a], "spin"),
                         {"base": a, "spin": spin})

    def test_files_written_before_builds_were_named_read_with_the_kind_for_build(self):
        rows = run_rows("pi", 1, [1.0, 1.1], [1.2, 1.3]) + run_rows("spin", 2, [2.0], [2.5])
        for columns in (RUNS_CSV_COLUMNS_BEFORE_BUILDS, RUNS_CSV_COLUMNS_BEFORE_CPUS):
            where = write_sweep_dir(os.path.join(self.tmp, str(len(columns))), rows,
                                    columns=columns)
            runs = results.read_runs(os.path.join(where, "runs.csv"))
            self.assertEqual([(r["build"], r["kind"], r["round"]) for r in runs],
                             [("pi", "pi", None)] * 2 + [("spin", "spin", None)])
            summary = summarize(runs)
            self.assertEqual([(s["build"], s["kind"]) for s in summary],
                             [("pi", "pi"), ("spin", "spin")])
        path = os.path.join(self.tmp, "summary.csv")
        results.write_summary_csv(path, summary)
        with open(path, newline="") as f:
            lines = list(csv.reader(f))
        self.assertEqual(lines[0], SUMMARY_CSV_COLUMNS)
        kept = [lines[0].index(c) for c in SUMMARY_CSV_COLUMNS_BEFORE_BUILDS]
        with open(path, "w", newline="") as f:
            csv.writer(f, lineterminator="\n").writerows(
                [[line[i] for i in kept] for line in lines])
        self.assertEqual([(s["build"], s["kind"]) for s in results.read_summary_csv(path)],
                         [("pi", "pi"), ("spin", "spin")])

    def test_an_executable_without_its_kind_is_known_by_its_file_name(self):
        for name, kind in (("contend", "default"), ("contend-adaptive", "adaptive"),
                           ("mybuild", "mybuild")):
            path = stand_in(self.tmp, name, 'echo "1.00 2.00"')
            self.assertEqual(kinds.kind_in(path), kind)

    def test_a_truncated_executable_is_known_by_its_file_name(self):
        # The head of a real ELF file, cut where each field of its header is read.
        with open(os.path.realpath(sys.executable), "rb") as f:
            head = f.read(4096)
        for length in (4, 5, 6, 0x28, 0x3C, 63, 64, 200, 4096):
            with self.subTest(length=length):
                path = os.path.join(self.tmp, "contend-pi")
                with open(path, "wb") as f:
                    f.write(head[:length])
                self.assertEqual(kinds.kind_in(path), "pi")
                self.assertEqual(machine.glibc_version(path), "unknown")


class Limits(TempDirTest):
    """Every inclusive limit at its exact edge, from both sides: the grid's lists (a range's
    either end), contend's iterations, the runs a point gets, the timeout, and the range
    of a glibc tunable as its loader lists it; and the glibc version whose loader may
    judge a tunable's name."""

    # new_plan's check after those tried here: reaching it means they all passed.
    PASSED = "--max-repeat goes with --precision or --until-decided"

    def refusal(self, *args):
        """What refuses the options: their parser (a number out of its range) or the plan."""
        with self.assertRaises(exits.UsageError) as caught:
            plan.new_plan(cli.build_parser().parse_args(["run", "--threads", "1", "--hold", "1",
                                                         "--max-repeat", "5", *args]))
        return str(caught.exception)

    def test_lists_take_their_limits_and_refuse_one_past_either_end_of_a_range(self):
        top, count = kinds.MAX_THREADS, kinds.MAX_COUNT
        for option, good, bad in (
                ("--threads", ("1", str(top), f"1-{top}", f"{top - 1}-{top}"),
                 ("0", str(top + 1), f"{top - 1}-{top + 1}", f"0-{top}", f"0-{top + 1}",
                  f"2,1-{top + 1}")),
                ("--hold", ("0", str(count), f"{count - 2}-{count}", "0-2"),
                 (str(count + 1), f"{count - 1}-{count + 1}", f"{count}-{count + 1}")),
                ("--wait", ("0", str(count), f"{count - 2}-{count}"),
                 (str(count + 1), f"{count - 1}-{count + 1}"))):
            for text in good:
                with self.subTest(option=option, accepted=text):
                    self.assertEqual(self.refusal(option, text), self.PASSED)
            for text in bad:
                with self.subTest(option=option, refused=text):
                    self.assertRegex(self.refusal(option, text),
                                     f"^{option}: '.*' is outside [01] to ")

    def test_numbers_take_their_limits_and_refuse_one_past(self):
        accepted = "--max-repeat must be from --repeat"  # checked after --precision
        for args, outcome in (
                (("--iters", "1"), self.PASSED),
                (("--iters", str(kinds.MAX_ITERS)), self.PASSED),
                (("--iters", "0"), f"--iters must be from 1 to {kinds.MAX_ITERS}"),
                (("--iters", str(kinds.MAX_ITERS + 1)), "--iters must be from 1 to "),
                (("--repeat", "1"), self.PASSED),
                (("--repeat", str(plan.MAX_REPEAT)), self.PASSED),
                (("--repeat", "0"), "--repeat must be from 1 to "),
                (("--repeat", str(plan.MAX_REPEAT + 1)), "--repeat must be from 1 to "),
                (("--timeout", repr(plan.MAX_TIMEOUT)), self.PASSED),
                (("--timeout", repr(plan.MAX_TIMEOUT + 0.001)), "--timeout must be "),
                (("--precision", "0.01", "--repeat", "6"), accepted),
                (("--precision", "99.99", "--repeat", "6"), accepted),
                (("--precision", "0", "--repeat", "6"), "--precision is a percentage"),
                (("--precision", "100", "--repeat", "6"), "--precision is a percentage")):
            with self.subTest(args=args):
                self.assertTrue(self.refusal(*args).startswith(outcome))

    def loader(self):
        """A stand-in for the loader that lists the tunables in glibc's own shapes: decimal,
        hex, a full 64-bit range, a string tunable without one."""
        listed = {"glibc.pthread.mutex_spin_count": "100 (min: 0, max: 32767)",
                  "glibc.rtld.nns": "0x4 (min: 0x1, max: 0x10)",
                  "glibc.gmon.minarcs": "50 (min: 50, max: 2147483647)",
                  "glibc.malloc.tcache_max": "0x0 (min: 0x0, max: 0xffffffffffffffff)",
                  "glibc.cpu.x86_shstk": ""}
        loader = os.path.join(self.tmp, "ld.so")
        with open(loader, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = --list-tunables ] || exit 1\ncat <<'END'\n"
                    + "".join(f"{name}: {text}\n" for name, text in listed.items())
                    + "END\n")
        os.chmod(loader, 0o755)
        return loader

    def test_a_tunables_range_as_glibc_lists_it_holds_at_both_ends(self):
        loader = self.loader()
        known = tunables.known(loader)
        self.assertEqual(known, {"glibc.pthread.mutex_spin_count": (0, 32767),
                                 "glibc.rtld.nns": (1, 16), "glibc.gmon.minarcs": (50, 2**31 - 1),
                                 "glibc.malloc.tcache_max": (0, 2**64 - 1),
                                 "glibc.cpu.x86_shstk": None})
        system = [platform.libc_ver()[1]]  # names checked: the binaries run the system's glibc
        for name, bounds in known.items():
            if bounds is None:
                continue
            low, high = bounds
            with self.subTest(name=name):
                self.assertEqual(tunables.check({name: [str(low), hex(high)]}, system, loader),
                                 ({name: [str(low), str(high)]}, None))
                for outside in (low - 1, high + 1):
                    with self.assertRaisesRegex(exits.UsageError, f"--tunable {name}="):
                        tunables.check({name: [str(outside)]}, system, loader)

    def test_names_are_checked_against_the_loader_of_the_same_glibc_only(self):
        # Another version is another version, even where one is a prefix of the other's text.
        loader, system = self.loader(), platform.libc_ver()[1]
        for versions, checked in (([system], True), ([system + " (shared)"], True),
                                  ([system, "unknown (shared)"], True),
                                  ([system[:-1]], False), ([system + "0"], False),
                                  ([system + ".1"], False), ([system, system[:-1]], False)):
            with self.subTest(versions=versions):
                chosen = {"glibc.no.such": ["1"]}
                if checked:
                    with self.assertRaisesRegex(exits.UsageError, "has no such tunable"):
                        tunables.check(chosen, versions, loader)
                else:
                    self.assertEqual(tunables.check(chosen, versions, loader)[1],
                                     "tunable names not checked: the binaries' glibc (%s) is "
                                     "not the system's (%s), whose loader lists them"
                                     % (", ".join(sorted(versions)), system))


class KernelFiles(TempDirTest):
    """Every column the tool reads of the kernel's files, from fixtures whose columns and
    CPUs all hold different values: a neighbouring column or CPU gives another answer."""

    def write(self, path, text):
        path = os.path.join(self.tmp, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_busy_and_steal_ticks_of_each_pinned_cpus_line(self):
        # user nice system idle iowait irq softirq steal guest guest_nice: column c of
        # cpuN holds 100 * N + c (the total line 9000 + c). Busy is user, nice, system, irq
        # and softirq (guest time is inside user and nice already): 500 * N + 19; steal is
        # the eighth number, 100 * N + 8.
        lines = ["cpu  " + " ".join(str(9000 + c) for c in range(1, 11))]
        lines += ["cpu%d " % n + " ".join(str(100 * n + c) for c in range(1, 11))
                  for n in (0, 1, 2, 10)]
        self.write("stat", "\n".join(lines + ["intr 5 6 7", "ctxt 99", "cpu3 1 2"]) + "\n")
        path = os.path.join(self.tmp, "stat")
        for cpus, busy, steal in (({0}, 19, 8), ({1}, 519, 108), ({0, 2}, 19 + 1019, 8 + 208),
                                  ({10}, 5019, 1008), ({1, 10}, 519 + 5019, 108 + 1008),
                                  ({3}, 0, 0), (set(), 0, 0)):
            with self.subTest(cpus=sorted(cpus)):
                self.assertEqual(interference.read_ticks(cpus, path), (busy, steal))
                self.assertEqual(interference.sample(cpus, path)[:2], (busy, steal))
        self.assertIsNone(interference.read_ticks({0}, os.path.join(self.tmp, "none")))
        self.assertIsNone(interference.sample({0}, os.path.join(self.tmp, "none")))

    def test_the_machines_cpus_siblings_sockets_nodes_and_governors(self):
        cpu = "sys/devices/system/cpu/cpu%d/"
        siblings = {0: "0,4", 1: "1,5", 2: "2-3", 3: "2-3", 4: "0,4", 5: "1,5"}
        for n, text in siblings.items():
            self.write(cpu % n + "topology/thread_siblings_list", text + "\n")
            self.write(cpu % n + "topology/physical_package_id", "%d\n" % (10 + n // 2))
            self.write(cpu % n + "cpufreq/scaling_governor",
                       ("performance", "powersave", "schedutil")[n % 3] + "\n")
        self.write("sys/devices/system/cpu/online", "0-5\n")
        self.write("sys/devices/system/node/node0/cpulist", "0-1,4\n")
        self.write("sys/devices/system/node/node2/cpulist", "2-3,5\n")
        self.write("sys/devices/system/node/node10/cpulist", "\n")
        self.assertEqual(machine.topology(5, self.tmp), {
            "num_cpus": 6,
            "smt_sibling_groups": [[0, 4], [2, 3]],  # 1's sibling 5 carries no worker
            "packages": [10, 10, 11, 11, 12],
            "numa_nodes": [[0, 1, 4], [2, 3, 5], []]})
        self.assertEqual(machine.governors(self.tmp), ["performance", "powersave", "schedutil"])


class FutexFigures(TempDirTest):
    """Futex calls per lock acquisition: every worker acquires once an iteration."""

    def test_counts_from_perfs_output_over_workers_times_iterations(self):
        # perf stat -x , as it writes: count, unit, event, run time, share; one futex line
        # per operation counted (the filters), then the migrations.
        out = os.path.join(self.tmp, "perf.out")
        with open(out, "w") as f:
            f.write("# started on Tue Dec 15 10:00:00 2026\n\n"
                    f"6000,,{counters.EVENT},1000123,100.00,,\n"
                    f"1500,,{counters.EVENT},1000123,100.00,,\n"
                    "7,,cpu-migrations,1000123,100.00,,\n")
        for threads, iters, waits, wakes in ((4, 250, 6.0, 1.5), (3, 1000, 2.0, 0.5),
                                             (1, 6000, 1.0, 0.25)):
            with self.subTest(threads=threads, iters=iters):
                self.assertEqual(counters.counted_fields("default", out, threads, iters),
                                 {"futex_ops": "wait/wake", "cpu_migrations": 7,
                                  "futex_waits_per_acquisition": waits,
                                  "futex_wakes_per_acquisition": wakes})
        self.assertEqual(counters.counted_fields("default", None, 4, 250),
                         {"futex_ops": "", "cpu_migrations": "",
                          "futex_waits_per_acquisition": "", "futex_wakes_per_acquisition": ""})


class Markup(HTMLParser):
    """A page's elements as (tag, attributes), and its text."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements, self.text = [], []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)


class PageEscaping(unittest.TestCase):
    """Text from the sweep's files in every context of the page: element text, attribute
    values, and the chart frames' srcdoc (a document inside an attribute) and what it
    holds. A value holding a double quote and markup stays one value."""

    HOSTILE = 'q" onmouseover="alert(1)" x="<evil a=\'1\'>&amp;'

    def page(self):
        bad = self.HOSTILE
        rows = run_rows("default", 2, [1.5] * 6, [2.5] * 6)
        for r in rows:
            r["tunables"] = "glibc.x.y=" + bad
        meta = {"machine": {"host_name": bad, "cpu_model": bad, "governors": [bad],
                            "smt_sibling_groups": [],
                            "kernel": bad, "binaries": {"default": {"path": bad}},
                            "glibc_tunables": bad},
                "plan": {"kinds": [bad], "seed": bad}, "created": bad,
                "command_lines": [["contend-sweep", "run", bad]]}
        sweep = results.Sweep("/sweeps/" + bad, bad, summarize(rows), meta, rows)
        svg = '<svg xmlns="http://www.w3.org/2000/svg"><text data-v="%s">%s</text></svg>' % (
            report.esc(bad), report.esc(bad))
        return report.page([sweep], charts={0: {bad: svg}}), svg

    def test_a_quote_and_markup_stay_in_their_value_in_every_context(self):
        text, svg = self.page()
        outer = Markup(text)
        [frame] = [a for tag, a in outer.elements if tag == "iframe"]
        inner = Markup(frame["srcdoc"])
        label = "default t=2 h=100 w=100 glibc.x.y=" + self.HOSTILE
        for where, doc in (("page", outer), ("chart frame", inner)):
            with self.subTest(where):
                self.assertNotIn("evil", [tag for tag, _ in doc.elements])
                self.assertFalse([a for _, attrs in doc.elements for a in attrs
                                  if a in ("onmouseover", "x", "a")])
        for context, values, want in (
                ("text", "".join(outer.text), self.HOSTILE),
                ("data-point", [a["data-point"] for _, a in outer.elements if "data-point" in a],
                 label),
                ("frame title", [frame["title"]], self.HOSTILE),
                ("srcdoc", frame["srcdoc"], svg),
                ("chart title", "".join(inner.text), self.HOSTILE),
                ("chart attribute", [a["data-v"] for _, a in inner.elements if "data-v" in a],
                 self.HOSTILE)):
            with self.subTest(context):
                self.assertIn(want, values)


class ClosingTable(unittest.TestCase):
    """The table run prints at its end, as a user reads it, spelt out."""

    def test_every_kind_of_cell(self):
        from contend_sweep.sweep import summary_table
        timed = run_rows("default", 1, [1.0, 2.0, 9.0], [2.0, 4.0, 18.0])
        failed = failed_rows("default", 2, 2)
        counted = run_rows("pi", 1, [1.5], [3.0], hold=7, wait=0)
        counted[0].update(futex_waits_per_acquisition=0.25, futex_wakes_per_acquisition=0.125,
                          futex_ops="lock_pi,unlock_pi")
        spinning = run_rows("spin", 1, [1.0], [1.0])
        spinning[0].update(futex_ops="none (spins)", steal_s=0.5, worker_cpus=1)
        named = run_rows("default", 4, [1.25], [2.5])
        named[0].update(build="a-build-with-a-long-name", tunables="glibc.pthread.x=1")
        table = summary_table(summarize(timed + failed + counted + spinning + named))
        head, legend, *rows = table.splitlines()
        self.assertRegex(head, r"^ns per increment: median \[interval of the median at 75 %, "
                         r"none for a single run\]; futex calls per acquisition: waits/wakes "
                         r"\(.*\); ! steal and other processes together above 2 % of the CPUs' "
                         "time$")
        width = len("a-build-with-a-long-name t=4 h=100 w=100 glibc.pthread.x=1")
        self.assertEqual(legend, "point".ljust(width) + "    runs  fastest" + " " * 20
                         + "slowest" + " " * 20 + "fairness  futex")
        cells = [("a-build-with-a-long-name t=4 h=100 w=100 glibc.pthread.x=1", "1/1",
                  "1.25 [1.25, 1.25]", "2.50 [2.50, 2.50]", "2.00", "-"),
                 ("default t=1 h=100 w=100", "3/3", "2.00 [1.00, 9.00]", "4.00 [2.00, 18.00]",
                  "2.00", "-"),
                 ("default t=2 h=100 w=100", "0/2", "-", "-", "-", "-"),
                 ("pi t=1 h=7 w=0", "1/1", "1.50 [1.50, 1.50]", "3.00 [3.00, 3.00]", "2.00",
                  "0.250/0.125"),
                 ("spin t=1 h=100 w=100", "1/1", "1.00 [1.00, 1.00]", "1.00 [1.00, 1.00]",
                  "1.00", "none !")]
        self.assertEqual(rows, [("%-*s %7s  %-26s %-26s %8s  %s" % (width, *c)).rstrip()
                                for c in cells])


class TakenShares(unittest.TestCase):
    """The share of a point's CPUs' time that the hypervisor stole, or that other
    processes took: each from its own column, marked and warned of by their sum."""

    SHARES = (("steal_s", "steal_share", "to steal"),
              ("other_s", "other_share", "to other processes"))

    def test_each_share_its_mark_and_its_warning(self):
        from contend_sweep.sweep import summary_table
        # Seconds taken in each of three 1 s runs on 2 CPUs; the point's share is taken
        # over its runs together, and only a share above 2 % is marked.
        cases = [((0.0, 0.1, 0.2), 0.05, True), ((0.0, 0.04, 0.04), 0.08 / 6, False),
                 # One run that lost much: a median of the runs would not see it.
                 ((0.0, 0.0, 0.5), 0.5 / 6, True), ((0.0402, 0.0402, 0.04), 0.1204 / 6, True),
                 ((0.0, 0.0, 0.0), 0.0, False)]
        for column, share, words in self.SHARES:
            for taken, want, marked in cases:
                with self.subTest(column=column, taken=taken):
                    rows = run_rows("default", 2, [1.0, 1.1, 1.2], [2.0, 2.1, 2.2])
                    for r, seconds in zip(rows, taken):
                        r.update({"wall_s": 1.0, "worker_cpus": 2, column: seconds})
                    [s] = summarize(rows)
                    self.assertAlmostEqual(s[share], want)
                    self.assertEqual([n for _, n, _ in self.SHARES if s[n] is not None],
                                     [share])
                    self.assertEqual(summary_table([s]).rstrip().endswith(" !"), marked)
                    said = interference.lost_warnings([s])
                    self.assertEqual(len(said), marked)
                    if marked:
                        self.assertRegex(said[0], r"^default t=2 h=100 w=100 lost %.0f %% "
                                         "of its CPUs' time %s" % (want * 100, words))

    def test_a_share_is_at_most_all_and_runs_too_short_to_tell_have_none(self):
        # The ticks of /proc/stat, off by one at either read, against 10 ms runs: three
        # ticks too many on one CPU seemed 150 % of it. Runs of less than a CPU second
        # together get no share; above it, every run counts, each at most all its time.
        cases = [((0.01, 0.015, 0.01), None), ((1.0, 1.0, 1.0), 0.015),
                 ((0.5, 0.5, 0.5), 0.03), ((0.3, 0.3, 0.3), None),
                 ((0.01, 1.0, 1.0), 0.04 / 2.01)]
        for column, share, _ in self.SHARES:
            for walls, want in cases:
                with self.subTest(column=column, walls=walls):
                    rows = run_rows("default", 1, [1.0, 1.1, 1.2], [2.0, 2.1, 2.2])
                    for r, wall in zip(rows, walls):
                        r.update({"wall_s": wall, "worker_cpus": 1, column: 0.015})
                    [s] = summarize(rows)
                    if want is None:
                        self.assertIsNone(s[share])
                    else:
                        self.assertAlmostEqual(s[share], want)
                    self.assertEqual(interference.lost_warnings([s]) != [],
                                     want is not None and want > 0.02)
        # A share read off ticks that round up past the run's time is all of it.
        rows = run_rows("default", 2, [1.0], [2.0])
        rows[0].update({"wall_s": 1.0, "worker_cpus": 2, "other_s": 2.03})
        self.assertEqual(summarize(rows)[0]["other_share"], 1.0)

    def test_the_legends_say_what_the_mark_means(self):
        from contend_sweep.sweep import summary_table
        [row] = run_rows("default", 2, [1.0], [2.0])
        row["worker_cpus"] = 2
        self.assertIn("! steal and other processes together above 2 % of the CPUs' time",
                      summary_table(summarize([row])))
        # The page explains the shares it shows: those some point has.
        for given, words in (((), None), (("steal_s",), "Steal"),
                             (("other_s",), "Other processes' time"),
                             (("steal_s", "other_s"), "Steal and other processes' time together")):
            with self.subTest(given=given):
                page = report.summary_section(summarize(
                    [dict(row, **{column: 0.001 for column in given})]))
                if words:
                    self.assertIn(words + " above 2 % of the CPUs' time makes a point "
                                  "suspect.", page)
                else:
                    self.assertNotIn("suspect", page)


class OtherTime(unittest.TestCase):
    """Other processes' time on a run's CPUs: their busy time less the run's own (contend,
    or perf and contend) and the sweep's own, from the samples taken around the run."""

    def test_busy_time_less_the_runs_and_the_sweeps_own(self):
        S = interference.Sample
        cases = [
            # before, after, run's CPU s, ticks a second -> steal_s, other_s
            ("busy 3 s, the run 2 s", S(1000, 7, 1.0), S(1300, 57, 1.0), 2.0, 100, 0.5, 1.0),
            ("another tick rate", S(1000, 7, 1.0), S(1300, 57, 1.0), 2.0, 250, 0.2, -0.8),
            ("the sweep's own 0.25 s", S(1000, 7, 1.0), S(1300, 57, 1.25), 2.0, 100, 0.5,
             0.75),
            # Kept below zero: summed over runs, the roundings cancel.
            ("the run's clock finer than the ticks", S(0, 0, 0.0), S(199, 0, 0.0), 2.0, 100,
             0.0, -0.01),
            ("a third of a tick", S(0, 0, 0.0), S(1, 0, 0.0), 0.0, 3, 0.0, 0.333),
        ]
        for name, before, after, run_s, hz, steal, other in cases:
            with self.subTest(name):
                self.assertEqual(interference.fields(before, after, run_s, hz),
                                 {"steal_s": steal, "other_s": other})
        for before, after in ((None, S(1, 1, 1.0)), (S(1, 1, 1.0), None), (None, None)):
            with self.subTest(before=before, after=after):
                self.assertEqual(interference.fields(before, after, 1.0, 100),
                                 {"steal_s": "", "other_s": ""})


class WorkerCpusSampled(TempDirTest):
    """The CPUs whose time a run's lost share is read from are those its workers work on:
    CPU i for worker i where this process may use it, else all it may use (the worker
    runs unpinned there)."""

    def test_the_cpus_of_the_workers_as_they_are_bound(self):
        cases = [  # workers, usable -> sampled
            (2, range(15), {0, 1}),
            (16, range(15), set(range(15))),
            # A cpuset without CPU 0: worker 0 floats over the cpuset, worker 1 is bound.
            (2, [1, 2, 3], {1, 2, 3}),
            (1, [6], {6}),
            (3, [0, 2], {0, 2}),
            (2, [], {0, 1}),
        ]
        for threads, usable, sampled in cases:
            with self.subTest(threads=threads, usable=usable):
                self.assertEqual(interference.cpus_worked_on(threads, usable), sampled)

    def test_a_run_samples_and_counts_the_cpus_its_workers_use(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        seen = []
        real = interference.sample

        def sample(cpus, *args):
            seen.append(set(cpus))
            return real(cpus, *args)
        with mock.patch.object(os, "sched_getaffinity", return_value={6}), \
                mock.patch.object(interference, "sample", sample):
            record = runner.run_contend(fake, 2, 10, 10, 10, 60)
        self.assertEqual(record["status"], "ok", record)
        self.assertEqual((seen, record["worker_cpus"]), ([{6}, {6}], 1))


class OtherTimeOfOlderFiles(TempDirTest):
    """Files written before runs recorded other processes' time still read, that share
    empty."""

    def test_older_runs_csv_and_summary_csv_read_without_the_share(self):
        rows = run_rows("default", 2, [1.0], [2.0])
        rows[0].update(other_s=0.2, wall_s=1.0, worker_cpus=2)
        for name, columns, share in (("now", RUNS_CSV_COLUMNS, 0.1),
                                     ("before", RUNS_CSV_COLUMNS_BEFORE_BUILDS, None)):
            with self.subTest(name):
                where = write_sweep_dir(os.path.join(self.tmp, name), rows, fixture_meta([2]),
                                        columns)
                [s] = results.load_sweep(where).summary
                self.assertEqual(s["other_share"], share)
                results.write_summary_csv(os.path.join(where, "summary.csv"), [s])
                [read] = read_csv(os.path.join(where, "summary.csv"))
                older = ",".join(SUMMARY_CSV_COLUMNS_BEFORE_BUILDS) + "\n" + ",".join(
                    read[c] for c in SUMMARY_CSV_COLUMNS_BEFORE_BUILDS) + "\n"
                [back] = schema.parse_summary(older.encode())
                self.assertIsNone(back["other_share"])
                self.assertEqual(back["steal_share"], s["steal_share"])


class StealShareWhereverRead(TempDirTest):
    """The steal share is the runs' own, whatever machine reads the sweep."""

    def test_the_steal_share_does_not_depend_on_the_machine_reading_the_sweep(self):
        # Four workers on a 2-CPU machine, 0.2 s stolen in 1 s: a tenth of their CPUs'
        # time, read on 1 CPU, on 2 or on 64 alike; a runs.csv written before runs
        # recorded their CPUs takes the count meta.json recorded for its machine.
        rows = run_rows("default", 4, [1.0], [2.0])
        rows[0].update(steal_s=0.2, wall_s=1.0)
        meta = fixture_meta([4])
        meta["machine"]["num_cpus"] = 2
        recorded = write_sweep_dir(os.path.join(self.tmp, "recorded"),
                                   [dict(rows[0], worker_cpus=2)], meta)
        older = write_sweep_dir(os.path.join(self.tmp, "older"), rows, meta,
                                columns=RUNS_CSV_COLUMNS_BEFORE_CPUS)
        read = ("import json, os, sys; os.cpu_count = lambda: int(sys.argv[1]); "
                "sys.path.insert(0, sys.argv[2]); from contend_sweep import results; "
                "print(json.dumps([results.load_sweep(d).summary[0]['steal_share'] "
                "for d in sys.argv[3:]]))")
        for cpus in (1, 2, 64):
            with self.subTest(cpus=cpus):
                done = subprocess.run([sys.executable, "-c", read, str(cpus),
                                       os.path.join(HERE, os.pardir, "tools"), recorded, older],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout), [0.1, 0.1])


class ChartData(unittest.TestCase):
    """What the charts draw, before gnuplot: the bars and the machine's markers."""

    def test_chart_markers_from_the_machine_record(self):
        from contend_sweep import plot
        meta = {"machine": {"num_cpus": 4, "smt_sibling_groups": [[1, 3], [0, 2]],
                            "packages": [0, 0, 1, 1]}}
        self.assertEqual(plot.topology_markers(meta),
                         [(4.5, "more workers than CPUs"), (2.5, "SMT siblings shared"),
                          (2.5, "second socket")])
        self.assertEqual(plot.topology_markers({"machine": {"num_cpus": 2}}),
                         [(2.5, "more workers than CPUs")])

    def test_the_worker_axis_is_labelled_at_powers_of_two_and_the_counts_swept(self):
        from contend_sweep import plot
        # (fewest, most): the labels. A power of two that would print over an end's
        # count gives way to it; one merely near it stays.
        for span, labels in (((1, 15), [1, 2, 4, 8, 15]),
                             ((1, 128), [1, 2, 4, 8, 16, 32, 64, 128]),
                             ((3, 48), [3, 4, 8, 16, 32, 48]),
                             ((1, 9), [1, 2, 4, 8, 9]),
                             ((1, 65), [1, 2, 4, 8, 16, 32, 65]),
                             ((60, 64), [60, 64]),
                             ((2, 2), [2])):
            with self.subTest(span=span):
                self.assertEqual(plot.worker_ticks(*span), labels)

    def test_the_futex_chart_names_the_kind_without_a_line_in_the_singular(self):
        from contend_sweep import plot
        self.assertEqual(kinds.sleepless_kinds(), ["spin"])
        self.assertEqual(plot.sleepless_words(), "the spin lock makes none")

    def test_chart_bars_are_the_intervals_of_the_medians(self):
        from contend_sweep import plot
        [s] = summarize(run_rows("default", 1, [1, 2, 3, 4, 5, 6, 7, 8, 9],
                                 [1, 2, 3, 4, 5, 6, 7, 8, 9]))
        fastest = plot.figure_series([s])[0]
        self.assertEqual(fastest[3], [(1, 5, 2, 8)])  # median 5, interval x(2)..x(8)
        older = {k: v for k, v in s.items() if "_ci_" not in k}  # summary.csv of before
        self.assertEqual(plot.figure_series([older])[0][3], [(1, 5, 1, 9)])


class IntervalWords(unittest.TestCase):
    def test_the_intervals_are_worded_alike_in_the_table_the_charts_and_the_page(self):
        from contend_sweep import report
        from contend_sweep.sweep import summary_table
        six = run_rows("default", 1, [1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6])
        one = run_rows("default", 2, [1], [1])
        older = [{k: None if "ci_" in k else v for k, v in s.items()}
                 for s in summarize(six)]  # a summary.csv of before intervals
        cases = [("six runs", summarize(six), "interval of the median at 96.9 %"),
                 ("one run", summarize(one), "interval of the median: none, a "
                  "single run"),
                 ("six runs and one", summarize(six + one),
                  "interval of the median at 96.9 %, none for a single run"),
                 ("no intervals recorded", older, "min to max (no interval recorded)")]
        for name, summary, words in cases:
            with self.subTest(name):
                self.assertEqual(interval_words(summary), words)
                self.assertIn("median [%s]" % words, summary_table(summary))
                self.assertIn("low and high: the %s (" % words,
                              report.summary_section(summary))


class CsvRecords(unittest.TestCase):
    """Where runs.csv's complete records end: what a resumed sweep keeps, and cuts after."""
    CASES = [  # (file's bytes, its records as (first line, bytes), where the last ends)
        (b"", [], 0),
        (b"a\n", [(1, b"a\n")], 2),
        (b"a\nb", [(1, b"a\n")], 2),
        (b"\na\n", [(1, b"\n"), (2, b"a\n")], 3),  # a blank first line is a record
        (b'"x\ny"\nz\n', [(1, b'"x\ny"\n'), (3, b"z\n")], 8),
        (b'a\n"x\ny', [(1, b"a\n")], 2),  # cut inside the quotes
    ]

    def test_records_end_at_a_newline_outside_quotes(self):
        for data, records, end in self.CASES:
            with self.subTest(data=data):
                self.assertEqual(results.complete_records(data), (records, end))


def elf_with_symtab_last(data, bss_size, symbols):
    """A little-endian ELF64 file: a data section at 0x1000 holding `data`, a .bss of
    `bss_size` at 0x2000, and the symbol table (`symbols`: (name, section 1 or 2, address))
    as the file's last bytes, so that reading one entry too many runs off its end."""
    names = b"\0" + b"".join(n.encode() + b"\0" for n, _, _ in symbols)
    entries, at = [bytes(24)], 1
    for name, section, address in symbols:
        entries.append(struct.pack("<IBBHQQ", at, 0, 0, section, address, 0))
        at += len(name) + 1
    symtab = b"".join(entries)
    data_at = 64 + 5 * 64
    names_at = data_at + len(data)
    symtab_at = names_at + len(names)
    header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9) + struct.pack(
        "<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, 64, 0, 64, 0, 0, 64, 5, 0)
    sections = [(0, 0, 0, 0, 0), (1, 0x1000, data_at, len(data), 0), (8, 0x2000, 0, bss_size, 0),
                (3, 0, names_at, len(names), 0), (2, 0, symtab_at, len(symtab), 3)]
    table = b"".join(struct.pack("<IIQQQQIIQQ", 0, kind, 0, addr, offset, size, link, 0, 0, 0)
                     for kind, addr, offset, size, link in sections)
    return header + table + data + names + symtab


class ElfSymbols(unittest.TestCase):
    """A symbol's bytes read out of an executable, as meta.json's glibc version and origin
    are: every entry of the symbol table, the last included, and none past it."""
    ELF = elf_with_symtab_last(b"ABCDEFGH", 16, [
        ("first", 1, 0x1000), ("zeroed", 2, 0x2000), ("last", 1, 0x1004)])
    CASES = [  # (symbol, bytes asked for, bytes read)
        ("first", 4, b"ABCD"),
        ("last", 16, b"EFGH"),  # no further than its section's end
        ("zeroed", 8, bytes(8)),
        ("zeroed", 64, bytes(16)),
        ("absent", 4, None),
    ]

    def test_every_symbol_of_the_table_and_no_more(self):
        from contend_sweep import elf
        for name, length, want in self.CASES:
            with self.subTest(symbol=name, length=length):
                self.assertEqual(elf.symbol_bytes(self.ELF, name, length), want)


class ProgressLines(unittest.TestCase):
    """The progress a sweep prints where no terminal reads it, on a controlled clock."""

    def test_progress_without_a_terminal_is_a_line_at_most_every_ten_seconds(self):
        from contend_sweep.sweep import Progress
        now = [0.0]
        out = io.StringIO()
        progress = Progress(5, 0, tty=False, clock=lambda: now[0], out=out)
        for t in (1, 5, 10.5, 12, 21):
            now[0] = t
            progress.finished_run()
        self.assertEqual(out.getvalue(), "progress: 3/5 runs, 0:10 elapsed, ETA 0:07\n"
                                         "progress: 5/5 runs, 0:21 elapsed, ETA 0:00\n")
        from contend_sweep.sweep import clock_text
        self.assertEqual([clock_text(t) for t in (59, 3599, 3600, 90061)],
                         ["0:59", "59:59", "1:00:00", "25:01:01"])


class MachineWarnings(unittest.TestCase):
    """What a sweep warns of in the machine it runs on."""

    def test_warns_about_governor_and_smt_siblings(self):
        from contend_sweep import machine
        quiet = {"governors": ["performance"], "smt_sibling_groups": []}
        self.assertEqual(machine.warnings(quiet), [])
        self.assertEqual(machine.warnings(dict(quiet, governors=["unknown (no cpufreq)"])), [])
        noisy = machine.warnings({"governors": ["powersave"], "smt_sibling_groups": [[0, 2]]})
        self.assertEqual(len(noisy), 2)
        self.assertIn("powersave", noisy[0])
        self.assertIn("CPUs 0,2 are SMT siblings", noisy[1])


class SweepLikeAnother(TempDirTest):
    """Two sweeps made apart are the same measurement only with the same iterations at
    every cell: compare refuses to decide where they differ, and names run --like, which
    makes the second like the first."""

    GRID = ["--threads", "1,2", "--hold", "10", "--wait", "10", "--repeat", "6",
            "--no-plot"]

    def test_like_takes_the_plan_and_the_iterations(self):
        base = stand_in(self.tmp, "base", 'echo "1.00 1.00"')
        slower = stand_in(self.tmp, "slower", 'echo "2.00 2.00"')
        a, b, c = (os.path.join(self.tmp, name) for name in "abc")
        # A calibrated to a target far below the stand-in's start-up: whatever it gives,
        # the sweep made apart with --iters 7 does not run the same.
        for args in (["--bin", "base=" + base, "--target", "0.001", "--out", a],
                     ["--bin", "new=" + slower, "--iters", "7", "--out", c]):
            done = sweep("run", *self.GRID, *args)
            self.assertEqual(done.returncode, exits.OK, done.stderr)
        apart = sweep("compare", a, c, "--threshold", "5")
        self.assertEqual(apart.returncode, exits.UNDECIDED, apart.stdout + apart.stderr)
        self.assertIn("gate: undecided: c at t=1 h=10 w=10: fastest ", apart.stdout)
        self.assertIn("slower, not trusted here", apart.stdout)
        self.assertIn("(make the new sweep like the base's: run --like a)", apart.stdout)
        self.assertIn("make the new sweep like the base's: ", apart.stderr + apart.stdout)
        self.assertIn(" run --like %s --bin NAME=PATH --out NEW" % a,
                      apart.stderr + apart.stdout)

        done = sweep("run", "--like", a, "--bin", "new=" + slower, "--out", b, "--no-plot")
        self.assertEqual(done.returncode, exits.OK, done.stderr)
        self.assertNotIn("calibrating", done.stderr)
        with open(os.path.join(a, "meta.json")) as f:
            old = json.load(f)["plan"]
        with open(os.path.join(b, "meta.json")) as f:
            new = json.load(f)["plan"]
        for key in ("threads", "hold", "wait", "repeat", "iters", "target_s"):
            self.assertEqual(new[key], old[key], key)
        self.assertEqual(new["like"], os.path.abspath(a))
        self.assertEqual(new["kinds"], ["new"])
        made = results.read_runs(os.path.join(b, "runs.csv"))
        iters = {(r["threads"], r["iters"]) for r in made}
        self.assertEqual(iters, {(t, old["iters"]["%d/10/10" % t]) for t in (1, 2)})
        # The same measurement: now the gate can fail what it sees.
        alike = sweep("compare", a, b, "--threshold", "5")
        self.assertEqual(alike.returncode, exits.FAILED, alike.stdout + alike.stderr)
        self.assertNotIn("other iteration counts", alike.stdout + alike.stderr)
        self.assertIn("gate: regression: b at t=1 h=10 w=10", alike.stdout)
        # Continued as it was made; what it took cannot be given beside it.
        again = sweep("run", "--resume", b, "--no-plot")
        self.assertEqual(again.returncode, exits.OK, again.stderr)
        for args, words in ((["--threads", "3"], "--like %s takes --threads from the sweep "
                             "there: do not give it" % a),
                            (["--tunable", "glibc.pthread.mutex_spin_count=1"],
                             "takes --tunable"),
                            (["--futex"], "takes --futex")):
            with self.subTest(args=args):
                refused = sweep("run", "--like", a, "--bin", slower, *args, "--out",
                                os.path.join(self.tmp, "x"))
                self.assertEqual(refused.returncode, exits.USAGE, refused.stderr)
                self.assertIn(words, refused.stderr)
        nowhere = sweep("run", "--like", os.path.join(self.tmp, "none"), "--bin", slower)
        self.assertEqual(nowhere.returncode, exits.USAGE, nowhere.stderr)
        self.assertIn("no sweep there (no meta.json)", nowhere.stderr)
        resumed = sweep("run", "--resume", b, "--like", a)
        self.assertEqual(resumed.returncode, exits.USAGE, resumed.stderr)
        self.assertIn("do not give --like", resumed.stderr)


class InterruptedSweep(TempDirTest):
    """A sweep stopped with Ctrl-C: its record, its page and its comparison say it was
    interrupted, and none says a run failed; resumed to the end, none says it any more."""

    def test_the_page_says_interrupted_not_failed(self):
        slow = stand_in(self.tmp, "slow", 'sleep 0.05; echo "1.00 1.00"')
        out = os.path.join(self.tmp, "mine")
        proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, os.pardir, "tools", "contend-sweep"), "run",
             "--bin", "base=" + slow, "--bin", "new=" + slow, "--threads", "1,2", "--hold",
             "10", "--wait", "10", "--iters", "10", "--repeat", "6", "--out", out,
             "--no-plot"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        path = os.path.join(out, "runs.csv")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None and not (
                os.path.exists(path) and len(results.read_runs(path)) >= 5):
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        with open(os.path.join(out, "meta.json")) as f:
            stopped = json.load(f)["interrupted"]
        self.assertEqual(stopped["signal"], "SIGINT")
        self.assertEqual(stopped["runs_planned"], 24)
        self.assertEqual(stopped["runs_recorded"], len(results.read_runs(path)))
        page_path = os.path.join(self.tmp, "page.html")
        done = sweep("report", out, "--base", "base", "--threshold", "5", "-o", page_path)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page_path, encoding="utf-8") as f:
            page = f.read()
        self.assertIn("the sweep was interrupted (SIGINT) after %d of 24 runs"
                      % stopped["runs_recorded"], page)
        for wrong in ("where it or the base failed", "rounds dropped", "round dropped",
                      "run failed", "runs failed"):
            self.assertNotIn(wrong, page)
        self.assertIn("was interrupted (SIGINT) before it finished", done.stderr)
        # Resumed to its end: the record no longer says it is stopped.
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "meta.json")) as f:
            self.assertNotIn("interrupted", json.load(f))
        done = sweep("report", out, "--base", "base", "-o", page_path)
        with open(page_path, encoding="utf-8") as f:
            self.assertNotIn("interrupted", f.read())


class UnboundWorkers(TempDirTest):
    """A point with more workers than CPUs its workers can be bound to runs some of them
    unpinned: the sweep says so once, before its runs."""

    def test_one_line_where_a_worker_has_no_cpu(self):
        fifteen = {"usable_cpus": list(range(15)), "num_cpus": 15}
        cases = [(fifteen, [1, 2, 15], None),
                 (fifteen, [1, 2, 16], "--threads 16: more workers than CPUs that can be "
                  "bound (worker i goes to CPU i; CPUs 0-14 may be used here): at 16 "
                  "workers, 1 runs unpinned, sharing CPUs"),
                 (fifteen, [1, 16, 20], "--threads 16,20: "),
                 # Worker 1 goes to CPU 1, which taskset left out.
                 ({"usable_cpus": [0, 2, 3], "num_cpus": 4}, [1, 2, 3],
                  "--threads 2,3: more workers than CPUs that can be bound (worker i goes "
                  "to CPU i; CPUs 0,2-3 may be used here): at 3 workers, 1 runs"),
                 ({"num_cpus": 2}, [3], "CPUs 0-1 may be used here): at 3 workers, 1 runs")]
        for facts, threads, want in cases:
            with self.subTest(threads=threads, facts=facts):
                line = machine.unbound_warning(facts, threads)
                if want is None:
                    self.assertIsNone(line)
                else:
                    self.assertTrue(line.startswith(want) or want in line, line)

    def test_the_sweep_warns_before_its_runs(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        one_too_many = max(os.sched_getaffinity(0)) + 2
        if one_too_many > kinds.MAX_THREADS:
            self.skipTest("every worker count contend takes can be bound here")
        out = os.path.join(self.tmp, "out")
        done = sweep("run", "--bin", fake, "--threads", "1,%d" % one_too_many, "--hold",
                     "10", "--wait", "10", "--iters", "10", "--repeat", "1", "--out", out,
                     "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        warned = [line for line in done.stderr.splitlines()
                  if "more workers than CPUs that can be bound" in line]
        self.assertEqual(len(warned), 1, done.stderr)
        # The count of one worker is named too where CPU 0 is not this process's (a cpuset).
        over = [1, one_too_many] if 0 not in os.sched_getaffinity(0) else [one_too_many]
        self.assertTrue(warned[0].startswith("warning: --threads %s: " % ",".join(
            map(str, over))), warned[0])


class FleetState(TempDirTest):
    """fleet.json read back: as the fleet writes it, and refused, naming the file, in
    every way a hand edit or another version could spoil it."""

    def state(self):
        # Its format spelt out, as the fleet writes it.
        return {"created": "2026-01-01T00:00:00", "plan": {"kinds": ["default"]},
                "binaries": {"default": "ab" * 32}, "ssh_config": None,
                "ssh_options": ["-oPort=2222"], "keep_going": False,
                "hosts": [{"host": "user@box:22", "dir": "user@box_22", "state": "complete",
                           "remote_dir": None, "note": ""},
                          {"host": "other", "dir": "other", "state": "lost",
                           "remote_dir": "/tmp/contend-x", "note": "gone"}]}

    def write(self, state):
        with open(os.path.join(self.tmp, "fleet.json"), "w") as f:
            f.write(state if isinstance(state, str) else json.dumps(state))

    def test_as_written_it_reads_back(self):
        from contend_sweep import fleet_store
        self.assertFalse(fleet_store.is_fleet(self.tmp))
        fleet_store.write_state(self.tmp, self.state())
        self.assertTrue(fleet_store.is_fleet(self.tmp))
        got = fleet_store.read_state(self.tmp)
        self.assertEqual(got["hosts"], self.state()["hosts"])
        self.assertIn("updated", got)

    def test_a_spoilt_file_is_refused_naming_it(self):
        from contend_sweep import fleet_store

        def spoilt(change):
            state = self.state()
            change(state)
            return state
        cases = [
            ("not an object", []),
            ("no hosts", spoilt(lambda s: s.pop("hosts"))),
            ("hosts not a list", spoilt(lambda s: s.update(hosts={"a": {}}))),
            ("an unknown state", spoilt(lambda s: s["hosts"][0].update(state="done"))),
            ("a host not a string", spoilt(lambda s: s["hosts"][0].update(host=3))),
            ("a directory not the host's",
             spoilt(lambda s: s["hosts"][1].update(dir="../elsewhere"))),
            # Its own name, but one of the fleet's files: the host's sweep would replace it.
            ("a host named as the fleet's page",
             spoilt(lambda s: s["hosts"][1].update(host="report.html", dir="report.html"))),
            ("no plan", spoilt(lambda s: s.pop("plan"))),
            ("binaries not an object", spoilt(lambda s: s.update(binaries=[]))),
            ("a note not a string", spoilt(lambda s: s["hosts"][0].update(note=None))),
        ]
        for why, state in cases:
            with self.subTest(why):
                self.write(state)
                with self.assertRaisesRegex(results.CorruptError,
                                            "fleet.json: not a fleet sweep's fleet.json"):
                    fleet_store.read_state(self.tmp)
        with self.subTest("not JSON"):
            self.write('{"hosts": [')
            with self.assertRaisesRegex(results.CorruptError, "fleet.json: line 1"):
                fleet_store.read_state(self.tmp)
        with self.subTest("through the command"):
            self.write(spoilt(lambda s: s["hosts"][0].update(state="done")))
            done = sweep("report", self.tmp)
            self.assertEqual(done.returncode, exits.FAILED)
            self.assertEqual(done.stderr, "contend-sweep report: %s: not a fleet sweep's "
                             "fleet.json\n" % os.path.join(self.tmp, "fleet.json"))


class OutputsAgainstInputs(TempDirTest):
    """An output is refused where it is a file being read, by any name, and only there: a
    file beside the sweep's, on its disk, is another file."""

    def test_only_the_inputs_themselves_are_refused(self):
        from contend_sweep import outputs
        sweep_dir = os.path.join(self.tmp, "s")
        os.mkdir(sweep_dir)
        for name in ("runs.csv", "meta.json", "report.html"):
            with open(os.path.join(sweep_dir, name), "w") as f:
                f.write(name)
        beside = os.path.join(self.tmp, "beside.json")
        with open(beside, "w") as f:
            f.write("{}")
        os.link(os.path.join(sweep_dir, "runs.csv"), os.path.join(self.tmp, "hard.html"))
        os.symlink(os.path.join(sweep_dir, "meta.json"), os.path.join(self.tmp, "soft.json"))
        protected = outputs.sweep_files([sweep_dir], except_names=(outputs.OWN_PAGE,))
        cases = [  # (output, refused)
            ("s/runs.csv", True), ("hard.html", True), ("soft.json", True),
            ("beside.json", False), ("s/report.html", False), ("new.json", False),
        ]
        for name, refused in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, name)
                if refused:
                    with self.assertRaisesRegex(results.SweepError, "a file of a sweep"):
                        outputs.refuse_input(path, protected)
                else:
                    outputs.refuse_input(path, protected)
                    outputs.write(path, "written", protected)
                    with open(path) as f:
                        self.assertEqual(f.read(), "written")


class DirectoryLocks(TempDirTest):
    """A sweep directory's lock: held for its with block, free again after it, however the
    block ends; set-up that hands it on keeps it only when it succeeds."""

    def busy(self):
        try:
            results.DirectoryLock(self.tmp).release()
        except results.BusyError:
            return True
        return False

    def test_held_for_the_with_block_alone(self):
        with results.DirectoryLock(self.tmp):
            self.assertTrue(self.busy())
        self.assertFalse(self.busy())
        with self.assertRaises(KeyError):
            with results.DirectoryLock(self.tmp):
                raise KeyError("a fault mid-sweep")
        self.assertFalse(self.busy())

    def test_set_up_keeps_it_on_success_and_frees_it_on_failure(self):
        lock = results.DirectoryLock(self.tmp)
        with lock.released_on_error():
            pass
        self.assertTrue(self.busy())
        with lock:
            pass
        self.assertFalse(self.busy())
        lock = results.DirectoryLock(self.tmp)
        with self.assertRaises(exits.UsageError):
            with lock.released_on_error():
                raise exits.UsageError("refused")
        self.assertFalse(self.busy())


class Endings(unittest.TestCase):
    """The one mapping from what ends a command to its status and line (the command line
    and a fleet host's child share it), against the man page's statuses."""

    def test_each_ending_has_its_status_and_line(self):
        from contend_sweep import errors, plot
        cases = [
            (results.CorruptError("runs.csv: line 3: bad"), exits.FAILED,
             "runs.csv: line 3: bad"),
            (results.BusyError("d is in use"), exits.USAGE, "d is in use"),
            (results.SweepError("d: not a sweep directory"), exits.USAGE,
             "d: not a sweep directory"),
            (exits.UsageError("--threads: bad"), exits.USAGE, "--threads: bad"),
            (plot.GnuplotMissing("gnuplot not found"), exits.FAILED, "gnuplot not found"),
            (stops.Stopped(signal.SIGTERM), 128 + signal.SIGTERM,
             "interrupted (%s)" % stops.Stopped(signal.SIGTERM)),
            (BrokenPipeError(), exits.FAILED, None),
            (OSError(28, "No space left on device", "/d/runs.csv"), exits.FAILED,
             "/d/runs.csv: No space left on device"),
        ]
        for e, status, line in cases:
            with self.subTest(type(e).__name__):
                self.assertIsInstance(e, errors.ENDINGS)
                self.assertEqual(errors.ending(e), (status, line))


if __name__ == "__main__":
    unittest.main(verbosity=2)
