#!/usr/bin/env python3
"""compare's verdict per figure (slower, faster, the same within the threshold, cannot tell
yet) and its gate, on fixtures (no contend executable): the two one-sided tests against
scipy, the exact boundary of the threshold, the rounds that would decide, and the gate's
lines and statuses for each thing it refuses to pass.

Quick and independent of the machine's load: CTest runs it beside other tests.
"""
import html
import json
import math
import os
import shlex
import shutil
import subprocess
import unittest

from helpers.sweep_helpers import TOOL, TempDirTest, stand_in, steady_and_cycling
from helpers.sweep_helpers import sweep as contend_sweep
from contend_sweep import (compare, decide, exits, gate, interference, outcomes, paired,
                           results, stats, verdict_chart)
from contend_sweep import gate as verdict_gate
from helpers import needs
from helpers.sweep_fixtures import (WEATHER, fixture_meta, fixture_sweep, one_sweep, rows,
                                    run_rows, scipy_python, write_sweep_dir)

# Round by round noise of a few percent on top of the weather both builds share.
JITTER = [1.00, 1.03, 0.98, 1.01, 0.97, 1.02, 0.99, 1.04, 0.96, 1.00]
# A spread of about 10 %: ten rounds of it cannot put a ratio inside +-5 %.
WIDE = [1.0, 1.15, 0.87, 1.12, 0.9, 1.08, 0.92, 1.14, 0.88, 1.0]


def noisy(build, factor, jitter, rounds=None):
    """rows() whose other-side figures carry a per-round jitter (the pairs' spread)."""
    rounds = rounds or [WEATHER[i % len(WEATHER)] for i in range(len(jitter))]
    made = rows(build, factor=factor, rounds=rounds)
    for row, j in zip(made, jitter):
        row["fastest_ns"] = round(row["fastest_ns"] * j, 6)
        row["slowest_ns"] = round(row["slowest_ns"] * j, 6)
    return made


class TwoOneSidedTests(unittest.TestCase):
    """The band's test as scipy computes it: ttest_1samp against each edge, one-sided."""

    CASES = [  # (log ratios, threshold %)
        ([0.01, -0.02, 0.015, 0.0, -0.005], 5),
        ([0.04, 0.06, 0.05, 0.045, 0.052, 0.038], 5),
        ([0.1, -0.1, 0.05, -0.04], 10),
        ([-0.01, -0.03, -0.02], 2),
        ([0.3, 0.2, 0.25, 0.31, 0.22, 0.28, 0.27], 150),  # no lower edge
        ([0.3, 0.2, 0.25, 0.31, 0.22, 0.28, 0.27], 100),  # its lower edge a ratio of 0
    ]

    def test_p_values_and_rounds_match_scipy(self):
        python = scipy_python()
        needs.require_tool(python is not None, "scipy not installed (python3-scipy)",
                           self.id())
        script = (
            "import json, math, sys; import numpy as np; from scipy import stats\n"
            "out = []\n"
            "for logs, t in json.load(sys.stdin):\n"
            "    hi = math.log1p(t / 100)\n"
            "    p_hi = stats.ttest_1samp(logs, hi, alternative='less').pvalue\n"
            "    p_lo = 0.0 if t >= 100 else stats.ttest_1samp(\n"
            "        logs, math.log(1 - t / 100), alternative='greater').pvalue\n"
            "    sd = float(np.std(logs, ddof=1)); d = hi - float(np.mean(logs))\n"
            "    n = 2\n"
            "    while stats.t.ppf(0.95, n - 1) * sd / math.sqrt(n) >= d: n += 1\n"
            "    out.append([float(max(p_hi, p_lo)), n])\n"
            "print(json.dumps(out))\n")
        done = subprocess.run([python, "-c", script], input=json.dumps(self.CASES),
                              capture_output=True, text=True, check=True)
        for (logs, t), (p, n) in zip(self.CASES, json.loads(done.stdout)):
            with self.subTest(logs=logs, threshold=t):
                low, high = outcomes.band_logs(t)
                self.assertAlmostEqual(stats.paired_tost(logs, low, high), p, delta=1e-9)
                mean = sum(logs) / len(logs)
                sd = math.sqrt(sum((v - mean) ** 2 for v in logs) / (len(logs) - 1))
                # The pairs at which a 90 % interval fits below the upper edge.
                self.assertEqual(stats.rounds_to_reach(sd, high - mean, 0.90), n)

    def test_the_sweeps_halves_are_set_against_each_other_as_scipy_does(self):
        python = scipy_python()
        needs.require_tool(python is not None, "scipy not installed (python3-scipy)",
                           self.id())
        cases = [[0.01, -0.02, 0.015, 0.0, -0.005, 0.02], [0.0, 0.01, 0.04, 0.05, 0.06],
                 [0.1, 0.12, 0.09, 0.2, 0.22, 0.25, 0.21, 0.3]]
        script = ("import json, sys; from scipy import stats\n"
                  "out = []\n"
                  "for logs in json.load(sys.stdin):\n"
                  "    h = len(logs) // 2\n"
                  "    out.append(stats.ttest_ind(logs[:h], logs[len(logs) - h:],\n"
                  "                               equal_var=False).pvalue)\n"
                  "print(json.dumps(out))\n")
        done = subprocess.run([python, "-c", script], input=json.dumps(cases),
                              capture_output=True, text=True, check=True)
        for logs, p in zip(cases, json.loads(done.stdout)):
            with self.subTest(logs=logs):
                self.assertAlmostEqual(stats.drift(logs)[0], p, delta=1e-9)
        self.assertIsNone(stats.drift([0.1, 0.2, 0.3]))

    def test_no_spread_or_too_few_values_have_no_test(self):
        for logs in ([0.01], [0.02, 0.02, 0.02], []):
            with self.subTest(logs=logs):
                self.assertTrue(math.isnan(stats.paired_tost(logs, -0.05, 0.05)))
        self.assertIsNone(stats.rounds_to_reach(0.1, 0.0, 0.9))
        self.assertIsNone(stats.rounds_to_reach(1.0, 1e-6, 0.9))  # beyond MOST_ROUNDS


