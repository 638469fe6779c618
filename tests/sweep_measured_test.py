#!/usr/bin/env python3
"""What contend-sweep reads off real measurements: compare's gate on real sweeps of two
lock kinds, the futex calls each lock kind makes, and the CPU time another process takes
from a run.

Their verdicts rest on two workers contending for real: CTest runs them alone, so that no
other test loads the CPUs meanwhile, and their runs go ahead of whatever else the machine
runs (the FIFO real-time class). Environment: CONTEND_BIN, the contend executable (its
lock-kind builds beside it).
"""
import json
import os
import shutil
import tempfile
import unittest

from helpers.sweep_helpers import (BIN, NOT_AHEAD, TempDirTest, ahead_of_ordinary_processes,
                                   read_csv, static_contend, sweep)
from contend_sweep import exits, results
from contend_sweep.interference import WARNING
from helpers import busy_load
from helpers import needs
from helpers.cpus import bindable_prefix, can_bind


def skip_unless_two_workers_contend(test):
    """Two workers contend for the lock only when each has a CPU of its own: workers 0 and
    1 must be bindable (a cpuset of one CPU, or one without CPU 0, makes them share)."""
    if bindable_prefix(2) < 2:
        needs.skip("workers 0 and 1 cannot both be bound to a CPU here, so they cannot "
                   "contend", test.id())


def skip_unless_exact_futex_counts(test):
    """Counts that can be held to what a lock kind must make: perf can count, and no
    sanitizer runtime adds futex calls of its own."""
    from contend_sweep import counters
    perf, why = counters.probe()
    needs.require_tool(shutil.which("perf"), "perf not installed (linux-perf)", test.id())
    if perf is None:
        needs.skip("perf cannot count the futex tracepoint here: " + why, test.id())
    if not static_contend():
        needs.skip("a sanitizer runtime makes futex calls of its own", test.id())


GATE_RUNS = 10


