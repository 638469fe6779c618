#!/usr/bin/env python3
"""compare DIR --base NAME: the builds and settings of one sweep compared run against run
of each round, on fixtures (no contend executable): the paired t-test against scipy, the
pairing by round, the rounds dropped, the failures, the naming of the base, and the
unpaired comparison's note.

Quick and independent of the machine's load: CTest runs it beside other tests.
"""
import json
import math
import os
import subprocess
import unittest

from helpers.sweep_helpers import TempDirTest, sweep as contend_sweep
from contend_sweep import compare, exits, paired, stats
from contend_sweep import gate as verdict_gate
from contend_sweep.exits import UsageError
from helpers import needs
from helpers.sweep_fixtures import (WEATHER, fixture_meta, fixture_sweep, one_sweep, rows,
                                    run_rows, scipy_python, write_sweep_dir)


def plan_of(builds, threads=(1,), tunables=None):
    plan = {"kinds": list(builds), "threads": list(threads), "hold": [100], "wait": [100],
            "repeat": len(WEATHER)}
    if tunables:
        plan["tunables"] = tunables
    return plan


class PairedTest(unittest.TestCase):
    """The paired t-test on the log ratios, as scipy computes it."""

    CASES = [  # (base, other): ties, zero differences, one-sided, tiny, wide
        ([2.0, 2.0, 2.0, 2.0], [2.0, 2.1, 2.0, 1.9]),
        ([1.0, 2.0, 3.0, 4.0, 5.0], [1.1, 2.0, 3.3, 4.0, 5.5]),
        ([1.81, 1.86, 1.79, 1.92, 1.84], [2.01, 1.95, 2.2, 2.05, 1.99]),
        ([1.0, 1.0], [1.1, 1.2]),
        ([3.0, 3.0, 3.0], [3.3, 3.3, 3.6]),
        ([5.0, 4.0, 6.0, 5.0, 7.0, 5.0], [5.0, 4.4, 6.0, 5.5, 7.0, 5.5]),
        ([0.5 + 0.01 * i for i in range(40)],
         [0.52 + 0.01 * i + 0.003 * (-1) ** i for i in range(40)]),
        ([10.0, 20.0, 30.0], [9.0, 22.0, 27.0]),
    ]

    def test_p_values_and_intervals_match_scipy(self):
        python = scipy_python()
        needs.require_tool(python is not None, "scipy not installed (python3-scipy)",
                           self.id())
        script = (
            "import json, sys; import numpy as np; from scipy import stats\n"
            "out = []\n"
            "for b, o in json.load(sys.stdin):\n"
            "    d = np.log(o) - np.log(b); n = len(d); se = d.std(ddof=1) / np.sqrt(n)\n"
            "    q = stats.t.ppf(0.975, n - 1)\n"
            "    out.append([stats.ttest_rel(np.log(o), np.log(b)).pvalue,\n"
            "                float(np.exp(d.mean())), float(np.exp(d.mean() - q * se)),\n"
            "                float(np.exp(d.mean() + q * se))])\n"
            "print(json.dumps(out))\n")
        done = subprocess.run([python, "-c", script], input=json.dumps(self.CASES),
                              capture_output=True, text=True, check=True)
        for (b, o), (p, ratio, low, high) in zip(self.CASES, json.loads(done.stdout)):
            with self.subTest(base=b[:5], other=o[:5]):
                got = stats.paired_log_ratio_test(b, o)
                for mine, want in zip(got, (ratio, low, high, p)):
                    self.assertAlmostEqual(mine, want, delta=1e-6)

    def test_no_spread_and_too_few_pairs_give_defined_answers(self):
        cases = [  # (base, other, (ratio, low, high, p)); nan: no test
            ([2.0, 3.0, 4.0], [2.0, 3.0, 4.0], (1.0, 1.0, 1.0, 1.0)),  # all zero
            ([1.0, 2.0], [2.0, 4.0], (2.0, 2.0, 2.0, 0.0)),  # all alike, not zero
            ([2.0], [3.0], (1.5, math.nan, math.nan, math.nan)),
            # Ratios beyond what a double holds, either way: infinite or zero.
            ([1e-300, 1e-300], [1e300, 1e300], (math.inf, math.inf, math.inf, 0.0)),
            ([1e-300, 2e-300, 1e-300], [1e300, 1e300, 3e300], (math.inf,) * 3 + (None,)),
            ([1e300, 1e300, 3e300], [1e-300, 2e-300, 1e-300], (0.0,) * 3 + (None,)),
            ([1e300, 1e300], [1e-300, 1e-300], (0.0,) * 4),
            ([], [], (math.nan,) * 4),
        ]  # None: a p that scipy's cases above check
        for base, other, want in cases:
            with self.subTest(base=base, other=other):
                got = stats.paired_log_ratio_test(base, other)
                for mine, expected in zip(got, want):
                    if expected is None:
                        self.assertTrue(0 < mine < 0.05, got)
                    elif math.isnan(expected):
                        self.assertTrue(math.isnan(mine), got)
                    else:
                        self.assertAlmostEqual(mine, expected, delta=1e-12)

    def test_t_quantiles_match_the_table(self):
        # Student's t two-sided 95 % points from the printed tables.
        for df, want in ((1, 12.706), (2, 4.303), (4, 2.776), (10, 2.228), (120, 1.980)):
            with self.subTest(df=df):
                self.assertAlmostEqual(stats.t_quantile(0.95, df), want, delta=5e-4)
                self.assertAlmostEqual(stats.t_two_sided_p(want, df), 0.05, delta=5e-5)