class Outcomes(unittest.TestCase):
    """Each of the four outcomes, paired and apart, on fixtures whose answer is known."""

    def outcome(self, other, threshold=5, base=None):
        c = paired.compare_builds(one_sweep(base or rows("a", rounds=[WEATHER[i % 6]
                                                                      for i in range(len(other))]),
                                            other), "a", threshold=threshold)
        return c.points[0].figures[0]

    def test_each_outcome_with_its_words(self):
        cases = [  # (other build's runs, threshold, outcome, words)
            (noisy("b", 1.0, [1.0, 1.003, 0.998, 1.001, 0.999, 1.002]), 5, outcomes.SAME,
             "the same within \u00b15 %"),
            (noisy("b", 1.10, [1.0, 1.003, 0.998, 1.001, 0.999, 1.002]), 5, outcomes.SLOWER,
             "slower"),
            (noisy("b", 0.90, [1.0, 1.003, 0.998, 1.001, 0.999, 1.002]), 5, outcomes.FASTER,
             "faster"),
            # A 10 % spread over 10 rounds: neither shown slower nor inside +-5 %.
            (noisy("b", 1.0, WIDE), 5,
             outcomes.CANNOT_TELL, "cannot tell yet (about "),
            (noisy("b", 1.0, JITTER), None, outcomes.NOT_SHOWN, "no difference shown (\u00b1"),
        ]
        for other, threshold, word, words in cases:
            with self.subTest(word=word):
                f = self.outcome(other, threshold)
                self.assertEqual(f.outcome, word)
                self.assertIn(words, f.outcome_words)
                self.assertEqual(f.regression, word == outcomes.SLOWER)

    def test_sweeps_apart_get_the_same_outcomes(self):
        base = [1.0, 1.01, 0.99, 1.005, 0.995, 1.0]
        wide = [1.0, 1.12, 0.88, 1.1, 0.9, 1.05]
        cases = [  # (other's figures, outcome)
            ([v * 1.001 for v in base], outcomes.SAME),
            ([v * 1.2 for v in base], outcomes.SLOWER),
            ([v * 0.8 for v in base], outcomes.FASTER),
            (wide, outcomes.CANNOT_TELL),
            (wide[:1], outcomes.CANNOT_TELL),
        ]
        for other, word in cases:
            with self.subTest(other=other):
                c = compare.compare([fixture_sweep("a", run_rows("d", 1, base, base)),
                                     fixture_sweep("b", run_rows("d", 1, other, other))],
                                    threshold=5)
                f = c.figures[0]
                self.assertEqual(f.outcome, word)
                if word == outcomes.CANNOT_TELL and len(other) > 1:
                    self.assertGreater(f.rounds_suggested, len(other))

    def test_the_rounds_suggested_would_decide_at_the_spread_seen(self):
        jitter = WIDE
        f = self.outcome(noisy("b", 1.0, jitter))
        self.assertGreater(f.rounds_suggested, 10)
        # The jitter repeated up to the rounds suggested (same spread, same mean) decides.
        more = (jitter * 100)[:f.rounds_suggested]
        decided = self.outcome(noisy("b", 1.0, more))
        self.assertEqual(decided.outcome, outcomes.SAME)

    def test_a_ratio_that_moved_during_the_sweep_cannot_be_told(self):
        # The first rounds the same, the last 12 % slower, each half tight: the whole
        # would be "the same within 10 %" on an interval that another sweep would not
        # reproduce. A move that stays inside the band (to 1.04 under 5 %) changes nothing.
        moved = [1.0, 1.002, 0.999, 1.0, 1.001, 1.12, 1.121, 1.119, 1.12, 1.121]
        f = self.outcome(noisy("b", 1.0, moved), threshold=10)
        self.assertEqual(f.outcome, outcomes.CANNOT_TELL)
        self.assertIn("the ratio moved during the sweep (1.000 in the first rounds, 1.120 "
                      "in the last)", f.outcome_words)
        self.assertIsNone(f.rounds_suggested)
        # Slower in both halves alike is slower, drift or not.
        f = self.outcome(noisy("b", 1.0, [1.2, 1.201, 1.199, 1.3, 1.301, 1.299]))
        self.assertEqual(f.outcome, outcomes.SLOWER)

    def test_exactly_the_threshold_is_not_beyond_it(self):
        # 4.20 / 4.00 is 1.05 exactly; its float geometric mean is 1.0500000000000003.
        base, just, past = ([4.00] * 5, [4.20] * 5, [4.21] * 5)
        for other, word in ((just, outcomes.SAME), (past, outcomes.SLOWER)):
            with self.subTest(other=other[0]):
                a, b = rows("a", rounds=[1.0] * 5), rows("b", rounds=[1.0] * 5)
                for row, bv, ov in zip(a + b, base + base, [None] * 5 + other):
                    value = bv if ov is None else ov
                    row["fastest_ns"] = row["slowest_ns"] = value
                c = paired.compare_builds(one_sweep(a, b), "a", threshold=5)
                self.assertEqual({f.outcome for f in c.figures}, {word})
                apart = compare.compare([fixture_sweep("a", run_rows("d", 1, base, base)),
                                         fixture_sweep("b", run_rows("d", 1, other, other))],
                                        threshold=5)
                self.assertEqual({f.outcome for f in apart.figures}, {word})

    def test_a_threshold_of_100_has_no_lower_edge(self):
        # Nothing is 100 % faster: half the time is only ever the same; 2.5 times slower.
        for factor, word in ((0.5, outcomes.SAME), (2.5, outcomes.SLOWER)):
            with self.subTest(factor=factor):
                c = paired.compare_builds(one_sweep(rows("a"), rows("b", factor=factor)), "a",
                                          threshold=100)
                self.assertEqual({f.outcome for f in c.figures}, {word})

    def test_one_pair_nan_and_a_failed_build_cannot_pass(self):
        one = self.outcome(rows("b", rounds=[1.0]), base=rows("a", rounds=[1.0]))
        self.assertEqual((one.outcome, one.outcome_words),
                         (outcomes.CANNOT_TELL, "cannot tell: fewer than two good pairs"))
        # Four of five runs of the other failed: one pair, the failures counted.
        c = paired.compare_builds(one_sweep(rows("a", rounds=WEATHER[:5]),
                                            rows("b", rounds=WEATHER[:5], failed={0, 1, 2, 3})),
                                  "a", threshold=5)
        f = c.figures[0]
        self.assertEqual((f.outcome, f.failed_runs, f.dropped), (outcomes.CANNOT_TELL, 4, 4))
        record = json.loads(json.dumps(c.as_json(), allow_nan=False))["figures"][0]
        self.assertEqual((record["outcome"], record["ci_low"]), ("cannot-tell", None))
        self.assertIn("4 failed where the base ran", record["quality"])