class Gate(unittest.TestCase):
    """compare as a CI job calls it, on real sweeps of two lock kinds."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.d, cls.p = os.path.join(cls.tmp, "default"), os.path.join(cls.tmp, "pi")
        # Runs long enough (tens of ms) that start-up and scheduling noise stay small
        # beside what the lock kind changes. On a busy machine a pinned worker shares its
        # CPU, and a contended PI run now and then looks uncontended (seen: 1.9 ns beside
        # 12 to 92): the runs go ahead of other processes where they may, and ten runs a
        # side keep the verdict to the runs that contended.
        cls.first = ahead_of_ordinary_processes()
        grid_args = ["--threads", "1,2", "--hold", "100", "--wait", "100", "--iters", "200000",
                     "--repeat", str(GATE_RUNS), "--no-plot"]
        cls.runs = [sweep("run", "--bin", BIN, *grid_args, "--out", cls.d,
                          preexec_fn=cls.first),
                    sweep("run", "--bin", os.path.join(os.path.dirname(BIN), "contend-pi"),
                          *grid_args, "--out", cls.p, preexec_fn=cls.first)]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_pi_is_flagged_wherever_workers_contend_and_fails_the_gate(self):
        for r in self.runs:
            self.assertEqual(r.returncode, 0, r.stderr)
        if not static_contend():
            needs.skip("a sanitizer's own cost on every lock call hides much of the "
                       "difference between the kinds", self.id())
        skip_unless_two_workers_contend(self)
        if self.first is None:
            needs.skip(NOT_AHEAD, self.id())
        out = os.path.join(self.tmp, "cmp.json")
        done = sweep("compare", self.d, self.p, "--threshold", "5", "--json", out, "--no-plot")
        # Where other processes took enough of the CPUs that their time could account for
        # the slowdown, the gate does not blame the change: it says so and is undecided.
        # That is its decision on a busy machine, not a miss; elsewhere it fails the build.
        blamed = done.returncode == exits.FAILED
        if not blamed:
            self.assertEqual(done.returncode, exits.UNDECIDED, done.stdout + done.stderr)
            self.assertIn("not trusted here: the time others took", done.stdout)
        self.assertIn("REGRESSION", done.stdout)
        with open(out) as f:
            records = json.load(f)["figures"]
        contended = [r for r in records if r["threads"] >= 2]
        self.assertEqual(len(contended), 2)
        for r in contended:
            self.assertTrue(r["differs"] and r["regression"], r)
            self.assertGreater(r["ci_low"], 1.0)  # the runs alone speak for it
            self.assertEqual((r["runs_base"], r["runs_other"]), (GATE_RUNS, GATE_RUNS))

    def test_a_sweep_against_itself_passes_the_gate(self):
        done = sweep("compare", self.d, self.d, "--threshold", "5", "--no-plot")
        # Never a regression; passed where the runs' spread (or the machine's other work)
        # lets the gate show the figures inside +-5 %, undecided where it does not.
        self.assertIn(done.returncode, (exits.OK, exits.UNDECIDED), done.stdout + done.stderr)
        self.assertIn("0 slower, 0 faster", done.stdout)
        self.assertNotIn("gate: regression", done.stdout)
        self.assertIn("gate: passed" if done.returncode == exits.OK else "gate: undecided",
                      done.stdout)
        self.assertEqual(done.stderr, "")
        for bad in (["--alpha", "0"], ["--alpha", "1.5"], ["--threshold", "-1"]):
            self.assertEqual(sweep("compare", self.d, self.d, *bad, "--no-plot").returncode,
                             exits.USAGE, bad)


class FutexCounts(TempDirTest):
    """Per-run futex calls: what each lock kind must make."""

    def contended_calls(self, kind, run, first):
        """(waits, wakes) per acquisition of a two-worker run of `kind` (its runs started
        with `first`). Should steal keep the two workers apart through a whole run (seen,
        before the runs went ahead of other processes: 0 waits), the kind is run again, up
        to five times, until both show."""
        calls = run["futex_waits_per_acquisition"], run["futex_wakes_per_acquisition"]
        for attempt in range(5):
            if min(calls) > 1e-3:
                break
            out = os.path.join(self.tmp, "%s-again-%d" % (kind, attempt))
            done = sweep("run", "--bin", BIN, "--kinds", kind, "--threads", "2", "--hold",
                         "100", "--wait", "100", "--iters", "100000", "--repeat", "1",
                         "--futex", "--out", out, "--no-plot", preexec_fn=first)
            self.assertEqual(done.returncode, 0, done.stderr)
            [again] = [r for r in results.read_runs(os.path.join(out, "runs.csv"))
                       if r["kind"] == kind]
            calls = again["futex_waits_per_acquisition"], again["futex_wakes_per_acquisition"]
        return calls

    def test_futex_calls_fit_each_lock_kind(self):
        skip_unless_exact_futex_counts(self)
        skip_unless_two_workers_contend(self)
        first = ahead_of_ordinary_processes()
        if first is None:
            needs.skip(NOT_AHEAD, self.id())
        out = os.path.join(self.tmp, "k")
        done = sweep("run", "--bin", BIN, "--kinds", "default,adaptive,pi,spin", "--threads",
                     "1,2", "--hold", "100", "--wait", "100", "--iters", "100000", "--repeat",
                     "1", "--futex", "--out", out, "--no-plot", preexec_fn=first)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("not counted", done.stderr)
        rows = {(r["kind"], r["threads"]): r for r in results.read_runs(
            os.path.join(out, "runs.csv"))}
        for kind in ("default", "adaptive", "pi"):
            alone, two = rows[(kind, 1)], rows[(kind, 2)]
            # One worker never waits: at most the few calls of start-up and exit.
            for name in ("futex_waits_per_acquisition", "futex_wakes_per_acquisition"):
                self.assertLess(alone[name], 1e-3, kind)
            self.assertIsNotNone(alone["cpu_migrations"])
            self.assertEqual(two["futex_ops"],
                             "lock_pi/unlock_pi" if kind == "pi" else "wait/wake")
            # A contended PI mutex goes through the kernel; no kind makes more than two
            # calls of one operation per acquisition.
            for name in ("futex_waits_per_acquisition", "futex_wakes_per_acquisition"):
                self.assertLess(two[name], 2, kind)
            if kind in ("default", "pi"):
                # Far more than the few calls of start-up, barrier and exit (about 1e-5 per
                # acquisition here): a contended default or PI mutex sleeps and is woken in
                # the kernel, and the operations counted are the ones it makes.
                waits, wakes = self.contended_calls(kind, two, first)
                self.assertGreater(waits, 1e-3, kind)
                self.assertGreater(wakes, 1e-3, kind)
        for threads in (1, 2):
            spin = rows[("spin", threads)]
            self.assertIsNone(spin["futex_waits_per_acquisition"])
            self.assertTrue(spin["futex_ops"].startswith("none"))
        # A line ends in " !" when its runs lost CPU time to steal: the machine's weather,
        # not what is checked here.
        self.assertRegex(done.stdout, r"spin t=2 h=100 w=100 .* none( !)?\n")
        self.assertRegex(done.stdout, r"pi t=2 h=100 w=100 .* \d\.\d{3}/\d\.\d{3}( !)?\n")


class OtherProcesses(TempDirTest):
    """Other processes' time on the CPUs of a run, with another process really there."""

    def start_busy_loop(self):
        if not can_bind(0):
            needs.skip("CPU 0 cannot be bound here: no worker and no busy loop can share it",
                       self.id())
        try:
            loops = busy_load.start(1, cpu=0)
        except busy_load.NotStarted as e:
            needs.skip(str(e), self.id())
        self.addCleanup(busy_load.stop, loops)

    def test_a_busy_loop_on_the_workers_cpu_is_other_processes_time(self):
        # The loop is runnable on CPU 0 through every run, and the scheduler gives it a
        # share of it: that is time other than the run's, whatever else the machine does.
        # How much it takes is the scheduler's business, not asserted.
        self.start_busy_loop()
        out = os.path.join(self.tmp, "busy")
        # Calibrated to 0.2 s a run (with the busy loop there), so that on any machine its
        # 20 runs hold, four times over, the CPU second a share needs.
        done = sweep("run", "--bin", BIN, "--threads", "1", "--hold", "100", "--wait", "100",
                     "--repeat", "20", "--no-plot", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        runs = read_csv(os.path.join(out, "runs.csv"))
        self.assertEqual(len(runs), 20)
        for run in runs:
            self.assertEqual(run["worker_cpus"], "1")
            self.assertGreater(float(run["other_s"]), 0, run)
        [point] = read_csv(os.path.join(out, "summary.csv"))
        share = float(point["other_share"])
        self.assertGreater(share, 0)
        # What the tool says of the share it measured, whatever the share is.
        flagged = share > WARNING
        self.assertEqual("to other processes" in done.stderr, flagged, done.stderr)
        if flagged:
            self.assertRegex(done.stdout, r"default t=1 h=100 w=100 .* !\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