class Pairing(unittest.TestCase):
    """Which runs are set side by side, and what becomes of the rest."""

    def test_runs_of_one_round_are_paired_and_the_weather_cancels(self):
        # 5 % slower in every round; the rounds' weather varies threefold, so two samples
        # apart cannot tell, and neither could pairs of other rounds (by rep).
        sweep = one_sweep(rows("sys"), rows("mine", factor=1.05))
        c = paired.compare_builds(sweep, "sys")
        self.assertEqual(c.design, "paired")
        self.assertEqual(c.names, ("sys", "mine"))
        fastest = c.points[0].figures[0]
        self.assertEqual((fastest.pairs, fastest.dropped), (len(WEATHER), 0))
        self.assertAlmostEqual(fastest.ratio, 1.05, delta=1e-9)
        self.assertTrue(fastest.differs and fastest.regression)
        self.assertLess(fastest.ci_high - fastest.ci_low, 1e-6)
        apart = compare.compare([fixture_sweep("sys", rows("sys")),
                                 fixture_sweep("mine", rows("mine", factor=1.05))])
        self.assertFalse(any(f.differs for f in apart.figures))

    def test_a_failed_run_drops_its_round_and_a_missing_one_leaves_it_incomplete(self):
        sweep = one_sweep(rows("sys", failed={1}),
                          rows("mine", factor=1.05, failed={4}, missing={5}))
        c = paired.compare_builds(sweep, "sys", threshold=1)
        figures = c.points[0].figures
        self.assertEqual([(f.pairs, f.dropped) for f in figures], [(3, 2), (3, 2)])
        self.assertIn("warning: mine: 2 rounds dropped, where it or the base failed",
                      c.warnings)
        # Round 5 of mine was never made (a sweep stopped in it): nothing failed there.
        self.assertIn("warning: mine: 1 round of its points with a run of one side only, "
                      "not compared: the sweep did not finish before them", " ".join(c.warnings))
        self.assertIn("3-2", compare.render_text(c))
        record = c.as_json()["figures"][0]
        self.assertEqual((record["pairs"], record["dropped"]), (3, 2))
        self.assertEqual(c.as_json()["test"], compare.PAIRED_TEST)
        # Stopped by a signal, the sweep's record says so, and so does the warning.
        stopped = one_sweep(rows("sys"), rows("mine", missing={4, 5}))
        stopped = stopped._replace(meta={"interrupted": {"signal": "SIGINT"}})
        c = paired.compare_builds(stopped, "sys", threshold=1)
        self.assertEqual([(f.pairs, f.dropped) for f in c.points[0].figures], [(4, 0)] * 2)
        self.assertFalse([w for w in c.warnings if "dropped" in w], c.warnings)
        self.assertIn("2 rounds of its points with a run of one side only, not compared: "
                      "the sweep was interrupted before them", " ".join(c.warnings))

    def test_only_failures_in_rounds_the_base_ran_well_are_the_other_builds(self):
        # (rounds the base failed, rounds the other failed, runs held against the other)
        cases = [
            ({1, 2}, {1, 2}, 0),  # both failed alike: the point, not the build
            ((), {1}, 1),
            ({1}, {1, 3}, 1),
            ({0, 1, 2}, {3}, 1),
            ({3}, (), 0),  # the base's own failure is no regression of the other
        ]
        for base_failed, other_failed, held in cases:
            with self.subTest(base=base_failed, other=other_failed):
                c = paired.compare_builds(one_sweep(rows("sys", failed=base_failed),
                                                    rows("mine", failed=other_failed)), "sys",
                                          threshold=50)
                self.assertEqual([f.failed_runs for f in c.figures], [held] * 2)
                status, lines = verdict_gate.judge(c)
                regression = [line for line in lines if "regression" in line]
                if held:
                    self.assertEqual(status, exits.FAILED)
                    self.assertIn("%d run%s failed in rounds the base ran well"
                                  % (held, "" if held == 1 else "s"), regression[0])
                else:
                    self.assertEqual(regression, [])
                    self.assertNotEqual(status, exits.FAILED, lines)

    def test_a_point_the_other_build_planned_and_did_not_measure_is_its_failure(self):
        plan = plan_of(["sys", "mine"], threads=(1, 2))
        sweep = one_sweep(rows("sys"), rows("sys", threads=2), rows("mine"),
                          rows("mine", threads=2, failed=set(range(len(WEATHER)))),
                          plan=plan)
        c = paired.compare_builds(sweep, "sys", threshold=5)
        self.assertEqual([(f.sweep, f.point.threads, f.runs) for f in c.failures],
                         [("mine", 2, len(WEATHER))])
        self.assertEqual([p.point.threads for p in c.points], [1])
        # Planned, never run (an interrupted sweep): a failure with no run recorded.
        c = paired.compare_builds(one_sweep(rows("sys"), rows("sys", threads=2), rows("mine"),
                                            plan=plan), "sys")
        self.assertEqual([(f.point.threads, f.runs) for f in c.failures], [(2, 0)])
        # The base without a good run: a warning, not a failure of the other.
        c = paired.compare_builds(one_sweep(rows("sys"), rows("mine"), rows("mine", threads=2),
                                            plan=plan), "sys")
        self.assertEqual(c.failures, ())
        self.assertTrue(any("the base sys has no good run at t=2" in w for w in c.warnings))

    def test_good_runs_that_share_a_round_are_no_failure_and_are_named(self):
        # runs.csv merged or edited by hand: rounds holding two runs of a side.
        # (the other's round numbers at one worker, (workers, pairs) compared, warning,
        # the table's words at one worker, where any pair is left)
        cases = [
            ([5] * len(WEATHER), [(2, 6)], "round 5 holds several runs", None),
            ([0, 0, 2, 3, 4, 4], [(1, 2), (2, 6)], "rounds 0, 4 hold several runs",
             "2 rounds with several runs"),
            ([0, 0, 2, 3, 4, 5], [(1, 4), (2, 6)], "round 0 holds several runs",
             "1 round with several runs"),
        ]
        for numbers, pairs, words, table in cases:
            with self.subTest(numbers=numbers):
                other = rows("b")
                for row, number in zip(other, numbers):
                    row["round"] = number
                c = paired.compare_builds(one_sweep(rows("a"), other, rows("a", threads=2),
                                                    rows("b", threads=2)), "a", threshold=5)
                self.assertEqual(c.failures, ())
                self.assertEqual([(p.point.threads, p.figures[0].pairs) for p in c.points],
                                 pairs)
                self.assertTrue(any(words in w for w in c.warnings), c.warnings)
                if table:
                    row = [line for line in compare.render_text(c).splitlines()
                           if line.startswith("t=1 ")]
                    self.assertIn(table, row[0])

    def test_what_makes_no_pair_or_an_uneven_one_is_said(self):
        # Every run of a side in one round: no pair anywhere, and the refusal says why.
        crowded = rows("b")
        for row in crowded:
            row["round"] = 0
        with self.assertRaises(UsageError) as caught:
            paired.compare_builds(one_sweep(rows("a"), crowded), "a")
        self.assertIn("no round where the base a and another ran well; rounds that hold "
                      "several runs of one side (runs.csv merged or edited?) make no pair",
                      str(caught.exception))
        # Pairs of runs of other lengths: said, as the unpaired comparison says it.
        longer = rows("b")
        for row in longer[:2]:
            row["iters"] = 20
        c = paired.compare_builds(one_sweep(rows("a"), longer), "a", threshold=5)
        self.assertIn("warning: b at t=1 h=100 w=100: 2 of 6 pairs ran other iteration "
                      "counts (20 against the base's 10): runs of other lengths are not the "
                      "same measurement", c.warnings)
        c = paired.compare_builds(one_sweep(rows("a"), rows("b")), "a", threshold=5)
        self.assertFalse(any("iteration counts" in w for w in c.warnings), c.warnings)

    def test_figures_far_apart_are_an_infinite_ratio_that_the_gate_fails(self):
        base, other = rows("a"), rows("b")
        for row in base:
            row["fastest_ns"] = row["slowest_ns"] = 1e-300 * (1 + row["round"])
        for row in other:
            row["fastest_ns"] = row["slowest_ns"] = 1e300 * (1 + row["round"])
        c = paired.compare_builds(one_sweep(base, other), "a", threshold=5)
        self.assertEqual([(f.ratio, f.regression) for f in c.figures], [(math.inf, True)] * 2)
        record = json.loads(json.dumps(c.as_json(), allow_nan=False))["figures"][0]
        self.assertEqual((record["ratio"], record["regression"]), (None, True))

    def test_the_table_keeps_its_columns_whatever_the_numbers(self):
        two = [1.0, 1.0]  # two pairs far apart: a t interval up to 1e38
        far = one_sweep(rows("a", rounds=two), rows("b", rounds=two, factor=1000),
                        rows("a", rounds=two, threads=2), rows("b", rounds=two, threads=2))
        far.runs[2]["fastest_ns"] = far.runs[2]["slowest_ns"] = 0.002
        big = one_sweep(rows("a", rounds=WEATHER), rows("b", rounds=WEATHER))
        for row in big.runs:
            row["fastest_ns"] = row["slowest_ns"] = 1e300 * (2 + row["round"] % 2)
        for name, sweep in (("far apart", far), ("1e300", big)):
            with self.subTest(name):
                lines = compare.render_text(paired.compare_builds(sweep, "a")).splitlines()
                header = next(line for line in lines if line.startswith("point"))
                closing = header.index("95% interval") + len("[  1.000,   1.000]") - 1
                table = [line for line in lines if "x [" in line]
                self.assertEqual([line.index("]") for line in table],
                                 [closing] * len(table), "\n".join(table))

    def test_all_zero_differences_give_no_difference_and_clean_json(self):
        c = paired.compare_builds(one_sweep(rows("a"), rows("b")), "a")
        text = json.dumps(c.as_json(), allow_nan=False)
        record = json.loads(text)["figures"][0]
        self.assertEqual((record["ratio"], record["p_value"], record["differs"]),
                         (1.0, 1.0, False))
        one = paired.compare_builds(one_sweep(rows("a", rounds=[1.0]),
                                              rows("b", rounds=[1.0], factor=2)), "a")
        record = json.loads(json.dumps(one.as_json(), allow_nan=False))["figures"][0]
        self.assertEqual((record["ratio"], record["p_value"], record["differs"]),
                         (2.0, None, False))
        self.assertTrue(any("single pair" in w for w in one.warnings))