class MediansAgainst(unittest.TestCase):
    def test_a_row_whose_medians_point_the_other_way_says_why(self):
        # Five rounds 2 % faster, one round 3 times slower: the medians say faster, the
        # geometric mean of the rounds' ratios says slower.
        base = rows("a")
        other = rows("b", factor=0.98)
        other[3]["fastest_ns"] = other[3]["slowest_ns"] = base[3]["fastest_ns"] * 3
        c = paired.compare_builds(one_sweep(base, other), "a")
        f = c.figures[0]
        self.assertGreater(f.ratio, 1)
        self.assertLess(f.other_median, f.base_median)
        text = compare.render_text(c)
        self.assertIn("gm ratio", text)
        self.assertIn("(the medians point the other way: the ratio is the geometric mean of "
                      "the per-round ratios, which run from 0.980 to 3.000", text)
        alike = compare.render_text(paired.compare_builds(one_sweep(rows("a"), rows("b", factor=2)),
                                                          "a"))
        self.assertNotIn("the other way", alike)


class Why(unittest.TestCase):
    def test_counted_figures_are_compared_beside_the_verdict(self):
        base, other = rows("a"), rows("b", factor=1.24)
        for i, (b, o) in enumerate(zip(base, other)):
            b.update(futex_waits_per_acquisition=0.5 * (1 + 0.01 * i),
                     futex_wakes_per_acquisition=0.4, sleeps_per_acquisition=0.0)
            o.update(futex_waits_per_acquisition=2.5 * (1 + 0.01 * i),
                     futex_wakes_per_acquisition=0.8 + 0.01 * i, sleeps_per_acquisition=0.1)
        c = paired.compare_builds(one_sweep(base, other), "a", threshold=5)
        found = {e.what: e for e in c.explanations}
        # Sleeps of 0 in the base have no ratio: left out, not shown as infinite.
        self.assertEqual(sorted(found), ["fairness_ratio", "futex_waits_per_acquisition",
                                         "futex_wakes_per_acquisition"])
        self.assertAlmostEqual(found["futex_waits_per_acquisition"].ratio, 5.0, delta=1e-9)
        self.assertAlmostEqual(found["fairness_ratio"].ratio, 1.0, delta=1e-9)
        text = compare.render_text(c)
        self.assertIn("why      futex waits/acq 5.00 times the base's [5.00, 5.00]", text)
        record = json.loads(json.dumps(c.as_json(), allow_nan=False))["explanations"][0]
        self.assertEqual((record["sweep"], record["what"], record["pairs"], record["threads"]),
                         ("b", "futex_waits_per_acquisition", 6, 1))
        # They explain; the gate and the tally count only the timed figures.
        self.assertEqual(len(c.figures), 2)


