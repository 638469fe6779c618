#!/usr/bin/env python3
"""The verdict's rules held to their words, on fixtures (no contend executable): the
band's edges (exactly +-T, just inside, just outside), adjusted p just above and below
alpha, halves of a sweep that agree and do not, the spread shared by one worker count,
the rounds suggested against a formula of scipy's quantiles, the gate's rates on grids of
64 points, and run --until-decided extending a sweep from where it is, its rounds read
back from meta.json against the pilot.

Quick and independent of the machine's load: CTest runs it beside other tests.
"""
import io
import json
import math
import os
import random
import subprocess
import unittest

from helpers.sweep_helpers import TempDirTest, stand_in, steady_and_cycling
from helpers.sweep_helpers import sweep as contend_sweep
from contend_sweep import compare, decide, exits, gate, outcomes, paired, results, stats
from contend_sweep import plan as planning
from contend_sweep import sweep as sweeping
from helpers import needs
from helpers.sweep_fixtures import fixture_sweep, run_rows, scipy_python

THRESHOLD = 5
HIGH = math.log1p(THRESHOLD / 100)


def pair_rows(base, fastest, slowest=None, threads=1, hold=100):
    """Rows of builds a and b, a round each pair, the weather of round r shared."""
    made = []
    slowest = slowest or base
    for number, (b, f, s) in enumerate(zip(base, fastest, slowest)):
        weather = 1 + 0.1 * (number % 3)
        for build, fast, slow in (("a", b, b), ("b", f, s)):
            made.append({"build": build, "kind": "default", "tunables": "",
                         "threads": threads, "hold": hold, "wait": 100, "iters": 10,
                         "rep": number, "round": number, "status": "ok",
                         "fastest_ns": round(fast * weather, 9),
                         "slowest_ns": round(max(slow, fast) * weather * 1.5, 9),
                         "wall_s": 1.0, "sleeps_per_acquisition": None})
    return made


def compared(rows, threshold=THRESHOLD, alpha=0.05):
    return paired.compare_builds(results.Sweep("/s", "s", [], {}, rows), "a", alpha, threshold)


def fastest_of(c):
    return next(f for f in c.figures if f.figure == "fastest")