class Base(unittest.TestCase):
    """How --base names a build, a setting or both, and what is set against it."""

    SPIN = "glibc.pthread.mutex_spin_count"

    def sweep(self):
        groups = [rows(b, f"{self.SPIN}={v}", factor=f * g)
                  for b, f in (("sys", 1.0), ("mine", 1.1))
                  for v, g in (("0", 1.0), ("100", 0.8))]
        return one_sweep(*groups, plan=plan_of(["sys", "mine"],
                                               tunables={self.SPIN: ["0", "100"]}))

    def test_the_base_chooses_the_others_and_their_counterparts(self):
        s0, s100 = f"{self.SPIN}=0", f"{self.SPIN}=100"
        cases = [  # (--base, names, (other, shown point's kind, tunables, ratio) per figure)
            ("sys", ("sys", "mine"), [("mine", "", s0, 1.1), ("mine", "", s100, 1.1)]),
            (s0, (s0, s100), [(s100, "mine", "", 0.8), (s100, "sys", "", 0.8)]),
            (f"sys/{s0}", (f"sys/{s0}", f"sys/{s100}", f"mine/{s0}", f"mine/{s100}"),
             [(f"sys/{s100}", "", "", 0.8), (f"mine/{s0}", "", "", 1.1),
              (f"mine/{s100}", "", "", 0.88)]),
            (" sys\n", ("sys", "mine"), [("mine", "", s0, 1.1), ("mine", "", s100, 1.1)]),
        ]
        for base, names, want in cases:
            with self.subTest(base=base):
                c = paired.compare_builds(self.sweep(), base)
                self.assertEqual(c.names, names)
                got = [(f.sweep, p.point.build, p.point.tunables, round(f.ratio, 6))
                       for p in c.points for f in p.figures if f.figure == "fastest"]
                self.assertEqual(sorted(got), sorted(want))

    def test_a_base_that_names_nothing_or_nothing_to_compare_is_refused(self):
        single = one_sweep(rows("sys"), rows("mine"))
        cases = [
            (self.sweep(), None, "holds several builds or settings (sys, mine, "
             f"{self.SPIN}=0, {self.SPIN}=100): name the base with --base"),
            (self.sweep(), "other", "--base other: /sweeps/both has no such build or "
             f"setting (builds: sys, mine; settings: {self.SPIN}=0, {self.SPIN}=100)"),
            (self.sweep(), f"sys/{self.SPIN}=5", "has no such build or setting"),
            (single, f"{self.SPIN}=0", "settings: none"),
            (one_sweep(rows("sys")), None, "compare needs at least two sweep directories"),
            (one_sweep(rows("sys")), "sys", "holds nothing else to compare it with"),
            (single, "", "--base: empty"),
            (single, " \t", "--base: empty"),
            # Nothing compared is no pass of the gate: the base never ran well.
            (one_sweep(rows("sys", failed=set(range(len(WEATHER)))), rows("mine")), "sys",
             "nothing to compare: no round where the base sys and another ran well"),
        ]
        for sweep, base, words in cases:
            with self.subTest(base=base):
                with self.assertRaises(UsageError) as caught:
                    paired.compare_builds(sweep, base)
                self.assertIn(words, str(caught.exception))