class RunEnds(TempDirTest):
    """run of several builds ends on their comparison, and its page holds it."""

    def test_run_of_two_builds_ends_on_the_paired_table(self):
        a = stand_in(self.tmp, "a", 'echo "2.00 3.00"')
        b = stand_in(self.tmp, "b", 'echo "2.40 3.60"')
        cases = [([], "new against base:", "base"),
                 (["--base", "new"], "base against new:", "new")]
        for extra, heading, base in cases:
            with self.subTest(extra=extra):
                out = os.path.join(self.tmp, "s" + base)
                done = contend_sweep("run", "--bin", "base=" + a, "--bin", "new=" + b,
                                     "--threads", "1", "--hold", "100", "--wait", "100",
                                     "--iters", "10", "--repeat", "3", "--no-plot",
                                     "--out", out, *extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(heading, done.stdout)
                # (A busy machine may add its share in brackets: stand-ins take their
                # time to start there too.)
                self.assertRegex(done.stdout, r"fastest +2\.00 +2\.40 +1\.200x .* slower"
                                 if base == "base" else
                                 r"fastest +2\.40 +2\.00 +0\.833x .* faster")
                # The command as the user invoked the tool, to paste.
                self.assertIn("gate it in CI with: %s compare %s --base %s --threshold PCT"
                              % (shlex.quote(TOOL), shlex.quote(out), base), done.stdout)
                self.assertNotIn("unfinished", done.stdout)
        out = os.path.join(self.tmp, "page")
        done = contend_sweep("run", "--bin", "base=" + a, "--bin", "new=" + b, "--threads",
                             "1", "--hold", "100", "--wait", "100", "--iters", "10",
                             "--repeat", "3", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<h3>new against base</h3>", text)
        self.assertIn('class="verdict-chart"', text)
        done = contend_sweep("run", "--bin", "base=" + a, "--bin", "new=" + b, "--threads",
                             "1", "--iters", "10", "--out", os.path.join(self.tmp, "bad"),
                             "--base", "other")
        self.assertEqual(done.returncode, exits.USAGE, done.stderr)
        self.assertIn("--base other: not a build or setting of this sweep", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "bad")))