def scipy_run(script, data):
    python = scipy_python()
    if python is None:
        return None
    done = subprocess.run([python, "-c", script], input=json.dumps(data),
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


class BandEdges(unittest.TestCase):
    """The exact words at the band's edges, on figures without spread (decided exactly)."""

    CASES = [  # (other / base as recorded on 4.00, words)
        (4.20, "the same within \u00b15 %"),  # +5 % exactly: not beyond
        (4.19, "the same within \u00b15 %"),  # just inside
        (4.21, "slower"),  # just outside
        (3.80, "the same within \u00b15 %"),  # -5 % exactly: not beyond
        (3.81, "the same within \u00b15 %"),
        (3.79, "faster"),
    ]

    def test_each_edge_in_words_paired_and_apart(self):
        for other, words in self.CASES:
            with self.subTest(other=other):
                c = compared(pair_rows([4.0] * 5, [other] * 5, [other] * 5))
                self.assertEqual({f.outcome_words for f in c.figures}, {words})
                apart = compare.compare(
                    [fixture_sweep("a", run_rows("d", 1, [4.0] * 6, [4.0] * 6)),
                     fixture_sweep("b", run_rows("d", 1, [other] * 6, [other] * 6))],
                    threshold=THRESHOLD)
                self.assertEqual({f.outcome_words for f in apart.figures}, {words})


class BeyondTheEdge(unittest.TestCase):
    """slower only where the test against the band's edge, adjusted over every figure,
    is below alpha; the p worked out by scipy from the fixture's own figures."""

    PATTERN = [0.03, -0.02, 0.01, -0.035, 0.025, -0.01, 0.0, 0.015, -0.015]

    def fixture(self, shift):
        """The fastest figure's log ratios the pattern around HIGH + shift; the slowest
        without any move (p 1), so that Holm's adjustment doubles the fastest's p."""
        base = [2.0 + 0.01 * i for i in range(len(self.PATTERN))]
        fastest = [b * math.exp(HIGH + shift + e) for b, e in zip(base, self.PATTERN)]
        return pair_rows(base, fastest, [b / 1.5 for b in base])

    def test_adjusted_p_just_below_and_just_above_alpha(self):
        script = ("import json, math, sys; from scipy import stats\n"
                  "out = []\n"
                  "for logs, edge in json.load(sys.stdin):\n"
                  "    p = stats.ttest_1samp(logs, edge).pvalue\n"
                  "    out.append(min(1.0, 2 * p))\n"  # Holm over the two figures
                  "print(json.dumps(out))\n")
        n = len(self.PATTERN)
        sd = math.sqrt(sum(e * e for e in self.PATTERN) / (n - 1))  # the pattern's mean is 0
        # Shifts that put the adjusted p at about 0.045 and 0.055: from t quantiles.
        t_at = {0.045: 2.82, 0.055: 2.69}
        cases = []
        for target, t in t_at.items():
            rows = self.fixture(t * sd / math.sqrt(n))
            logs = [math.log(o["fastest_ns"]) - math.log(b["fastest_ns"])
                    for b, o in zip(rows[::2], rows[1::2])]
            cases.append((rows, logs, target))
        expected = scipy_run(script, [[logs, HIGH] for _, logs, _ in cases])
        needs.require_tool(expected is not None, "scipy not installed (python3-scipy)",
                           self.id())
        for (rows, _, target), p in zip(cases, expected):
            with self.subTest(target=target):
                self.assertLess(abs(p - target), 0.004)  # the case is where it is meant
                f = fastest_of(compared(rows))
                self.assertAlmostEqual(f.p_adjusted, p, delta=1e-9)
                self.assertGreater(f.ci_low, 1.0)  # a difference from 1 shown either way
                if p < 0.05:
                    self.assertEqual(f.outcome_words, "slower")
                else:
                    self.assertEqual(f.outcome, outcomes.CANNOT_TELL)
                    self.assertTrue(f.outcome_words.startswith("cannot tell yet (about "))

    def test_a_difference_shown_that_reaches_back_into_the_band_is_no_regression(self):
        # The README's example: 1.069x [1.015, 1.126] at two workers, a difference from 1
        # shown (p adj 0.046 then), its estimate beyond 5 %, its interval well inside.
        spread = [0.05, -0.04, 0.06, -0.05, 0.0]
        base = [2.0] * 5
        other = [b * math.exp(math.log(1.069) + e) for b, e in zip(base, spread)]
        f = fastest_of(compared(pair_rows(base, other)))
        self.assertLess(f.p_value, 0.05)
        self.assertLess(f.ci_low, 1.05)
        self.assertEqual(f.outcome, outcomes.CANNOT_TELL)
        self.assertEqual(gate.judge(compared(pair_rows(base, other)))[0], exits.UNDECIDED)


class BeyondApart(unittest.TestCase):
    """Sweeps apart: slower where the runs lie beyond the band's edge, not beyond 1."""

    def test_runs_beyond_one_but_not_clear_of_the_edge_cannot_tell(self):
        base = [1.0, 1.01, 0.99, 1.005, 0.995, 1.002]
        cases = [(1.055, outcomes.CANNOT_TELL), (1.09, outcomes.SLOWER),
                 (0.91, outcomes.FASTER)]
        for factor, word in cases:
            with self.subTest(factor=factor):
                other = [v * factor for v in base[::-1]]
                c = compare.compare([fixture_sweep("a", run_rows("d", 1, base, base)),
                                     fixture_sweep("b", run_rows("d", 1, other, other))],
                                    threshold=THRESHOLD)
                self.assertEqual({f.outcome for f in c.figures}, {word})
                self.assertLess(c.figures[0].p_value, 0.01)  # beyond 1, every time


class Halves(unittest.TestCase):
    """The first rounds against the last: a move blocks only the word it would change."""

    def test_halves_that_agree_and_that_do_not(self):
        tight = [0.0, 0.001, -0.001, 0.0005, -0.0005, 0.0]
        cases = [  # (threshold, first half's ratio, last half's, words)
            # No spread within each half, 1.000 then 1.005: both inside +-5 %.
            (5, 1.0, 1.005, "the same within \u00b15 %"),
            (5, 0.998, 1.003, "the same within \u00b15 %"),
            # A half beyond the band: the whole would be the same within 10 %.
            (10, 1.0, 1.12, "cannot tell: the ratio moved during the sweep (1.000 in the "
             "first rounds, 1.120 in the last): more rounds of it will not settle that; run "
             "it again"),
            # Slower in both halves alike is slower, whatever the move.
            (5, 1.2, 1.3, "slower"),
            # Slower as a whole, the first half inside the band: not trusted.
            (5, 1.04, 1.3, "cannot tell: the ratio moved during the sweep (1.040 in the "
             "first rounds, 1.300 in the last): more rounds of it will not settle that; run "
             "it again"),
        ]
        for threshold, first, last, words in cases:
            with self.subTest(first=first, last=last):
                jitter = [] if first == 1.0 and last == 1.005 else tight
                ratios = [first * math.exp(jitter[i % 6] if jitter else 0) for i in range(8)] \
                    + [last * math.exp(jitter[i % 6] if jitter else 0) for i in range(8)]
                base = [2.0] * 16
                rows = pair_rows(base, [round(b * r, 2 if not jitter else 9)
                                        for b, r in zip(base, ratios)])
                self.assertEqual(fastest_of(compared(rows, threshold)).outcome_words, words)

    def test_a_move_flagged_by_chance_is_weighed_against_every_figure(self):
        # One figure at +-1 %: 20 rounds at 1.000, 20 at 1.011 (beyond the band), a spread
        # that puts its halves' p near 0.03 and the whole inside the band. Alone it is
        # not trusted; among 40 figures that did not move, a p of 0.03 is what chance
        # gives one of them, and it decides nothing.
        sigma = 0.0145
        logs = [(0.0 if i < 20 else 0.011) + (sigma if i % 2 else -sigma) for i in range(40)]
        moved = stats.drift(logs)
        self.assertTrue(0.01 < moved[0] < 0.05, moved)
        base = [2.0] * 40
        lone = pair_rows(base, [b * math.exp(e) for b, e in zip(base, logs)],
                         [b / 1.5 for b in base])
        f = fastest_of(compared(lone, threshold=1))
        self.assertTrue(f.outcome_words.startswith("cannot tell: the ratio moved"),
                        f.outcome_words)
        steady = [2.0 * math.exp(0.001 * (-1) ** i) for i in range(40)]
        many = lone + [r for t in range(2, 21)
                       for r in pair_rows(base, steady, [b / 1.5 for b in base], threads=t)]
        c = compared(many, threshold=1)
        self.assertEqual(len(c.figures), 40)
        f = next(f for p in c.points for f in p.figures
                 if p.point.threads == 1 and f.figure == "fastest")
        self.assertEqual(f.outcome_words, "the same within \u00b11 %")

    def test_more_rounds_of_a_steady_build_never_undo_a_decision(self):
        # 4.00 against 4.00 +- 0.2 %: the same at every length from 4 rounds on.
        rng = random.Random(3)
        base = [4.0] * 40
        other = [round(4.0 * math.exp(rng.gauss(0, 0.002)), 4) for _ in base]
        for rounds in (4, 5, 6, 10, 20, 40):
            with self.subTest(rounds=rounds):
                c = compared(pair_rows(base[:rounds], other[:rounds]))
                self.assertEqual(gate.judge(c)[0], exits.OK)


class SharedSpread(unittest.TestCase):
    """The figures of one worker count share their spread where it is alike."""

    def test_the_spread_test_is_scipys_levene_about_the_median(self):
        groups = [[[0.01, -0.02, 0.03, 0.0], [0.1, -0.1, 0.05, -0.02, 0.0]],
                  [[0.01, 0.011, 0.009], [0.3, -0.3, 0.2], [0.0, 0.001, 0.002, 0.0]]]
        expected = scipy_run("import json, sys; from scipy import stats\n"
                             "print(json.dumps([stats.levene(*g, center='median').pvalue\n"
                             "                  for g in json.load(sys.stdin)]))\n", groups)
        needs.require_tool(expected is not None, "scipy not installed (python3-scipy)",
                           self.id())
        for g, p in zip(groups, expected):
            self.assertAlmostEqual(stats.equal_spread_p(g), p, delta=1e-9)

    def rows_at(self, spreads):
        """Four holds at one worker count, each its own spread of log ratios."""
        rng = random.Random(11)
        made = []
        for hold, sd in zip((100, 200, 300, 400), spreads):
            base = [2.0] * 8
            made += pair_rows(base, [b * math.exp(rng.gauss(0, sd)) for b in base],
                              hold=hold)
        return made

    def test_alike_spreads_are_pooled_and_said_unlike_ones_kept(self):
        alike = compared(self.rows_at([0.02] * 4))
        fastest = [f for f in alike.figures if f.figure == "fastest"]
        self.assertEqual({f.spread_shared for f in fastest}, {4})
        self.assertTrue(any(w.startswith("note: 8 of 8 figures share the spread")
                            for w in alike.warnings), alike.warnings)
        # The interval of a pooled figure: its own mean, the pooled sd, 4 x 7 degrees.
        logs = [[math.log(o["fastest_ns"] / b["fastest_ns"])
                 for b, o in zip(rows[::2], rows[1::2])]
                for rows in [self.rows_at([0.02] * 4)[i * 16:(i + 1) * 16]
                             for i in range(4)]]
        expected = scipy_run(
            "import json, math, sys; import numpy as np; from scipy import stats\n"
            "logs = json.load(sys.stdin)\n"
            "var = sum(np.var(g, ddof=1) * 7 for g in logs) / 28\n"
            "half = stats.t.ppf(0.975, 28) * math.sqrt(var / 8)\n"
            "print(json.dumps([math.exp(np.mean(logs[0]) - half)]))\n", logs)
        needs.require_tool(expected is not None, "scipy not installed (python3-scipy)",
                           self.id())
        first = next(f for p in alike.points for f in p.figures
                     if f.figure == "fastest" and p.point.hold == 100)
        self.assertAlmostEqual(first.ci_low, expected[0], delta=1e-9)
        unlike = compared(self.rows_at([0.002, 0.002, 0.002, 0.2]))
        self.assertEqual({f.spread_shared for f in unlike.figures if f.figure == "fastest"},
                         {1})


class Adjustments(unittest.TestCase):
    def test_holm_steps_down_and_keeps_its_order(self):
        cases = [  # (p-values, Holm-adjusted by hand: sorted times m, m - 1, ... kept rising)
            ([0.01, 0.04, 0.03, 0.005], [0.03, 0.06, 0.06, 0.02]),
            ([0.5, math.nan, 0.01], [0.5, math.nan, 0.02]),
            ([0.3, 0.2], [0.4, 0.4]),
            ([0.9, 0.8, 0.7], [1.0, 1.0, 1.0]),
        ]
        for given, wanted in cases:
            with self.subTest(given=given):
                got = stats.holm(given)
                for g, w in zip(got, wanted):
                    if math.isnan(w):
                        self.assertTrue(math.isnan(g))
                    else:
                        self.assertAlmostEqual(g, w, delta=1e-12)


class RoundsSuggested(unittest.TestCase):
    """The rounds that would decide, against the formula in scipy's quantiles."""

    SCRIPT = ("import json, math, sys; from scipy import stats\n"
              "out = []\n"
              "for sd, d, a, power in json.load(sys.stdin):\n"
              "    n = 2\n"
              "    while (stats.t.ppf(1 - a, n - 1) + stats.norm.ppf(power)) * sd / "
              "math.sqrt(n) >= d: n += 1\n"
              "    out.append(n)\n"
              "print(json.dumps(out))\n")

    def test_rounds_at_the_spread_seen_for_the_whole_grid(self):
        # (sd, the estimate's log, figures compared, figures not yet told)
        cases = [(0.05, 0.0, 2, 1), (0.05, 0.02, 2, 2), (0.03, 0.0, 128, 128),
                 (0.02, 0.08, 128, 3), (0.04, -0.07, 16, 16)]
        wanted = []
        for sd, mean, figures, untold in cases:
            power = 1 - 0.2 / untold
            if abs(mean) < HIGH:
                wanted.append([sd, HIGH - abs(mean) if mean >= 0 else mean - math.log(0.95),
                               0.05, power])
            else:
                edge = HIGH if mean > 0 else math.log(0.95)
                wanted.append([sd, abs(mean - edge), 0.05 / (2 * figures), power])
        expected = scipy_run(self.SCRIPT, wanted)
        needs.require_tool(expected is not None, "scipy not installed (python3-scipy)",
                           self.id())
        low, high = outcomes.band_logs(THRESHOLD)
        for (sd, mean, figures, untold), n in zip(cases, expected):
            with self.subTest(sd=sd, mean=mean, figures=figures):
                self.assertEqual(outcomes.paired_rounds(mean, sd, low, high, 0.05, figures,
                                                        untold), n)

    def test_runs_a_side_for_sweeps_apart(self):
        # n (reach / room)^2 scaled by normal quantiles: inside the band, the (1 - 2 alpha)
        # interval's reach over the room to the nearer edge; beyond it, the 95 %
        # interval's reach over the distance beyond the edge, at Holm's strictest step.
        base = [1.0, 1.08, 0.93, 1.05, 0.96, 1.02]
        cases = [[v * 1.01 for v in base[::-1]], [v * 1.09 for v in base[1:] + base[:1]]]
        wanted = []
        for other in cases:
            b_low, b_high = stats.ratio_interval(base, other, 0.9)
            low, high = stats.ratio_interval(base, other)
            ratio = sorted(other)[2:4]
            ratio = (ratio[0] + ratio[1]) / 2 / ((sorted(base)[2] + sorted(base)[3]) / 2)
            wanted.append([ratio, b_low, b_high, low, high])
        expected = scipy_run(
            "import json, math, sys; from scipy.stats import norm\n"
            "out = []\n"
            "for ratio, b_low, b_high, low, high in json.load(sys.stdin):\n"
            "    m = 2; margin = norm.ppf(1 - 0.2 / m)\n"
            "    if 0.95 < ratio < 1.05:\n"
            "        reach = max(b_high - ratio, ratio - b_low)\n"
            "        room = min(1.05 - ratio, ratio - 0.95)\n"
            "        scale = (norm.ppf(0.95) + margin) / norm.ppf(0.95)\n"
            "    else:\n"
            "        reach = max(high - ratio, ratio - low); room = ratio - 1.05\n"
            "        scale = (norm.ppf(1 - 0.05 / (2 * m)) + margin) / norm.ppf(0.975)\n"
            "    out.append(max(math.ceil(6 * (scale * reach / room) ** 2), 7))\n"
            "print(json.dumps(out))\n", wanted)
        needs.require_tool(expected is not None, "scipy not installed (python3-scipy)",
                           self.id())
        for other, runs in zip(cases, expected):
            with self.subTest(other=other[0]):
                c = compare.compare([fixture_sweep("a", run_rows("d", 1, base, base)),
                                     fixture_sweep("b", run_rows("d", 1, other, other))],
                                    threshold=THRESHOLD)
                self.assertEqual({f.outcome for f in c.figures}, {outcomes.CANNOT_TELL})
                self.assertEqual(c.figures[0].rounds_suggested, runs)

    def test_the_words_give_the_rounds_still_to_run(self):
        spread = [0.1, -0.1, 0.08, -0.09, 0.02, -0.01]
        base = [2.0] * 6
        c = compared(pair_rows(base, [b * math.exp(e) for b, e in zip(base, spread)]))
        f = fastest_of(c)
        self.assertEqual(f.outcome_words, "cannot tell yet (about %d more rounds)"
                         % (f.rounds_suggested - 6))


def synthetic(points_per_worker, rounds, truth, seed, workers=8):
    """A paired sweep of known truth: 3 % lognormal noise a run, a 5 % weather a round."""
    rng = random.Random(seed)
    made = []
    for number in range(rounds):
        weather = math.exp(rng.gauss(0, 0.05))
        for t in range(1, workers + 1):
            for h in range(points_per_worker):
                level = 2.0 + t + h
                for build in ("a", "b"):
                    factor = truth(number, rounds) if build == "b" else 1.0
                    made.append({
                        "build": build, "kind": "default", "tunables": "", "threads": t,
                        "hold": 100 * (h + 1), "wait": 100, "iters": 10, "rep": number,
                        "round": number, "status": "ok",
                        "fastest_ns": level * weather * factor * math.exp(rng.gauss(0, .03)),
                        "slowest_ns": 1.5 * level * weather * factor
                        * math.exp(rng.gauss(0, .03)),
                        "wall_s": 1.0, "sleeps_per_acquisition": None})
    return made


class GridOf64(unittest.TestCase):
    """The gate's rates on 64 points (8 worker counts x 8 holds), 10 seeds a truth."""

    def statuses(self, rounds, truth):
        return [gate.judge(compared(synthetic(8, rounds, truth, seed)))[0]
                for seed in range(10)]

    def test_identical_pass_inside_fails_not_beyond_fails_drift_never_passes(self):
        twenty = self.statuses(20, lambda r, n: 1.0)
        forty = self.statuses(40, lambda r, n: 1.0)
        self.assertGreaterEqual(twenty.count(exits.OK), 8, twenty)
        self.assertGreaterEqual(forty.count(exits.OK), twenty.count(exits.OK), forty)
        inside = self.statuses(10, lambda r, n: 1.02)
        self.assertLessEqual(inside.count(exits.FAILED), 1, inside)
        self.assertEqual(self.statuses(10, lambda r, n: 1.10), [exits.FAILED] * 10)
        drift = self.statuses(20, lambda r, n: 1.0 if r < n // 2 else 1.08)
        self.assertNotIn(exits.OK, drift)


class Progress(unittest.TestCase):
    """The rounds a pilot fixes are announced and counted before the first of them."""

    def plan(self):
        return {"kinds": ["a", "b"], "binaries": {"a": "/bin/true", "b": "/bin/true"},
                "build_kinds": {}, "order": "rounds", "threads": [1, 2], "hold": [100],
                "wait": [100], "repeat": 4, "max_repeat": 12, "seed": 7,
                "iters": {"100/100": 10}, "tunables": None,
                "decide": {"threshold": 5, "base": "a", "looks": 2}}

    def test_the_runs_announced_are_the_runs_made_and_the_total_holds(self):
        plan = self.plan()
        # At one worker 10 % apart round by round (cannot tell), at two the same.
        wide = [0.1, -0.1, 0.08, -0.09, 0.05, -0.06, 0.1, -0.1, 0.0, 0.02, -0.03, 0.07]

        def run_one(run):
            e = wide[run["round"] % 12] if run["build"] == "b" and run["threads"] == 1 \
                else 0.0
            value = 2.0 * math.exp(e) * (1.001 if run["build"] == "b" else 1.0)
            return {"run_id": run["id"], "build": run["build"], "kind": "default",
                    "tunables": "", "threads": run["threads"], "hold": 100, "wait": 100,
                    "iters": 10, "rep": run["rep"], "round": run["round"], "status": "ok",
                    "fastest_ns": value, "slowest_ns": value, "wall_s": 1.0,
                    "sleeps_per_acquisition": None}

        todo = sweeping.grid.plan_runs(plan)
        out = io.StringIO()
        progress = sweeping.Progress(len(todo), 0, tty=False, out=out)
        kept = []
        sweeping.run_rounds(plan, todo, {r["id"] for r in todo}, [], progress, run_one,
                            lambda: kept.append(json.loads(json.dumps(plan["decide"]))))
        made = progress.done
        note = [line for line in out.getvalue().splitlines() if "until decided" in line]
        self.assertEqual(note, ["%d runs to go until decided, at 1 cell whose comparison "
                                "against a cannot tell yet at +-5 %%; the first 4 rounds set "
                                "how many, up to 12 runs a point" % (made - len(todo))])
        self.assertEqual(progress.total, made)
        targets = kept[0]["targets"]
        self.assertEqual(targets, [[1, 100, 100, 12]])
        self.assertEqual(made - len(todo), 2 * (12 - 4))

    def test_the_pilot_is_judged_at_half_of_alpha(self):
        # Spread enough that one worker cannot tell after 6 rounds, little enough that the
        # rounds suggested stay under the cap, where alpha / 2 and alpha / 4 part.
        plan = dict(self.plan(), repeat=6, max_repeat=1000)
        plan["decide"] = dict(plan["decide"], pilot=6)
        wobble = [0.06, -0.04, 0.05, -0.06, 0.02, -0.03]
        rows = []
        for number, e in enumerate(wobble):
            for build in ("a", "b"):
                value = 2.0 * (math.exp(e) if build == "b" else 1.0)
                rows.append({"run_id": "%s%d" % (build, number), "build": build,
                             "kind": "default", "tunables": "", "threads": 1, "hold": 100,
                             "wait": 100, "iters": 10, "rep": number, "round": number,
                             "status": "ok", "fastest_ns": value, "slowest_ns": value,
                             "wall_s": 1.0, "sleeps_per_acquisition": None})
        # The pilot as a sweep of its own, one look: alpha is what it is given.
        alone = {k: v for k, v in plan.items() if k != "decide"}
        pilot = results.Sweep("", "pilot", [], {"plan": alone, "finished": "pilot"}, rows)

        def suggested(alpha):
            c = paired.compare_builds(pilot, "a", alpha, 5)
            return max(f.rounds_suggested for f in c.figures
                       if f.outcome == outcomes.CANNOT_TELL)

        at_half, at_quarter = suggested(0.025), suggested(0.0125)
        self.assertLess(at_half, at_quarter)  # the case tells the two levels apart
        self.assertLess(at_quarter, plan["max_repeat"])
        self.assertEqual(decide.targets(plan, rows), {(1, 100, 100): at_half})

    def test_the_eta_never_says_no_time_with_runs_left(self):
        now = [0.0]
        progress = sweeping.Progress(30, 0, tty=False, out=io.StringIO(),
                                     clock=lambda: now[0])
        for _ in range(10):
            now[0] += 0.02
            progress.finished_run()
        self.assertEqual(progress.eta(), "0:01")


class ExtendUntilDecided(TempDirTest):
    """A sweep that cannot tell yet, extended from where it is as the README says."""

    def builds(self):
        a, b = steady_and_cycling(self.tmp)
        return ["--bin", "a=" + a, "--bin", "b=" + b, "--threads", "1,2", "--hold", "100",
                "--wait", "100", "--iters", "10", "--repeat", "4", "--no-plot"]

    def test_resume_until_decided_takes_the_rounds_so_far_as_the_pilot(self):
        mine = os.path.join(self.tmp, "mine")
        args = self.builds()
        done = contend_sweep("run", *args, "--out", mine)
        self.assertEqual(done.returncode, 0, done.stderr)
        gated = contend_sweep("compare", mine, "--base", "a", "--threshold", "5", "--no-plot")
        self.assertEqual(gated.returncode, exits.UNDECIDED, gated.stdout)
        pilot = results.load_sweep(mine)
        # The README's remedy, as it reads: up to the default --max-repeat.
        done = contend_sweep("run", "--resume", mine, "--until-decided", "5")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(mine, "meta.json")) as f:
            kept = json.load(f)["plan"]["decide"]
        self.assertEqual((kept["threshold"], kept["base"], kept["looks"], kept["pilot"]),
                         (5, "a", 2, 4))
        # The pilot's own comparison at alpha / 2 sizes each cell it cannot tell.
        at_half = paired.compare_builds(pilot, "a", 0.025, 5)
        cap = planning.DEFAULT_MAX_REPEAT
        wanted = {}
        for p in at_half.points:
            for f in p.figures:
                if f.outcome == outcomes.CANNOT_TELL:
                    cell = (p.point.threads, p.point.hold, p.point.wait)
                    wanted[cell] = max(wanted.get(cell, 0),
                                       min(f.rounds_suggested or cap, cap))
        self.assertEqual({tuple(t[:3]): t[3] for t in kept["targets"]}, wanted)
        extended = results.load_sweep(mine)
        for cell, rounds in wanted.items():
            got = {r["round"] for r in extended.runs if (r["threads"], r["hold"], r["wait"])
                   == cell}
            self.assertEqual(got, set(range(rounds)))
        added = len(extended.runs) - len(pilot.runs)
        self.assertIn("%d runs to go until decided" % added, done.stderr)
        self.assertIn("adjusted p below 0.025", done.stdout)
        # Looked at twice: a third look is refused, as is --max-repeat alone.
        for more in (["--until-decided", "5", "--max-repeat", "40"], ["--max-repeat", "40"]):
            with self.subTest(more=more):
                again = contend_sweep("run", "--resume", mine, *more)
                self.assertEqual(again.returncode, exits.USAGE, again.stderr)
                self.assertEqual(len(again.stderr.splitlines()), 1, again.stderr)

    def test_sweeps_that_cannot_be_extended_say_why(self):
        args = self.builds()
        precise = os.path.join(self.tmp, "precise")
        self.assertEqual(contend_sweep("run", *args, "--precision", "50", "--max-repeat", "6",
                                       "--out", precise).returncode, 0)
        old = os.path.join(self.tmp, "old")
        self.assertEqual(contend_sweep("run", *args, "--out", old).returncode, 0)
        with open(os.path.join(old, "meta.json")) as f:
            meta = json.load(f)
        del meta["plan"]["order"]  # as recorded before runs were made in rounds
        with open(os.path.join(old, "meta.json"), "w") as f:
            json.dump(meta, f)
        for directory, words in ((precise, "added rounds for --precision"),
                                 (old, "recorded before runs were made in rounds")):
            with self.subTest(words=words):
                done = contend_sweep("run", "--resume", directory, "--until-decided", "5")
                self.assertEqual(done.returncode, exits.USAGE, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)

    def test_a_stop_counts_the_runs_announced(self):
        count = os.path.join(self.tmp, "count")
        a = stand_in(self.tmp, "a", 'echo "2.00 3.00"')
        # The 13th run of b, in the rounds the pilot asked for, stops the sweep.
        b = stand_in(self.tmp, "b", 'n=$(cat %s 2>/dev/null || echo 0); echo $((n + 1)) > %s\n'
                     '[ "$n" = 12 ] && kill -INT $PPID\n'
                     'case $((n %% 5)) in 0) echo "1.80 2.70";; 1) echo "2.20 3.30";; '
                     '2) echo "2.00 3.00";; 3) echo "1.90 2.85";; *) echo "2.10 3.15";; esac'
                     % (count, count))
        done = contend_sweep("run", "--bin", "a=" + a, "--bin", "b=" + b, "--threads", "1,2",
                             "--hold", "100", "--wait", "100", "--iters", "10", "--repeat",
                             "4", "--until-decided", "5", "--max-repeat", "9", "--no-plot",
                             "--out", os.path.join(self.tmp, "cut"))
        self.assertEqual(done.returncode, 130, done.stderr)
        announced = int(done.stderr.split(" runs to go until decided")[0].split()[-1])
        self.assertIn(" of %d runs recorded" % (16 + announced), done.stderr)

    def test_the_same_command_with_until_decided_extends_the_sweep_in_out(self):
        mine = os.path.join(self.tmp, "mine")
        args = self.builds()
        self.assertEqual(contend_sweep("run", *args, "--out", mine).returncode, 0)
        done = contend_sweep("run", *args, "--out", mine, "--until-decided", "5",
                             "--max-repeat", "6")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("continuing the sweep in " + mine, done.stderr)
        rounds = {r["round"] for r in results.load_sweep(mine).runs}
        self.assertEqual(rounds, set(range(6)))


if __name__ == "__main__":
    unittest.main()