class MethodWords(unittest.TestCase):
    """The JSON names the ratio, its interval and the test in the words that the table
    and the page print, for either design."""

    def test_the_json_and_the_table_say_the_same(self):
        apart = compare.compare([
            fixture_sweep("a", run_rows("default", 1, [1.0] * 5, [1.0] * 5)),
            fixture_sweep("b", run_rows("default", 1, [1.1] * 5, [1.1] * 5))], threshold=5)
        together = paired.compare_builds(one_sweep(rows("sys"), rows("mine", factor=1.05)), "sys")
        # With a threshold, p adj is the test against the band's edge, adjusted by Holm.
        cases = [(apart, "Mann-Whitney U, two-sided", "95% percentile bootstrap of the ratio "
                  "of medians, 2000 rounds, seed 20261215", "Holm",
                  "p adj: TEST against the edge of \u00b15 % the ratio lies beyond, adjusted "
                  "(Holm) for the 2 figures compared; a figure is slower or faster at an "
                  "adjusted p below 0.05"),
                 (together, "paired t-test on the log ratios of the runs of one round, "
                  "two-sided", "95% Student t interval of the mean log ratio, as a ratio",
                  "Benjamini-Hochberg", "p: TEST, adjusted (Benjamini-Hochberg) for the 2 "
                  "figures compared; a figure differs at an adjusted p below 0.05")]
        for c, test, interval, adjustment, tested in cases:
            with self.subTest(design=c.design):
                data = c.as_json()
                self.assertEqual((data["test"], data["interval"], data["adjustment"]),
                                 (test, interval, adjustment))
                first = compare.render_text(c).splitlines()[0]
                self.assertEqual(first, "base: %s; ratio: %s, with its %s; %s" % (
                    c.names[0], data["ratio"], interval, tested.replace("TEST", test)))