class UntilDecided(TempDirTest):
    """run --until-decided: rounds fixed once from a pilot, for the points it could not
    decide, every build there, up to the cap; each of the two looks at alpha / 2."""

    def plan(self, repeat=6, cap=20):
        return {"kinds": ["a", "b"], "binaries": {"a": "/bin/true", "b": "/bin/true"},
                "build_kinds": {}, "order": "rounds", "threads": [1, 2], "hold": [100],
                "wait": [100], "repeat": repeat, "max_repeat": cap, "seed": 7,
                "iters": {"100/100": 10}, "tunables": None,
                "decide": {"threshold": 5, "base": "a", "looks": 2}}

    def pilot(self):
        """Six rounds: at one worker 10 % apart round by round, at two the same."""
        wide = [dict(r, threads=1) for r in noisy("b", 1.0, WIDE[:6])]
        tight = [dict(r, threads=2) for r in noisy("b", 1.0, [1.0, 1.001] * 3)]
        return rows("a") + wide + rows("a", threads=2) + tight

    def test_the_pilot_sizes_the_rounds_of_the_points_it_could_not_decide(self):
        plan, pilot = self.plan(), self.pilot()
        wanted = decide.targets(plan, pilot)
        self.assertEqual(list(wanted), [(1, 100, 100)])
        self.assertGreater(wanted[(1, 100, 100)], 6)
        added = decide.next_round(plan, pilot, 6)
        self.assertEqual(sorted((r["build"], r["threads"], r["rep"], r["round"])
                                for r in added), [("a", 1, 6, 6), ("b", 1, 6, 6)])
        # The same every time (a resumed sweep goes on where it stopped), whatever later
        # rounds showed: only the pilot's rounds size them.
        later = pilot + [dict(r, round=6, rep=6, fastest_ns=9.0, slowest_ns=9.0)
                         for r in added]
        self.assertEqual(decide.targets(plan, later), wanted)
        self.assertEqual(decide.next_round(plan, later, 20), [])  # the cap
        self.assertEqual(decide.targets(self.plan(), pilot[:0]), {})

    def test_a_point_whose_ratio_moved_in_the_pilot_gets_no_rounds(self):
        # At one worker the same for six rounds, then 8 % slower for six: run it again,
        # its words say, and rounds added here would carry the move. At two the same.
        weather = [WEATHER[i % len(WEATHER)] for i in range(12)]
        moved = [dict(r, threads=1) for r in noisy(
            "b", 1.0, [1.0, 1.001, 0.999] * 2 + [1.08, 1.081, 1.079] * 2)]
        tight = [dict(r, threads=2) for r in noisy("b", 1.0, [1.0, 1.001] * 6)]
        pilot = rows("a", rounds=weather) + moved + rows("a", rounds=weather, threads=2) + tight
        plan = self.plan(repeat=12)
        alone = {k: v for k, v in plan.items() if k != "decide"}
        c = paired.compare_builds(results.Sweep("", "pilot", [], {"plan": alone, "finished":
                                                                  "pilot"}, pilot),
                                  "a", 0.025, 5)
        self.assertEqual({(p.point.threads, f.drifted) for p in c.points for f in p.figures
                          if f.outcome == outcomes.CANNOT_TELL}, {(1, True)})
        self.assertEqual(decide.targets(plan, pilot), {})
        self.assertEqual(decide.next_round(plan, pilot, 12), [])

    def test_a_meta_json_whose_decision_is_out_of_shape_is_named(self):
        meta = fixture_meta([1])
        meta["plan"].update(kinds=["a", "b"], binaries={"a": "/bin/true", "b": "/bin/true"},
                            max_repeat=10, decide={"threshold": "5", "base": "a", "looks": 2})
        directory = write_sweep_dir(os.path.join(self.tmp, "odd"), rows("a") + rows("b"),
                                    meta)
        done = contend_sweep("compare", directory, "--base", "a", "--threshold", "5")
        self.assertEqual(done.returncode, exits.FAILED, done.stderr)
        self.assertIn("plan.decide.threshold", done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)

    def test_a_sweep_run_until_decided_adds_rounds_and_halves_alpha(self):
        a, b = steady_and_cycling(self.tmp)
        out = os.path.join(self.tmp, "u")
        done = contend_sweep("run", "--bin", "a=" + a, "--bin", "b=" + b, "--threads", "1",
                             "--hold", "100", "--wait", "100", "--iters", "10", "--repeat", "3",
                             "--until-decided", "5", "--max-repeat", "8", "--no-plot",
                             "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "runs.csv")) as f:
            rounds = sorted({int(line.split(",")[-2]) for line in f.readlines()[1:]})
        self.assertEqual(rounds, list(range(8)))
        self.assertIn("gate: undecided: b at t=1 h=100 w=100", done.stdout)
        self.assertIn("adjusted p below 0.025", done.stdout)
        again = contend_sweep("compare", out, "--base", "a", "--threshold", "5", "--no-plot")
        self.assertEqual(again.returncode, exits.UNDECIDED, again.stderr)
        self.assertIn("note: u added rounds until decided (2 looks): each is tested at alpha "
                      "0.05/2", again.stderr)
        for args, words in ((["--until-decided", "5", "--precision", "5"], "give one"),
                            (["--until-decided", "-1"], "a percentage")):
            with self.subTest(args=args):
                done = contend_sweep("run", "--bin", "a=" + a, "--bin", "b=" + b,
                                     "--threads", "1", "--iters", "10", "--out",
                                     os.path.join(self.tmp, "x"), *args)
                self.assertEqual(done.returncode, exits.USAGE, done.stderr)
                self.assertIn(words, done.stderr)
        done = contend_sweep("run", "--bin", "a=" + a, "--threads", "1", "--iters", "10",
                             "--out", os.path.join(self.tmp, "y"), "--until-decided", "5")
        self.assertEqual(done.returncode, exits.USAGE, done.stderr)
        self.assertIn("--until-decided compares builds or settings", done.stderr)


class LostShares(unittest.TestCase):
    def test_the_share_is_taken_over_the_runs_together_and_only_where_ticks_tell(self):
        def runs(count, wall, other, steal=0.0):
            return [{"status": "ok", "wall_s": wall, "worker_cpus": 2, "other_s": other,
                     "steal_s": steal} for _ in range(count)]
        cases = [  # (runs, (other share, steal share))
            (runs(12, 0.04, 0.01), (None, None)),  # under a CPU second together
            (runs(30, 0.04, 0.01), (0.125, 0.0)),  # 2.4 CPU seconds: told
            (runs(4, 1.0, 0.2, 0.1), (0.1, 0.05)),
            (runs(2, 1.0, 0.2) + runs(1, 0.2, 0.4), (0.8 / 4.4, 0.0)),
            # The short runs count too, each at most all of its time (0.1 s on 2 CPUs):
            # leaving them out would keep the runs that others made longer.
            (runs(3, 1.0, 0.2) + runs(5, 0.1, 0.2), (1.6 / 7.0, 0.0)),
            # A rounding below zero cancels one above; a share is never below 0.
            (runs(2, 1.0, 0.02) + runs(2, 1.0, -0.02), (0.0, 0.0)),
            (runs(4, 1.0, -0.01), (0.0, 0.0)),
            # Beyond what ticks round off, a reading below zero counts as that much only.
            (runs(2, 1.0, 0.1) + runs(2, 1.0, -0.5), ((0.2 - 2 * 0.04) / 8.0, 0.0)),
            (runs(3, 1.0, 0.2) + [dict(runs(1, 1.0, 5.0)[0], status="failed")],
             (0.1, 0.0)),
        ]
        for rows_, want in cases:
            with self.subTest(rows=len(rows_), wall=rows_[0]["wall_s"]):
                got = interference.lost_shares(rows_, None)
                for mine, expected in zip(got, want):
                    if expected is None:
                        self.assertIsNone(mine)
                    else:
                        self.assertAlmostEqual(mine, expected, delta=1e-12)


class OneRuleForLostTime(unittest.TestCase):
    """run's table, summary.csv, compare's words, its JSON and the gate say the same of a
    point's lost time: one figure, other processes' and steal's share together."""

    def test_every_output_marks_the_same_points(self):
        from contend_sweep.sweep import summary_table
        from contend_sweep.summary import summarize
        cases = [  # (name, wall_s of b's runs, other_s, steal_s a run, marked)
            ("runs of 0.3 s, busy", 0.3, [0.0, 0.0, 0.0, 0.06, 0.06, 0.06], 0.0, True),
            ("one run of six lost much", 1.0, [0.0] * 5 + [0.9], 0.0, True),
            ("steal and others, 1.5 % each", 1.0, [0.015] * 6, 0.015, True),
            ("quiet", 1.0, [0.005] * 6, 0.005, False),
        ]
        for name, wall, other, steal, marked in cases:
            with self.subTest(name):
                b = rows("b")
                for r, taken in zip(b, other):
                    r.update(wall_s=wall, worker_cpus=1, other_s=taken, steal_s=steal)
                a = rows("a")
                for r in a:
                    r.update(worker_cpus=1, other_s=0.0, steal_s=0.0)
                summary = summarize(a + b)
                [row] = [s for s in summary if s["build"] == "b"]
                lost = interference.lost_of(row)
                table = [line for line in summary_table(summary).splitlines()
                         if line.startswith("b ")]
                self.assertEqual(table[0].endswith(" !"), marked, table)
                c = paired.compare_builds(one_sweep(a, b), "a", threshold=5)
                for f in c.figures:
                    self.assertAlmostEqual(interference.lost_of(f), lost)
                    self.assertEqual("busy" in compare.quality_words(f) or
                                     "steal" in compare.quality_words(f), marked)
                    [record] = [r for r in c.as_json()["figures"] if r["figure"] == f.figure]
                    self.assertAlmostEqual(record["lost_share"], lost)
                    self.assertAlmostEqual(record["other_share"], row["other_share"])
                # The gate's --busy-limit is another level of the same figure.
                status, lines = gate.judge(c, busy_limit=lost * 100 - 0.01)
                self.assertIn("took %.0f %% of its CPUs' time" % (lost * 100),
                              " ".join(lines))
                status, lines = gate.judge(c, busy_limit=lost * 100 + 0.01)
                self.assertNotIn("of its CPUs' time", " ".join(lines))


class GateWordsEverywhere(TempDirTest):
    """The page made with --threshold words each figure as the gate does; comparisons of
    two sweeps with the same build names write apart; a half-width no measurement could
    have is said as such."""

    def test_the_page_with_a_threshold_says_what_the_gate_says(self):
        meta = fixture_meta([1])
        meta["plan"].update(kinds=["a", "b"], binaries={"a": "/bin/true", "b": "/bin/true"})
        directory = write_sweep_dir(os.path.join(self.tmp, "mine"),
                                    rows("a") + noisy("b", 1.0, WIDE[:6]), meta)
        gated = contend_sweep("compare", directory, "--base", "a", "--threshold", "5",
                              "--no-plot")
        self.assertEqual(gated.returncode, exits.UNDECIDED, gated.stdout + gated.stderr)
        self.assertIn("cannot tell yet", gated.stdout)
        page_path = os.path.join(self.tmp, "page.html")
        for extra, says, never in ((["--threshold", "5"], "cannot tell yet",
                                    "no difference shown"),
                                   ([], "no difference shown", "cannot tell yet")):
            with self.subTest(extra=extra):
                done = contend_sweep("report", directory, "--base", "a", "-o", page_path,
                                     *extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(page_path, encoding="utf-8") as f:
                    page = f.read()
                self.assertIn(says, page)
                self.assertNotIn(never, page)
        # And the gate's own lines, as compare printed them.
        contend_sweep("report", directory, "--base", "a", "-o", page_path, "--threshold", "5")
        with open(page_path, encoding="utf-8") as f:
            page = f.read()
        gate_lines = [line for line in gated.stdout.splitlines() if line.startswith("gate: ")]
        self.assertTrue(gate_lines)
        for line in gate_lines:
            self.assertIn(html.escape(line), page)

    def test_the_readme_reports_with_the_gates_threshold(self):
        with open(os.path.join(os.path.dirname(TOOL), os.pardir, "README.md"),
                  encoding="utf-8") as f:
            text = f.read()
        block = text.split("<!-- commands: is-my-build-faster -->")[1].split("```")[1]
        commands = [c for c in block.replace("\\\n", " ").splitlines() if c.strip()]
        compared = [c.split() for c in commands if " compare " in c]
        reported = [c.split() for c in commands if " report " in c]
        self.assertTrue(compared and reported, commands)
        threshold = compared[0][compared[0].index("--threshold") + 1]
        self.assertIn("--threshold", reported[0])
        self.assertEqual(reported[0][reported[0].index("--threshold") + 1], threshold)

    def test_two_sweeps_of_the_same_build_names_write_apart(self):
        written = []
        for name in ("mine", "yours"):
            meta = fixture_meta([1])
            meta["plan"].update(kinds=["base", "new"],
                                binaries={"base": "/bin/true", "new": "/bin/true"})
            directory = write_sweep_dir(os.path.join(self.tmp, name),
                                        rows("base") + noisy("new", 1.0, JITTER[:6]), meta)
            done = contend_sweep("compare", directory, "--base", "base")
            self.assertEqual(done.returncode, 0, done.stderr)
            written.append(sorted(line.split(" ", 1)[1] for line in done.stderr.splitlines()
                                  if line.startswith("wrote ")))
        if not shutil.which("gnuplot"):
            self.skipTest("gnuplot not installed: no verdict chart is written")
        self.assertEqual(written, [[os.path.join(self.tmp, "compare-%s-base-vs-new" % name,
                                                 "verdict." + ext) for ext in ("png", "svg")]
                                   for name in ("mine", "yours")])

    def test_a_half_width_beyond_a_thousand_percent_is_said_as_such(self):
        # Two rounds: the t interval's quantile is 12.7, and the ratio's interval spans
        # factors of thousands.
        c = paired.compare_builds(one_sweep(rows("a", rounds=[1.0, 2.0]),
                                            noisy("b", 1.0, [1.0, 1.9], rounds=[1.0, 2.0])), "a")
        self.assertTrue(all(f.half_width_percent > 1000 for f in c.figures))
        said = compare.tally_words(c)
        self.assertIn("where no difference is shown, more than \u00b11000 % could hide", said)
        self.assertEqual([f.outcome_words for f in c.figures],
                         ["no difference shown (more than \u00b11000 %)"] * 2)
        self.assertNotRegex(compare.render_text(c), r"\d{5,}\.\d %")
        # Below it, the figure itself.
        for width, words in ((2.6, "\u00b12.6 %"), (1000.0, "\u00b11000.0 %"),
                             (1000.05, "more than \u00b11000 %")):
            self.assertEqual(compare.words.plus_minus(width), words)


class Gate(TempDirTest):
    """compare DIR --base --threshold as CI runs it: a line per point that fails, and a
    status that tells a regression from a point not decided."""

    def directory(self, name, groups, finished=True, threads=(1,)):
        meta = fixture_meta(list(threads), finished=finished)
        builds = sorted({r["build"] for g in groups for r in g})
        meta["plan"].update(kinds=builds, binaries={b: "/bin/true" for b in builds})
        return write_sweep_dir(os.path.join(self.tmp, name),
                               [r for g in groups for r in g], meta)

    def test_each_reason_gets_its_line_and_status(self):
        tight = [1.0, 1.003, 0.998, 1.001, 0.999, 1.002]
        wide = [1.0, 1.1, 0.9, 1.08, 0.93, 1.05]
        busy = noisy("b", 1.0, tight)
        for row in busy + rows("a"):
            row.update(other_s=0.3, wall_s=1.0, worker_cpus=1)
        dup = noisy("b", 1.0, tight)
        for row in dup[:3]:
            row["round"] = 0
        # Slower, but on CPUs others took, or in runs of another length than the base's:
        # what the gate cannot trust it does not fail.
        busy_slower = noisy("b", 1.2, tight)
        for row in busy_slower + rows("a"):
            row.update(other_s=0.3, wall_s=1.0, worker_cpus=1)
        longer = noisy("b", 1.2, tight)
        for row in longer:
            row["iters"] = 20
        # Far slower than the time others took could make it: a regression all the same.
        busy_far_slower = noisy("b", 2.0, tight)
        for row in busy_far_slower:
            row.update(other_s=0.3, wall_s=1.0, worker_cpus=1)
        cases = [  # (name, base and other runs, finished, status, line)
            ("same", [rows("a"), noisy("b", 1.0, tight)], True, exits.OK,
             "gate: passed: 1 point shown not slower than a by more than 5 %"),
            ("slower", [rows("a"), noisy("b", 1.2, tight)], True, exits.FAILED,
             "gate: regression: b at t=1 h=100 w=100: fastest 1.201x [1.198, 1.203] slower"),
            ("wide", [rows("a"), noisy("b", 1.0, wide)], True, exits.UNDECIDED,
             "gate: undecided: b at t=1 h=100 w=100: fastest cannot tell yet (about"),
            ("one pair", [rows("a", rounds=[1.0]), rows("b", rounds=[1.0])], True,
             exits.UNDECIDED, "fastest cannot tell: fewer than two good pairs"),
            ("unfinished", [rows("a"), noisy("b", 1.0, tight)], False, exits.UNDECIDED,
             "gate: undecided: b at t=1 h=100 w=100: the sweep did not finish"),
            ("busy", [rows("a"), busy], True, exits.UNDECIDED,
             "other processes and guests took 30 % of its CPUs' time"),
            ("failed", [rows("a"), rows("b", failed={1})], True, exits.FAILED,
             "gate: regression: b at t=1 h=100 w=100: 1 run failed in rounds the base "
             "ran well"),
            ("duplicate rounds", [rows("a"), dup], True, exits.UNDECIDED,
             "gate: undecided: b at t=1 h=100 w=100: 1 round with several runs of a side"),
            ("busy and slower", [rows("a"), busy_slower], True, exits.UNDECIDED,
             "gate: undecided: b at t=1 h=100 w=100: fastest 1.201x [1.198, 1.203] slower, "
             "not trusted here: the time others took could slow it up to 1.43x"),
            ("busy and far slower", [rows("a"), busy_far_slower], True, exits.FAILED,
             "gate: regression: b at t=1 h=100 w=100: fastest 2.001x"),
            ("other iterations and slower", [rows("a"), longer], True, exits.UNDECIDED,
             "its runs are of other iteration counts than a's, not the same measurement "
             "(make the new sweep like the base's: run --like a)"),
        ]
        for name, groups, finished, status, line in cases:
            with self.subTest(name):
                directory = self.directory(name.replace(" ", "-"), groups, finished)
                before = sorted(os.listdir(directory))
                out = os.path.join(self.tmp, name.replace(" ", "-") + ".json")
                done = contend_sweep("compare", directory, "--base", "a", "--threshold", "5",
                                     "--json", out)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                gate = [g for g in done.stdout.splitlines() if g.startswith("gate: ")]
                self.assertTrue(any(line in g for g in gate), gate)
                self.assertEqual(sorted(os.listdir(directory)), before)
                with open(out) as f:
                    data = json.load(f)
                self.assertEqual(data["gate"]["status"], status)
                self.assertEqual(data["gate"]["lines"], gate)
        # The points not decided pass only when asked, and still say so.
        directory = os.path.join(self.tmp, "wide")
        done = contend_sweep("compare", directory, "--base", "a", "--threshold", "5",
                             "--allow-undecided")
        self.assertEqual(done.returncode, exits.OK, done.stderr)
        self.assertIn("gate: undecided (allowed): b at t=1", done.stdout)
        self.assertIn("gate: passed: 0 points shown not slower than a by more than 5 %; "
                      "1 undecided, allowed", done.stdout)

    def test_the_busy_limit_is_the_most_a_point_may_lose(self):
        # A quarter of the CPUs' time taken, exactly (a double holds 0.25 and 25).
        base, busy = rows("a"), noisy("b", 1.0, [1.0, 1.003, 0.998, 1.001, 0.999, 1.002])
        for row in base + busy:
            row.update(other_s=0.25, wall_s=1.0, worker_cpus=1)
        c = paired.compare_builds(one_sweep(base, busy), "a", threshold=5)
        for limit, status in ((25, exits.OK), (24.9, exits.UNDECIDED)):
            with self.subTest(limit=limit):
                self.assertEqual(verdict_gate.judge(c, busy_limit=limit)[0], status)

    def test_a_regression_outweighs_a_point_not_decided(self):
        wide = [1.0, 1.1, 0.9, 1.08, 0.93, 1.05]
        groups = [rows("a"), noisy("b", 1.0, wide), rows("a", threads=2),
                  [dict(r, threads=2) for r in noisy("b", 1.3, [1.0, 1.001] * 3)]]
        directory = self.directory("mixed", groups, threads=(1, 2))
        done = contend_sweep("compare", directory, "--base", "a", "--threshold", "5")
        self.assertEqual(done.returncode, exits.FAILED, done.stdout + done.stderr)
        gate = [g for g in done.stdout.splitlines() if g.startswith("gate: ")]
        self.assertEqual([g.split(":")[1].strip() for g in gate], ["regression", "undecided"])

    def test_the_axis_labels_never_print_over_each_other(self):
        for low, high in ((0.05, 7.7), (0.5, 3.0), (0.9, 1.12), (0.98, 1.02)):
            with self.subTest(axis=(low, high)):
                at = [math.log(v) for v in verdict_chart.ticks(low, high)]
                self.assertIn(0.0, at)  # 1, where no difference lies
                span = math.log(high) - math.log(low)
                self.assertTrue(all(b - a >= span / 15 for a, b in zip(at, at[1:])), at)

    def test_the_verdict_is_drawn_on_the_page_and_as_a_chart(self):
        groups = [rows("a"), noisy("b", 1.0, WIDE[:6]), rows("a", threads=2),
                  [dict(r, threads=2) for r in noisy("b", 1.3, [1.0, 1.001] * 3)]]
        directory = self.directory("drawn", groups, threads=(1, 2))
        page = os.path.join(self.tmp, "page.html")
        done = contend_sweep("report", directory, "--base", "a", "--threshold", "5",
                             "-o", page)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        chart = text[text.index('<svg xmlns="http://www.w3.org/2000/svg" class="verdict'):]
        chart = chart[:chart.index("</svg>")]
        # A bar and a dot per point and figure, coloured by its outcome.
        self.assertEqual(chart.count('<circle cx="'), 4 + 2)  # and two in the legend
        for outcome, count in ((outcomes.SLOWER, 2), (outcomes.CANNOT_TELL, 2)):
            color = verdict_chart.COLORS[outcome]
            self.assertEqual(chart.count('stroke="%s"' % color), count, outcome)
        self.assertIn('fill="#e8f5e9"', chart)  # the band
        self.assertNotIn("no charts", text)
        self.assertIn('<td class="cannot-tell">cannot tell yet (about', text)
        self.assertIn('<li class="slower">gate: regression: b at t=2 h=100 w=100: fastest',
                      text)
        self.assertIn('<li class="cannot-tell">gate: undecided: b at t=1 h=100 w=100:', text)
        needs.require_tool(shutil.which("gnuplot") is not None, "gnuplot not installed",
                           self.id())
        out = os.path.join(self.tmp, "charts")
        done = contend_sweep("compare", directory, "--base", "a", "--threshold", "5",
                             "--out", out)
        self.assertEqual(done.returncode, exits.FAILED, done.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["verdict.png", "verdict.svg"])

    def test_options_of_the_gate_need_a_threshold(self):
        directory = self.directory("plain", [rows("a"), rows("b")])
        for args in (["--allow-undecided"], ["--busy-limit", "50"],
                     ["--threshold", "5", "--busy-limit", "-1"]):
            with self.subTest(args=args):
                done = contend_sweep("compare", directory, "--base", "a", *args)
                self.assertEqual(done.returncode, exits.USAGE, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