class ApartNote(unittest.TestCase):
    def test_sweeps_run_apart_say_that_pairing_would_see_more(self):
        c = compare.compare([fixture_sweep("a", run_rows("default", 1, [1.0] * 5, [1.0] * 5)),
                             fixture_sweep("b", run_rows("default", 1, [1.1] * 5, [1.1] * 5))])
        self.assertIn(compare.UNPAIRED_NOTE, compare.render_text(c))
        data = c.as_json()
        self.assertEqual((data["design"], data["test"]), ("unpaired",
                                                          "Mann-Whitney U, two-sided"))
        self.assertIn("more sensitive", data["note"])
        self.assertNotIn(compare.UNPAIRED_NOTE, compare.render_text(
            paired.compare_builds(one_sweep(rows("a"), rows("b")), "a")))


class Command(TempDirTest):
    """compare DIR --base as a user runs it, on a sweep of two kinds written before rounds
    were recorded (paired by repetition number)."""

    def two_kinds(self):
        made = []
        for r in rows("default") + rows("pi", factor=1.2):
            made.append({k: v for k, v in r.items() if k not in ("build", "round")})
            made[-1].update(kind=r["build"], rep=r["round"])
        meta = fixture_meta([1])
        meta["plan"]["kinds"] = ["default", "pi"]
        meta["plan"]["binaries"]["pi"] = "/bin/true"
        return write_sweep_dir(os.path.join(self.tmp, "kinds"), made, meta)

    def test_the_base_is_asked_for_then_gated_and_written_as_json(self):
        directory = self.two_kinds()
        out = os.path.join(self.tmp, "c.json")
        cases = [  # (arguments, status, words on stderr)
            ([directory], 2, "contend-sweep compare: %s holds several builds or settings "
             "(default, pi): name the base with --base" % directory),
            ([directory, "--base", "spin"], 2, "--base spin: %s has no such build" % directory),
            ([directory, directory, "--base", "pi"], 2, "--base compares the builds and "
             "settings of one sweep directory; 2 were given"),
            ([directory, "--base", "default", "--threshold", "5", "--json", out], 1,
             "paired by repetition number"),
            ([directory, "--base", "pi", "--threshold", "5"], 0, ""),
        ]
        for args, status, words in cases:
            with self.subTest(args=args[1:]):
                done = contend_sweep("compare", *args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                if status == 2:
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        with open(out) as f:
            data = json.load(f)
        self.assertEqual((data["design"], data["test"], data["base"], data["others"]),
                         ("paired", compare.PAIRED_TEST, "default", ["pi"]))
        self.assertEqual([(r["threads"], r["pairs"], r["dropped"], r["regression"])
                          for r in data["figures"]], [(1, 6, 0, True)] * 2)

    def test_a_sweep_in_rounds_pairs_its_runs_by_round(self):
        meta = fixture_meta([1])
        meta["plan"].update(kinds=["sys", "mine"], binaries={"sys": "/bin/true",
                                                             "mine": "/bin/true"})
        directory = write_sweep_dir(os.path.join(self.tmp, "rounds"),
                                    rows("sys") + rows("mine", factor=1.05), meta)
        out = os.path.join(self.tmp, "c.json")
        done = contend_sweep("compare", directory, "--base", "sys", "--threshold", "2",
                             "--json", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertNotIn("repetition number", done.stderr)
        self.assertIn("mine against sys:", done.stdout)
        with open(out) as f:
            ratios = [r["ratio"] for r in json.load(f)["figures"]]
        self.assertEqual([round(r, 9) for r in ratios], [1.05, 1.05])

    def test_report_puts_the_paired_comparison_on_the_page(self):
        directory = self.two_kinds()
        page = os.path.join(self.tmp, "page.html")
        done = contend_sweep("report", directory, "--base", "default", "-o", page)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page) as f:
            text = f.read()
        self.assertIn("<h3>pi against default</h3>", text)
        self.assertIn("paired t-test", text)
        self.assertIn("<td class=\"n\">6 (0)</td>", text)


class GateCounts(TempDirTest):
    """The gate on the runs a record really holds: failures of the other build wherever
    the base ran well, and each run once however often runs.csv repeats it."""

    def compare(self, *args):
        done = contend_sweep("compare", *args)
        self.assertNotIn("Traceback", done.stderr)
        return done, [g for g in done.stdout.splitlines() if g.startswith("gate: ")]

    def apart(self, name, rows_):
        return write_sweep_dir(os.path.join(self.tmp, name), rows_, fixture_meta([1]))

    def test_failures_where_the_base_ran_well_fail_the_gate(self):
        # At two workers the base failed rounds 0-2 and the other 3-5: no pair there.
        meta = fixture_meta([1, 2])
        meta["plan"].update(kinds=["base", "new"], binaries={"base": "/bin/true",
                                                             "new": "/bin/true"})
        both = write_sweep_dir(os.path.join(self.tmp, "both"),
                               rows("base") + rows("new") + rows("base", threads=2,
                                                                 failed={0, 1, 2})
                               + rows("new", threads=2, failed={3, 4, 5}), meta)
        done, gate = self.compare(both, "--base", "base", "--threshold", "5")
        self.assertEqual(done.returncode, exits.FAILED, done.stdout + done.stderr)
        self.assertIn("gate: failure: new at t=2 h=100 w=100: 3 of 6 runs failed in rounds "
                      "the base ran well, and no round holds a good run of both", gate)
        # Sweeps run apart: the base failed 1 run of 8, the other 5, the good runs alike.
        good = [2.0] * 8
        base = run_rows("default", 1, good, good)
        other = run_rows("default", 1, good, good)
        for rows_, failed in ((base, 1), (other, 5)):
            for row in rows_[:failed]:
                row.update(status="failed", fastest_ns=None, slowest_ns=None)
        done, gate = self.compare(self.apart("u1", base), self.apart("u2", other),
                                  "--threshold", "5")
        self.assertEqual(done.returncode, exits.FAILED, done.stdout + done.stderr)
        self.assertIn("gate: regression: u2 at t=1 h=100 w=100: 4 runs failed in rounds the "
                      "base ran well", gate)
        # As often as the base: no failure of the other's.
        done, gate = self.compare(self.apart("u3", base), self.apart("u4", base),
                                  "--threshold", "5")
        self.assertEqual(done.returncode, exits.OK, done.stdout + done.stderr)

    def test_a_run_repeated_in_runs_csv_counts_once(self):
        spread = [1.0, 1.05, 0.95, 1.04, 0.96, 1.03, 0.97, 1.0]
        base = run_rows("default", 1, [2 * x for x in spread], [3 * x for x in spread])
        other = run_rows("default", 1, [2.02 * x for x in reversed(spread)],
                         [3.03 * x for x in reversed(spread)])
        da, db = self.apart("da", base), self.apart("db", other)
        db4 = self.apart("db4", other * 4)  # every row four times: a careless merge
        undecided, _ = self.compare(da, db, "--threshold", "6")
        self.assertEqual(undecided.returncode, exits.UNDECIDED, undecided.stdout)
        done, _ = self.compare(da, db4, "--threshold", "6")
        self.assertEqual(done.returncode, exits.UNDECIDED, done.stdout + done.stderr)
        self.assertIn("warning: db4: 24 rows of runs.csv repeat a run recorded before "
                      "(runs.csv merged or edited?): each run is counted once", done.stderr)
        self.assertIn(" 8/8 ", done.stdout)
        self.assertEqual(done.stdout.replace("db4", "db"), undecided.stdout)
        # A repeat with other figures: no one of them can be taken as the run.
        changed = [dict(r) for r in other] + [dict(other[3], fastest_ns=2.5)]
        done, _ = self.compare(da, self.apart("dbx", changed), "--threshold", "6")
        self.assertEqual(done.returncode, exits.USAGE, done.stderr)
        self.assertEqual(done.stderr, "contend-sweep compare: %s: run default/t1/h100/w100/r3 "
                         "is recorded twice with other figures (runs.csv merged or edited?): "
                         "which of them was measured cannot be told\n"
                         % os.path.join(self.tmp, "dbx"))


if __name__ == "__main__":
    unittest.main()
