#!/usr/bin/env python3
"""contend-sweep against the real contend: files, resume, failures, JSON, plots, usage.

Environment: CONTEND_BIN, the contend executable (its lock-kind builds beside it).
"""
import csv
import hashlib
import io
import json
import math
import os
import platform
import pty
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, os.pardir, "tools", "contend-sweep")
BIN = os.environ.get("CONTEND_BIN", os.path.join(HERE, os.pardir, "build", "contend"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tools"))
from contend_sweep import compare, exits, grid, kinds, plan, results, stats  # noqa: E402
import needs  # noqa: E402
from cpus import bindable_prefix  # noqa: E402

TINY = ["--threads", "1,2", "--hold", "0,10", "--wait", "10", "--iters", "2000", "--repeat", "2"]


def sweep(*args, env=None, timeout=300, **kw):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          timeout=timeout, env=env, **kw)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def stand_in(directory, name, body):
    """A fake contend: a shell script that misbehaves in a chosen way."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


class TempDirTest(unittest.TestCase):
    """A fresh scratch directory per test."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)


class SweepFiles(unittest.TestCase):
    """One tiny sweep, read in every way users read it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.out = os.path.join(cls.tmp, "sweep")
        cls.done = sweep("run", "--bin", BIN, *TINY, "--seed", "7", "--out", cls.out,
                         "--no-plot")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_run_succeeds_and_records_every_run(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        rows = read_csv(os.path.join(self.out, "runs.csv"))
        self.assertEqual(len(rows), 8)
        self.assertEqual(list(rows[0]), results.RUN_COLUMNS)
        self.assertEqual(len({r["run_id"] for r in rows}), 8)
        for r in rows:
            self.assertEqual(r["status"], "ok")
            self.assertEqual(r["exit_status"], "0")
            self.assertEqual(r["iters"], "2000")
            self.assertGreater(float(r["fastest_ns"]), 0)
            self.assertLessEqual(float(r["fastest_ns"]), float(r["slowest_ns"]))
            self.assertGreater(float(r["wall_s"]), 0)
            self.assertGreaterEqual(int(r["voluntary_switches"]), 0)
            expected = int(r["voluntary_switches"]) / (int(r["threads"]) * 2000)
            self.assertAlmostEqual(float(r["sleeps_per_acquisition"]), expected, places=5)
        # Announced before the first run; at the end, every point in the grid's order.
        self.assertIn("8 runs to go over 4 grid points", self.done.stderr)
        table = [l.split()[:5] for l in self.done.stdout.splitlines() if l.startswith("default ")]
        self.assertEqual(table, [["default", "t=1", "h=0", "w=10", "2/2"],
                                 ["default", "t=2", "h=0", "w=10", "2/2"],
                                 ["default", "t=1", "h=10", "w=10", "2/2"],
                                 ["default", "t=2", "h=10", "w=10", "2/2"]])

    def test_summary_has_one_row_per_point_with_statistics(self):
        rows = read_csv(os.path.join(self.out, "summary.csv"))
        self.assertEqual(list(rows[0]), results.SUMMARY_COLUMNS)
        self.assertEqual(sorted((r["threads"], r["hold"]) for r in rows),
                         [("1", "0"), ("1", "10"), ("2", "0"), ("2", "10")])
        runs = read_csv(os.path.join(self.out, "runs.csv"))
        for r in rows:
            mine = [float(x["fastest_ns"]) for x in runs
                    if (x["threads"], x["hold"]) == (r["threads"], r["hold"])]
            self.assertAlmostEqual(float(r["fastest_min"]), min(mine))
            self.assertAlmostEqual(float(r["fastest_max"]), max(mine))
            self.assertAlmostEqual(float(r["fastest_median"]), sum(mine) / 2, places=4)
            self.assertGreaterEqual(float(r["fairness_ratio"]), 1.0)
            if r["threads"] == "1":
                self.assertEqual(float(r["slowdown_fastest"]), 1.0)
            base = [b for b in rows if b["threads"] == "1" and b["hold"] == r["hold"]][0]
            self.assertAlmostEqual(float(r["slowdown_slowest"]),
                                   float(r["slowest_median"]) / float(base["slowest_median"]),
                                   places=4)

    def test_results_json_is_a_google_benchmark_report(self):
        with open(os.path.join(self.out, "results.json")) as f:
            report = json.load(f)
        for key in ("date", "host_name", "executable", "num_cpus", "mhz_per_cpu",
                    "cpu_scaling_enabled", "caches", "library_build_type"):
            self.assertIn(key, report["context"])
        names = set()
        for b in report["benchmarks"]:
            for key in ("name", "run_name", "run_type", "repetitions", "threads", "iterations",
                        "real_time", "cpu_time", "time_unit", "family_index",
                        "per_family_instance_index"):
                self.assertIn(key, b)
            self.assertIn(b["run_type"], ("iteration", "aggregate"))
            if b["run_type"] == "aggregate":
                self.assertIn(b["aggregate_name"], ("mean", "median", "stddev", "cv"))
                self.assertTrue(b["name"].endswith("_" + b["aggregate_name"]))
            names.add(b["run_name"])
        self.assertEqual(len(names), 8)  # 4 points x fastest/slowest
        it = [b for b in report["benchmarks"]
              if b["run_name"] == "default/threads:2/hold:10/wait:10/slowest"]
        self.assertEqual(sum(b["run_type"] == "iteration" for b in it), 2)
        self.assertEqual(sum(b["run_type"] == "aggregate" for b in it), 4)

    def test_google_benchmark_compare_tool_reads_it(self):
        compare = "/usr/share/benchmark/compare.py"
        python = "/usr/bin/python3"
        needs.require_tool(os.path.exists(compare) and subprocess.run(
            [python, "-c", "import scipy"], capture_output=True).returncode == 0,
            "Google Benchmark's compare.py (libbenchmark-tools, python3-scipy) not installed",
            self.id())
        report = os.path.join(self.out, "results.json")
        done = subprocess.run([python, compare, "-a", "benchmarks", report, report],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("default/threads:2/hold:10/wait:10/fastest_median", done.stdout)

    def test_meta_records_machine_binary_and_seed(self):
        with open(os.path.join(self.out, "meta.json")) as f:
            meta = json.load(f)
        m = meta["machine"]
        for key in ("cpu_model", "num_cpus", "smt_sibling_groups", "governors", "kernel"):
            self.assertIn(key, m)
        with open(BIN, "rb") as f:
            self.assertEqual(m["binaries"]["default"]["sha256"], hashlib.sha256(f.read()).hexdigest())
        # The C library linked into the binary: the machine's own, since it was built here.
        self.assertTrue(m["binaries"]["default"]["glibc"].startswith(platform.libc_ver()[1]))
        self.assertEqual(meta["plan"]["seed"], 7)
        self.assertIn("--seed", meta["command_lines"][0])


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
        # 12 to 92): ten runs a side keep the verdict to the runs that contended.
        grid_args = ["--threads", "1,2", "--hold", "100", "--wait", "100", "--iters", "200000",
                     "--repeat", str(GATE_RUNS), "--no-plot"]
        cls.runs = [sweep("run", "--bin", BIN, *grid_args, "--out", cls.d),
                    sweep("run", "--bin", os.path.join(os.path.dirname(BIN), "contend-pi"),
                          *grid_args, "--out", cls.p)]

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
        out = os.path.join(self.tmp, "cmp.json")
        done = sweep("compare", self.d, self.p, "--threshold", "5", "--json", out, "--no-plot")
        self.assertEqual(done.returncode, exits.FAILED, done.stdout + done.stderr)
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
        self.assertEqual(done.returncode, exits.OK, done.stdout + done.stderr)
        self.assertIn("0 differ", done.stdout)
        self.assertEqual(done.stderr, "")
        for bad in (["--alpha", "0"], ["--alpha", "1.5"], ["--threshold", "-1"]):
            self.assertEqual(sweep("compare", self.d, self.d, *bad, "--no-plot").returncode,
                             exits.USAGE, bad)


def static_contend():
    """The release build is static; a sanitized one is dynamic, and its runtime takes
    locks (and makes futex calls) of its own."""
    return "no dynamic section" in subprocess.run(["readelf", "-d", BIN], capture_output=True,
                                                  text=True).stdout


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


class Counters(TempDirTest):
    """Per-run futex calls, migrations and steal: what each lock kind must show."""

    def test_futex_calls_fit_each_lock_kind(self):
        skip_unless_exact_futex_counts(self)
        skip_unless_two_workers_contend(self)
        out = os.path.join(self.tmp, "k")
        done = sweep("run", "--bin", BIN, "--kinds", "default,adaptive,pi,spin", "--threads",
                     "1,2", "--hold", "100", "--wait", "100", "--iters", "100000", "--repeat",
                     "1", "--futex", "--out", out, "--no-plot")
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
            if kind == "pi":
                # Far more than the few calls of start-up, barrier and exit (about 1e-5 per
                # acquisition here): contended PI acquisitions go through the kernel.
                self.assertGreater(self.contended_pi_waits(two), 1e-3)
        for threads in (1, 2):
            spin = rows[("spin", threads)]
            self.assertIsNone(spin["futex_waits_per_acquisition"])
            self.assertTrue(spin["futex_ops"].startswith("none"))
        # A line ends in " !" when its runs lost CPU time to steal: the machine's weather,
        # not what is checked here.
        self.assertRegex(done.stdout, r"spin t=2 h=100 w=100 .* none( !)?\n")
        self.assertRegex(done.stdout, r"pi t=2 h=100 w=100 .* \d\.\d{3}/\d\.\d{3}( !)?\n")

    def contended_pi_waits(self, run):
        """PI futex waits per acquisition of a two-worker run; on a busy machine a pinned
        worker shares its CPU, and a run may end without the two ever running at once
        (seen: 0 waits), so such a run is tried again, up to five times."""
        waits = run["futex_waits_per_acquisition"]
        for attempt in range(5):
            if waits > 1e-3:
                break
            out = os.path.join(self.tmp, "pi-again-%d" % attempt)
            done = sweep("run", "--bin", BIN, "--kinds", "pi", "--threads", "2", "--hold",
                         "100", "--wait", "100", "--iters", "100000", "--repeat", "1",
                         "--futex", "--out", out, "--no-plot")
            self.assertEqual(done.returncode, 0, done.stderr)
            [again] = [r for r in results.read_runs(os.path.join(out, "runs.csv"))
                       if r["kind"] == "pi"]
            waits = again["futex_waits_per_acquisition"]
        return waits

    def test_without_perf_the_sweep_goes_on_and_says_why_once(self):
        empty = os.path.join(self.tmp, "bin")
        os.makedirs(empty)
        # A perf without the right to count in the kernel falls back to user space, and
        # names the event so.
        user_only = os.path.join(self.tmp, "user-only")
        os.makedirs(user_only)
        stand_in(user_only, "perf", 'while [ "$1" != "--" ]; do [ "$1" = -o ] && out=$2; '
                 'shift; done; shift; printf "0,,syscalls:sys_enter_futexu,1,100.00,,\\n" '
                 '> "$out"; exec "$@"')
        cases = [("no perf", dict(os.environ, PATH=empty), [], "perf not found"),
                 ("perf in user space only", dict(os.environ, PATH=user_only + ":" +
                                                  os.environ["PATH"]), [], "user space only")]
        nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        with open("/proc/sys/kernel/perf_event_paranoid") as f:
            paranoid = f.read().strip()
        if os.geteuid() == 0 and shutil.which("setpriv") and paranoid != "-1":
            cases.append(("not root", None, nobody, "cannot read"))
        if os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("perf") and \
                not os.stat("/sys/kernel/tracing").st_mode & 0o005:
            # The tracing directory is root's alone: CAP_PERFMON does not open it.
            cases.append(("CAP_PERFMON alone", None, nobody + [
                "--inh-caps=+perfmon", "--ambient-caps=+perfmon"], "cannot read"))
        # Another user must reach the tool and the binary wherever the checkout is: copies
        # in the scratch directory, open to all.
        os.chmod(self.tmp, 0o777)
        copies = os.path.join(self.tmp, "copies")
        shutil.copytree(os.path.join(HERE, os.pardir, "tools", "contend_sweep"),
                        os.path.join(copies, "contend_sweep"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        tool = shutil.copy(TOOL, copies)
        binary = shutil.copy(BIN, copies)
        for root, dirs, files in os.walk(copies):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o755)
        os.chmod(copies, 0o755)
        for name, env, prefix, why in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, name.replace(" ", "-"))
                python = "/usr/bin/python3" if prefix else sys.executable
                done = subprocess.run([*prefix, python, tool, "run", "--bin", binary,
                                       "--threads", "1", "--hold", "10", "--wait", "10",
                                       "--iters", "1000", "--repeat", "2", "--futex",
                                       "--out", out, "--no-plot"], capture_output=True,
                                      text=True,
                                      timeout=120, env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                notes = [l for l in done.stderr.splitlines() if "futex calls not counted" in l]
                self.assertEqual(len(notes), 1, done.stderr)
                self.assertIn(why, notes[0])
                # What works: root, or access to the tracing directory besides the right
                # to count in the kernel.
                for needed in ("root", "/sys/kernel/tracing", "CAP_PERFMON",
                               "perf_event_paranoid=1"):
                    self.assertIn(needed, notes[0])
                for r in results.read_runs(os.path.join(out, "runs.csv")):
                    self.assertEqual(r["status"], "ok")
                    self.assertIsNone(r["futex_waits_per_acquisition"])
                    self.assertEqual(r["futex_ops"], "")
        quiet = sweep("run", "--bin", BIN, "--threads", "1", "--hold", "10", "--wait", "10",
                      "--iters", "1000", "--repeat", "1", "--out",
                      os.path.join(self.tmp, "quiet"), "--no-plot",
                      env=dict(os.environ, PATH=empty))
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertNotIn("futex", quiet.stderr)  # not asked for: nothing to say
        [r] = results.read_runs(os.path.join(self.tmp, "quiet", "runs.csv"))
        self.assertIsNone(r["futex_waits_per_acquisition"])

    def test_steal_share_and_its_mark(self):
        from contend_sweep.sweep import summary_table
        rows = run_rows("default", 2, [1.0, 1.1, 1.2], [2.0, 2.1, 2.2])
        for r, steal in zip(rows, (0.0, 0.1, 0.2)):
            r.update(steal_s=steal, wall_s=1.0, worker_cpus=2)
        [s] = results.summarize(rows)
        self.assertAlmostEqual(s["steal_share"], 0.1 / 2)  # median steal over 2 CPUs
        self.assertTrue(summary_table([s]).rstrip().endswith("!"))
        rows[1]["steal_s"] = rows[2]["steal_s"] = 0.0
        self.assertFalse(summary_table(results.summarize(rows)).rstrip().endswith("!"))

    def test_each_run_records_the_cpus_its_workers_had(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "cpus")
        more = os.cpu_count() + 1
        done = sweep("run", "--bin", fake, "--threads", "1,%d" % more, "--hold", "1",
                     "--wait", "1", "--iters", "10", "--repeat", "1", "--out", out,
                     "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(os.path.join(out, "runs.csv"))
        self.assertEqual(list(rows[0])[-1], "worker_cpus")  # appended: older files still read
        self.assertEqual(sorted((int(r["threads"]), int(r["worker_cpus"])) for r in rows),
                         [(1, 1), (more, os.cpu_count())])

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
                                columns=results.RUN_COLUMNS_V2)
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

    def test_a_sweep_recorded_before_the_counters_still_reads_and_resumes(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "old")
        self.assertEqual(sweep("run", "--bin", fake, "--threads", "1,2", "--hold", "1",
                               "--wait", "1", "--iters", "10", "--repeat", "2", "--out", out,
                               "--no-plot").returncode, 0)
        path = os.path.join(out, "runs.csv")
        rows = read_csv(path)
        with open(path, "w", newline="") as f:  # as the earlier version wrote it
            writer = csv.DictWriter(f, results.RUN_COLUMNS_V1, extrasaction="ignore",
                                    lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows[:3])
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(results.read_runs(path)), 4)
        with open(path) as f:
            self.assertEqual(f.readline().strip(), ",".join(results.RUN_COLUMNS_V1))


class Tunables(TempDirTest):
    """glibc tunables as a dimension of the grid."""

    def test_each_value_runs_with_its_environment_and_is_recorded(self):
        self.assertEqual(grid.settings({"glibc.a.b": ["0", "5"], "glibc.c.d": ["1"]}),
                         ["glibc.a.b=0:glibc.c.d=1", "glibc.a.b=5:glibc.c.d=1"])
        self.assertEqual(grid.settings({}), [""])
        fake = stand_in(self.tmp, "contend", 'echo "$GLIBC_TUNABLES" >> "$0.env"; '
                                             'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "out")
        done = sweep("run", "--bin", fake, "--threads", "1", "--hold", "1", "--wait", "1",
                     "--iters", "10", "--repeat", "2", "--tunable",
                     "glibc.pthread.mutex_spin_count=0,5", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        # A script has no glibc of its own to check the names against: said, not refused.
        self.assertIn("tunable names not checked", done.stderr)
        with open(fake + ".env") as f:
            self.assertEqual(sorted(f.read().split()),
                             ["glibc.pthread.mutex_spin_count=0"] * 2
                             + ["glibc.pthread.mutex_spin_count=5"] * 2)
        rows = results.read_runs(os.path.join(out, "runs.csv"))
        self.assertEqual(sorted(r["run_id"] for r in rows),
                         ["default/t1/h1/w1/glibc.pthread.mutex_spin_count=%s/r%d" % (v, i)
                          for v in (0, 5) for i in (0, 1)])
        summary = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([r["tunables"] for r in summary],
                         ["glibc.pthread.mutex_spin_count=0", "glibc.pthread.mutex_spin_count=5"])
        with open(os.path.join(out, "results.json")) as f:
            names = {b["run_name"] for b in json.load(f)["benchmarks"]}
        self.assertIn("default/threads:1/hold:1/wait:1/tunables:"
                      "glibc.pthread.mutex_spin_count=5/fastest", names)
        self.assertIn("t=1 h=1 w=1 glibc.pthread.mutex_spin_count=5", done.stdout)
        same = sweep("compare", out, out, "--no-plot")
        self.assertIn("2 grid points, 4 figures compared", same.stdout)

    def test_unknown_impossible_or_misread_tunables_are_refused(self):
        adaptive = os.path.join(os.path.dirname(BIN), "contend-adaptive")
        # A script has no glibc of its own: names go unchecked, the syntax does not.
        script = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        spin, trim = "glibc.pthread.mutex_spin_count", "glibc.malloc.trim_threshold"
        cases = [
            (adaptive, "glibc.pthread.mutex_spin_cnt=0", "no such tunable"),
            (adaptive, spin + "=99999", "outside 0 to 32767"),
            (adaptive, spin + "=32768", "outside 0 to 32767"),
            (adaptive, spin + "=0x8000", "outside 0 to 32767"),
            (adaptive, "glibc.malloc.arena_max=0", "outside 1 to "),
            (adaptive, "mutex_spin_count=1", "expected glibc."),
            (adaptive, spin + "=1:x", "plain words"),
            # What glibc reads otherwise than Python: _ and exponents end its number, a
            # leading 0 makes it octal, a sign wraps, a word is 0.
            (adaptive, spin + "=1_000", "=1_000: glibc reads this as 1;"),
            (adaptive, spin + "=1e3", "=1e3: glibc reads this as 1;"),
            (adaptive, spin + "=08", "=08: glibc reads this as 0;"),
            (adaptive, spin + "=010", "=010: glibc reads this as 8;"),
            (adaptive, spin + "=abc", "=abc: glibc reads this as 0;"),
            (adaptive, spin + "=+5", "=+5: glibc reads this as 5;"),
            (adaptive, spin + "=0x", "=0x: glibc reads this as 0;"),
            (adaptive, spin + "=16,0x10", "the same number given twice"),
            # Near 2**64 glibc stops one digit early and reads the maximum.
            (adaptive, trim + "=18446744073709551614", "reads this as 18446744073709551615"),
            (adaptive, trim + "=0x10000000000000000", "reads this as 18446744073709551615"),
            (script, spin + "=1_000", "=1_000: glibc reads this as 1;"),
            (script, spin + "=abc", "=abc: glibc reads this as 0;"),
            (script, "glibc.pthread.made_up=1e3", "=1e3: glibc reads this as 1;"),
        ]
        out = os.path.join(self.tmp, "new")
        for binary, tunable, message in cases:
            with self.subTest(tunable, binary=binary):
                shutil.rmtree(out, ignore_errors=True)  # left by a case wrongly accepted
                done = sweep("run", "--bin", binary, "--tunable", tunable, "--out", out)
                self.assertEqual(done.returncode, exits.USAGE, done.stderr)
                [line] = [l for l in done.stderr.splitlines() if "not checked" not in l]
                self.assertIn(message, line)
                self.assertFalse(os.path.exists(out))

    def test_numbers_glibc_reads_alike_are_recorded_as_numbers(self):
        adaptive = os.path.join(os.path.dirname(BIN), "contend-adaptive")
        script = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        cases = [
            # The edges glibc lists are inside the range.
            (adaptive, "glibc.pthread.mutex_spin_count=0,0x7fff,32766",
             ["0", "32767", "32766"]),
            (adaptive, "glibc.malloc.trim_threshold=0xffffffffffffffff,18446744073709551599",
             ["18446744073709551615", "18446744073709551599"]),
            (adaptive, "glibc.malloc.arena_max=1", ["1"]),
            # A string tunable (no range in the loader's list) as given.
            (adaptive, "glibc.cpu.hwcaps=-AVX512F", ["-AVX512F"]),
            (script, "glibc.pthread.mutex_spin_count=0X1F,99999", ["31", "99999"]),
            (script, "glibc.pthread.made_up=fast,0x10", ["fast", "16"]),
        ]
        for number, (binary, tunable, recorded) in enumerate(cases):
            with self.subTest(tunable, binary=binary):
                out = os.path.join(self.tmp, str(number))
                done = sweep("run", "--bin", binary, "--tunable", tunable, "--threads", "1",
                             "--hold", "1", "--wait", "1", "--iters", "10", "--repeat", "1",
                             "--out", out, "--no-plot")
                self.assertEqual(done.returncode, 0, done.stderr)
                name = tunable.split("=")[0]
                with open(os.path.join(out, "meta.json")) as f:
                    self.assertEqual(json.load(f)["plan"]["tunables"], {name: recorded})
                rows = results.read_runs(os.path.join(out, "runs.csv"))
                self.assertEqual(sorted(r["tunables"] for r in rows),
                                 sorted("%s=%s" % (name, v) for v in recorded))

    def test_glibc_tunables_of_the_environment_are_recorded_and_shown(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        setting = "glibc.pthread.mutex_spin_count=7"

        grid_options = ["--bin", fake, "--threads", "1", "--hold", "1", "--wait", "1",
                        "--iters", "10", "--repeat", "1"]

        def run(value, *args):
            env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
            if value is not None:
                env["GLIBC_TUNABLES"] = value
            return sweep("run", *args, "--no-plot", env=env)

        def shown(out):
            """The page's row of the environment's GLIBC_TUNABLES, and its warnings."""
            page = os.path.join(self.tmp, "page.html")
            self.assertEqual(sweep("report", out, "-o", page).returncode, 0)
            with open(page) as f:
                text = f.read()
            row = re.search(r"<th scope=\"row\">GLIBC_TUNABLES of the environment</th>"
                            r"<td>(.*?)</td>", text)
            return row.group(1), re.search(r'<div class="warn">.*?</div>', text, re.S)

        cases = [(None, (), "not set"), (setting, (), '<span class="mono">%s</span>' % setting),
                 (setting, ("--tunable", "glibc.pthread.mutex_spin_count=1"),
                  "replaced it")]
        for number, (value, tunable, row) in enumerate(cases):
            with self.subTest(value=value, tunable=tunable):
                out = os.path.join(self.tmp, str(number))
                done = run(value, *grid_options, *tunable, "--out", out)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(os.path.join(out, "meta.json")) as f:
                    meta = json.load(f)
                for facts in ("machine", "last_machine"):
                    self.assertEqual(meta[facts]["glibc_tunables"], value or "")
                cell, warnings = shown(out)
                self.assertIn(row, cell)
                self.assertEqual(bool(warnings and setting in warnings.group(0)),
                                 value is not None and not tunable)
        # Resumed under another value, the recorded one would be false for some runs.
        out = os.path.join(self.tmp, "1")
        os.unlink(os.path.join(out, "runs.csv"))
        for value in (None, "glibc.pthread.mutex_spin_count=8"):
            done = run(value, "--resume", out)
            self.assertEqual(done.returncode, exits.USAGE, done.stderr)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertIn("but was %r for the runs in" % setting, done.stderr)
        self.assertEqual(run(setting, "--resume", out).returncode, 0)
        # A sweep recorded before the environment was kept: still read, and resumed.
        path = os.path.join(out, "meta.json")
        with open(path) as f:
            meta = json.load(f)
        for facts in ("machine", "last_machine"):
            del meta[facts]["glibc_tunables"]
        results.write_json(path, meta)
        self.assertEqual(shown(out)[0], "not recorded")
        self.assertEqual(run(None, "--resume", out).returncode, 0)

    def test_the_spin_count_changes_the_adaptive_mutexs_futex_calls(self):
        skip_unless_exact_futex_counts(self)
        skip_unless_two_workers_contend(self)
        out = os.path.join(self.tmp, "a")
        done = sweep("run", "--bin", os.path.join(os.path.dirname(BIN), "contend-adaptive"),
                     "--threads", "2", "--hold", "100", "--wait", "100", "--iters", "200000",
                     "--repeat", "3", "--tunable", "glibc.pthread.mutex_spin_count=0,1000",
                     "--futex", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        waits = {s["tunables"]: float(s["futex_waits_per_acquisition"])
                 for s in read_csv(os.path.join(out, "summary.csv"))}
        # Spinning longer before sleeping: fewer waits in the kernel.
        self.assertGreater(waits["glibc.pthread.mutex_spin_count=0"],
                           waits["glibc.pthread.mutex_spin_count=1000"], waits)


class Machine(unittest.TestCase):
    def test_warns_about_governor_and_smt_siblings(self):
        from contend_sweep import machine
        quiet = {"governors": ["performance"], "smt_sibling_groups": []}
        self.assertEqual(machine.warnings(quiet), [])
        self.assertEqual(machine.warnings(dict(quiet, governors=["unknown (no cpufreq)"])), [])
        noisy = machine.warnings({"governors": ["powersave"], "smt_sibling_groups": [[0, 2]]})
        self.assertEqual(len(noisy), 2)
        self.assertIn("powersave", noisy[0])
        self.assertIn("CPUs 0,2 are SMT siblings", noisy[1])

    def test_chart_markers_from_the_machine_record(self):
        from contend_sweep import plot
        meta = {"machine": {"num_cpus": 4, "smt_sibling_groups": [[1, 3], [0, 2]],
                            "packages": [0, 0, 1, 1]}}
        self.assertEqual(plot.topology_markers(meta),
                         [(4.5, "more workers than CPUs"), (2.5, "SMT siblings shared"),
                          (2.5, "second socket")])
        self.assertEqual(plot.topology_markers({"machine": {"num_cpus": 2}}),
                         [(2.5, "more workers than CPUs")])

    def test_chart_bars_are_the_intervals_of_the_medians(self):
        from contend_sweep import plot
        [s] = results.summarize(run_rows("default", 1, [1, 2, 3, 4, 5, 6, 7, 8, 9],
                                         [1, 2, 3, 4, 5, 6, 7, 8, 9]))
        fastest = plot.figure_series([s])[0]
        self.assertEqual(fastest[3], [(1, 5, 2, 8)])  # median 5, interval x(2)..x(8)
        older = {k: v for k, v in s.items() if "_ci_" not in k}  # summary.csv of before
        self.assertEqual(plot.figure_series([older])[0][3], [(1, 5, 1, 9)])

    def test_the_intervals_are_worded_alike_in_the_table_the_charts_and_the_page(self):
        from contend_sweep import report
        from contend_sweep.sweep import summary_table
        six = run_rows("default", 1, [1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6])
        one = run_rows("default", 2, [1], [1])
        older = [{k: None if "ci_" in k else v for k, v in s.items()}
                 for s in results.summarize(six)]  # a summary.csv of before intervals
        cases = [("six runs", results.summarize(six), "interval of the median at 96.9 %"),
                 ("one run", results.summarize(one), "interval of the median: none, a "
                  "single run"),
                 ("six runs and one", results.summarize(six + one),
                  "interval of the median at 96.9 %, none for a single run"),
                 ("no intervals recorded", older, "min to max (no interval recorded)")]
        for name, summary, words in cases:
            with self.subTest(name):
                self.assertEqual(results.interval_words(summary), words)
                self.assertIn("median [%s]" % words, summary_table(summary))
                self.assertIn("low and high: the %s (" % words,
                              report.summary_section(summary))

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

    def test_progress_on_a_terminal_is_one_redrawn_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            leader, follower = pty.openpty()
            proc = subprocess.Popen([sys.executable, TOOL, "run", "--bin", BIN, *TINY, "--out",
                                     os.path.join(tmp, "s"), "--no-plot"],
                                    stdout=subprocess.DEVNULL, stderr=follower)
            os.close(follower)
            seen = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            os.close(leader)
            self.assertEqual(proc.wait(timeout=60), 0)
        text = seen.decode(errors="replace")
        self.assertIn("\r\x1b[K[", text)
        self.assertRegex(text, r"\] \d+/8 default threads=\d hold=\d+ wait=10")
        self.assertIn("ETA", text)


class Order(unittest.TestCase):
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


class Interruptions(TempDirTest):
    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.tmp, "sweep")

    def start(self):
        return subprocess.Popen([sys.executable, TOOL, "run", "--bin", BIN, "--threads", "1,2",
                                 "--hold", "0,10", "--wait", "10", "--iters", "150000",
                                 "--repeat", "4", "--out", self.out, "--no-plot"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for_rows(self, proc, n):
        path = os.path.join(self.out, "runs.csv")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists(path) and len(results.read_runs(path)) >= n:
                return
            time.sleep(0.01)
        self.fail("the sweep ended or stalled before %d runs" % n)

    def resume_and_check(self, before):
        path = os.path.join(self.out, "runs.csv")
        done = sweep("run", "--resume", self.out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        # Read back as the tool reads its record: every planned run once, each a good run
        # with its figures (a row glued onto a cut one would be lost or garbled here).
        rows = results.read_runs(path)
        with open(os.path.join(self.out, "meta.json")) as f:
            planned = {r["id"] for r in grid.plan_runs(json.load(f)["plan"])}
        self.assertEqual(sorted(r["run_id"] for r in rows), sorted(planned))
        for r in rows:
            self.assertEqual(r["status"], "ok", r)
            self.assertGreater(r["fastest_ns"], 0)
        # Runs finished before the interruption are kept as they were.
        self.assertEqual(rows[:len(before)], before)
        self.assertEqual(len(read_csv(os.path.join(self.out, "summary.csv"))), 4)

    def test_kill_mid_sweep_then_resume_completes_only_missing_runs(self):
        proc = self.start()
        self.wait_for_rows(proc, 3)
        proc.kill()
        proc.communicate()
        path = os.path.join(self.out, "runs.csv")
        before = results.read_runs(path)
        self.assertLess(len(before), 16)
        with open(path, "a") as f:  # as if killed in the middle of writing a row
            f.write("default/t1/h0/w10/r9,default,1,0")
        self.resume_and_check(before)

    def test_ctrl_c_keeps_finished_runs_and_says_how_to_resume(self):
        proc = self.start()
        self.wait_for_rows(proc, 2)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn("run --resume " + self.out, err)
        before = results.read_runs(os.path.join(self.out, "runs.csv"))
        self.assertGreaterEqual(len(before), 2)
        self.resume_and_check(before)


def pid_alive(pid):
    """Whether `pid` still runs (a zombie has ended, whoever reaps it)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Lifetime(TempDirTest):
    """Signals sent to a real sweep, and what becomes of the run it was waiting for."""

    def start(self, body, *extra):
        fake = stand_in(self.tmp, "contend", body)
        out = os.path.join(self.tmp, "out")
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--bin", fake, "--threads", "1",
                                 "--hold", "1", "--wait", "1", "--iters", "1", "--out", out,
                                 "--no-plot", *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return fake, out, proc

    def wait_for(self, path, proc):
        deadline = time.monotonic() + 30
        while not os.path.exists(path) or not open(path).read().strip():
            self.assertIsNone(proc.poll(), "the sweep ended early")
            self.assertLess(time.monotonic(), deadline, "%s never appeared" % path)
            time.sleep(0.01)

    def test_sigterm_stops_the_sweep_keeps_its_runs_and_ends_the_child(self):
        fake, out, proc = self.start('echo $$ >> "$0.pids"; sleep 0.2; echo "1.00 2.00"',
                                     "--repeat", "50")
        runs = os.path.join(out, "runs.csv")
        deadline = time.monotonic() + 30
        while len(results.read_runs(runs)) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, exits.for_signal(signal.SIGTERM), err)
        self.assertIn("run --resume " + out, err)
        self.assertNotIn("Traceback", err)
        self.assertGreaterEqual(len(results.read_runs(runs)), 2)
        with open(fake + ".pids") as f:
            pids = [int(p) for p in f.read().split()]
        self.assertEqual([p for p in pids if pid_alive(p)], [])

    def test_a_sweep_killed_outright_takes_its_running_child_with_it(self):
        fake, out, proc = self.start('echo $$ > "$0.pid"; exec sleep 30', "--repeat", "1")
        self.wait_for(fake + ".pid", proc)
        with open(fake + ".pid") as f:
            child = int(f.read())
        proc.kill()
        proc.communicate()
        deadline = time.monotonic() + 5
        while pid_alive(child) and time.monotonic() < deadline:
            time.sleep(0.02)
        alive = pid_alive(child)
        if alive:
            os.kill(child, signal.SIGKILL)
        self.assertFalse(alive, "contend outlived the sweep that ran it")


class StandInFigures(TempDirTest):
    """A stand-in contend that prints known figures makes the statistics exact."""

    def test_statistics_of_an_odd_number_of_runs(self):
        # Runs print 1, 2 and 9 ns as fastest (twice that as slowest), in whatever order
        # the sweep runs them: median 2, mean 4, sample deviation sqrt(19).
        fake = stand_in(self.tmp, "contend",
                        'n=$(cat "$0.count" 2>/dev/null || echo 0); n=$((n + 1)); '
                        'echo $n > "$0.count"; case $n in 1) v=1;; 2) v=2;; *) v=9;; esac; '
                        'echo "$v.00 $((v * 2)).00"')
        out = os.path.join(self.tmp, "out")
        done = sweep("run", "--bin", fake, "--threads", "1", "--hold", "10", "--wait", "10",
                     "--iters", "100", "--repeat", "3", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        [s] = results.read_summary_csv(os.path.join(out, "summary.csv"))
        cv = math.sqrt(19) / 4
        self.assertEqual((s["fastest_median"], s["fastest_min"], s["fastest_max"]), (2, 1, 9))
        self.assertEqual(s["slowest_median"], 4)
        self.assertAlmostEqual(s["fastest_cv"], cv, places=5)
        self.assertAlmostEqual(s["slowest_cv"], cv, places=5)
        self.assertEqual((s["fairness_ratio"], s["slowdown_fastest"]), (2, 1))
        # Three runs: the interval of the median is min..max, at 75 %.
        self.assertEqual((s["fastest_ci_low"], s["fastest_ci_high"], s["ci_level"]),
                         (1, 9, 0.75))
        self.assertRegex(done.stdout, r"default t=1 h=10 w=10 +3/3 +2\.00 \[1\.00, 9\.00\] +"
                                      r"4\.00 \[2\.00, 18\.00\] +2\.00 ")
        with open(os.path.join(out, "results.json")) as f:
            report = json.load(f)["benchmarks"]
        fastest = [b for b in report if b["run_name"].endswith("/fastest")]
        self.assertEqual({b["time_unit"] for b in fastest}, {"ns"})
        self.assertEqual(sorted(b["real_time"] for b in fastest if b["run_type"] == "iteration"),
                         [1, 2, 9])
        aggregates = {b["aggregate_name"]: b["real_time"] for b in fastest
                      if b["run_type"] == "aggregate"}
        self.assertEqual((aggregates["median"], aggregates["mean"]), (2, 4))
        self.assertAlmostEqual(aggregates["stddev"], math.sqrt(19))
        self.assertAlmostEqual(aggregates["cv"], cv)

    def test_precision_on_demand_adds_runs_only_where_needed_and_resumes(self):
        # hold 1 prints 1 to 5 ns in turn (never precise to 0.5 %); hold 2 always 1 ns,
        # precise as soon as there are runs enough for a 95 % interval (6).
        fake = stand_in(self.tmp, "contend",
                        'n=$(cat "$0.$3" 2>/dev/null || echo 0); echo $((n + 1)) > "$0.$3"; '
                        'v=1; [ "$3" = 1 ] && v=$((n % 5 + 1)); echo "$v.00 $v.00"')
        out = os.path.join(self.tmp, "out")
        args = ["run", "--bin", fake, "--threads", "1", "--hold", "1,2", "--wait", "1",
                "--iters", "10", "--repeat", "3", "--precision", "0.5", "--max-repeat", "8",
                "--out", out, "--no-plot"]
        done = sweep(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("precision +-0.5 % met at 1 of 2 grid points; not at: default t=1 h=1 "
                      "w=1 (8 runs)", done.stdout)
        path = os.path.join(out, "runs.csv")

        def counts():
            rows = results.read_runs(path)
            return {h: sorted(r["rep"] for r in rows if r["hold"] == h) for h in (1, 2)}

        self.assertEqual(counts(), {1: list(range(8)), 2: list(range(6))})
        met = {r["hold"]: r["precision_met"] for r in read_csv(os.path.join(out, "summary.csv"))}
        self.assertEqual(met, {"1": "no", "2": "yes"})
        # As if stopped in the middle of a round: resume finishes what the rounds need.
        with open(path, "rb") as f:
            records, _ = results.complete_records(f.read())
        with open(path, "wb") as f:
            f.write(b"".join(r for _, r in records[:-3]))
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(counts(), {1: list(range(8)), 2: list(range(6))})

    def test_calibration_sizes_runs_to_the_target(self):
        # A stand-in whose run lasts 1 ms per iteration: a 3 s target is 3000. The first
        # calibration run (1000 iterations) sleeps 1 s, so that the start-up of the stand-in,
        # slow on a busy machine, stays small beside it.
        fake = stand_in(self.tmp, "contend",
                        'sleep "$(awk "BEGIN { print $2 * 0.001 }")"; echo "1.00 1.00"')
        out = os.path.join(self.tmp, "out")
        done = sweep("run", "--bin", fake, "--threads", "1", "--hold", "10", "--wait", "10",
                     "--repeat", "1", "--target", "3", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "meta.json")) as f:
            iters = json.load(f)["plan"]["iters"][kinds.iters_key(10, 10)]
        # Wide enough for a loaded machine; a target ignored (1 s) would give 1000.
        self.assertGreater(iters, 3000 * 0.5)
        self.assertLess(iters, 3000 * 2)
        [run] = results.read_runs(os.path.join(out, "runs.csv"))
        self.assertGreaterEqual(run["wall_s"], iters * 0.001)
        self.assertLess(run["wall_s"], 6)


class Failures(TempDirTest):
    def test_failed_and_unexpected_runs_are_recorded_and_the_sweep_goes_on(self):
        cases = [("exits", 'echo "cannot start: $*" >&2; exit 3', "exit status 3",
                  "cannot start: 1 100 10 10"),
                 ("babbles", 'echo "hello"', "unexpected output", "hello"),
                 ("warns", 'echo "1.00 2.00"; echo "odd warning" >&2', "unexpected stderr",
                  "odd warning"),
                 ("measures nothing", 'echo "0.00 0.00"', "impossible figures", "0.00 0.00"),
                 ("fastest above slowest", 'echo "3.00 2.00"', "impossible figures",
                  "3.00 2.00")]
        for name, body, error, evidence in cases:
            with self.subTest(name):
                fake = stand_in(self.tmp, name, body)
                out = os.path.join(self.tmp, "out-" + name)
                done = sweep("run", "--bin", fake, "--threads", "1,2", "--hold", "10",
                             "--wait", "10", "--iters", "100", "--repeat", "2", "--out", out,
                             "--no-plot")
                self.assertEqual(done.returncode, 1, done.stderr)
                rows = read_csv(os.path.join(out, "runs.csv"))
                self.assertEqual(len(rows), 4)
                for r in rows:
                    self.assertEqual(r["status"], "failed")
                    self.assertIn(error, r["error"])
                self.assertIn(evidence, "".join(r["stderr"] + r["error"] for r in rows))

    def test_a_hung_run_is_ended_and_recorded(self):
        fake = stand_in(self.tmp, "hangs", "exec sleep 60")
        out = os.path.join(self.tmp, "out")
        started = time.monotonic()
        done = sweep("run", "--bin", fake, "--threads", "1", "--hold", "1", "--wait", "1",
                     "--iters", "1", "--repeat", "1", "--timeout", "0.5", "--out", out,
                     "--no-plot")
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(done.returncode, 1)
        self.assertIn("no result within", read_csv(os.path.join(out, "runs.csv"))[0]["error"])


class Usage(TempDirTest):
    def test_help_on_every_command(self):
        for command in ([], ["run"], ["plot"], ["compare"]):
            done = sweep(*command, "--help")
            self.assertEqual(done.returncode, 0)
            self.assertIn("usage: contend-sweep", done.stdout)
        # What a user reads: each default stated once, in the tool's own words, and no
        # option named that the help does not list.
        text = " ".join(sweep("run", "--help").stdout.split())
        self.assertNotIn("(default:", text)
        self.assertNotIn("--target", text)
        for default in ("[default: 5]", "[default: 0,100,1000]", "[default: 100]",
                        "[default: 600]", "[default: 1-%d, every CPU]" % os.cpu_count()):
            self.assertEqual(text.count(default), 1, default)
        self.assertIn("any of default,adaptive,pi,spin", text)

    def test_bad_usage_exits_2_with_a_clear_message(self):
        other = os.path.join(self.tmp, "other")
        self.assertEqual(sweep("run", "--bin", BIN, *TINY, "--out", other,
                               "--no-plot").returncode, 0)
        not_exec = os.path.join(self.tmp, "plain")
        open(not_exec, "w").close()
        cases = [
            (["run", "--bin", os.path.join(self.tmp, "missing")], "no such file"),
            (["run", "--bin", not_exec], "not an executable"),
            (["run", "--bin", BIN, "--threads", ""], "empty list"),
            (["run", "--bin", BIN, "--threads", "4-2"], "runs backwards"),
            (["run", "--bin", BIN, "--threads", "200"], "outside 1 to 128"),
            (["run", "--bin", BIN, "--hold", "x"], "not a number"),
            (["run", "--bin", BIN, "--repeat", "0"], "from 1 to"),
            (["run", "--bin", BIN, "--kinds", "fast"], "unknown kind"),
            (["run", "--bin", BIN, "--threads", "3", "--out", other], "holds a different sweep"),
            (["run", "--bin", BIN, "--out", not_exec], "not a sweep directory"),
            (["run", "--resume", self.tmp], "no sweep there"),
            (["run", "--resume", other, "--threads", "2"], "do not give --threads"),
            (["plot", self.tmp], "not a sweep directory"),
            (["compare", other], "at least two"),
            (["bogus"], "invalid choice"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                if args[0] == "run" and "--out" not in args and "--resume" not in args:
                    args = args + ["--out", os.path.join(self.tmp, "new")]
                done = sweep(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "new", "runs.csv")))

    def test_the_same_sweep_in_the_same_directory_continues_it(self):
        out = os.path.join(self.tmp, "again")
        args = ["run", "--bin", BIN, *TINY, "--out", out, "--no-plot"]
        self.assertEqual(sweep(*args).returncode, 0)
        again = sweep(*args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("8 of 8 runs already recorded", again.stderr)
        self.assertEqual(len(read_csv(os.path.join(out, "runs.csv"))), 8)


def run_rows(kind, threads, fastest, slowest, hold=100, wait=100):
    """Good runs of one grid point with the given figures, as results.read_runs gives them."""
    return [{"kind": kind, "threads": threads, "hold": hold, "wait": wait, "status": "ok",
             "fastest_ns": f, "slowest_ns": s, "iters": 10, "rep": i, "wall_s": 1.0,
             "sleeps_per_acquisition": None}
            for i, (f, s) in enumerate(zip(fastest, slowest))]


def fixture_sweep(name, *points):
    runs = [row for rows in points for row in rows]
    return results.Sweep("/sweeps/" + name, name, results.summarize(runs), {}, runs)


def scipy_python():
    """A Python that has scipy (Debian's python3-scipy is for the system Python)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import scipy"], capture_output=True).returncode == 0:
            return python
    return None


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
        for figures, alpha in ((1, 0.05), (8, 0.05), (2, 0.2), (1280, 1e-6), (1, 5e-324),
                               (1280, 5e-324), (3, 0.999)):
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


class CompareData(unittest.TestCase):
    """The comparison as data, on fixture runs: no files, no gnuplot."""

    BASE_F = [1.0, 1.1, 0.9, 1.05, 0.95, 1.02]
    BASE_S = [2.0, 2.1, 1.9, 2.05, 1.95, 2.02]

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
                         [grid.Point("", 1, 100, 100), grid.Point("", 2, 100, 100)])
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
        self.assertLess(c.points[0].figures[0].p_adjusted, 0.05)  # real, but within 5 %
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
        mixed = fixture_sweep("m", run_rows("default", 1, [2.0], [2.0]),
                              run_rows("pi", 1, [3.0], [3.0]))
        c = compare.compare([mixed, d])
        self.assertFalse(c.across_kinds)
        self.assertEqual([p.point for p in c.points], [grid.Point("default", 1, 100, 100)])
        for sweeps, message in (([d], "at least two"),
                                ([d, fixture_sweep("x", run_rows("default", 4, [1], [1]))],
                                 "share no grid point")):
            with self.assertRaisesRegex(exits.UsageError, message):
                compare.compare(sweeps)


def failed_rows(kind, threads, count, hold=100, wait=100):
    """Runs of one grid point that all failed (a build that crashes there)."""
    return [{"kind": kind, "threads": threads, "hold": hold, "wait": wait, "status": "failed",
             "fastest_ns": None, "slowest_ns": None, "iters": 10, "rep": i, "wall_s": 0.1,
             "sleeps_per_acquisition": None, "error": "exit status -11"}
            for i in range(count)]


def write_sweep_dir(directory, rows, meta=None, columns=None):
    """A sweep directory holding these runs (and meta.json where given)."""
    os.makedirs(directory)
    with open(os.path.join(directory, "runs.csv"), "w", newline="") as f:
        out = csv.DictWriter(f, columns or results.RUN_COLUMNS, restval="",
                             extrasaction="ignore",
                             lineterminator="\n")
        out.writeheader()
        for r in rows:
            out.writerow({**r, "run_id": grid.run_id(grid.point_of(r), r["rep"]),
                          **{k: "" for k, v in r.items() if v is None}})
    if meta is not None:
        with open(os.path.join(directory, "meta.json"), "w") as f:
            json.dump(meta, f)
    return directory


def fixture_meta(threads, finished=True):
    plan = {"kinds": ["default"], "binaries": {"default": "/bin/true"}, "threads": threads,
            "hold": [100], "wait": [100], "repeat": 6, "seed": 1, "timeout": 60,
            "iters": {kinds.iters_key(100, 100): 10}, "iters_given": 10, "target_s": 1.0}
    meta = {"created": "2026-01-01T00:00:00+00:00", "plan": plan,
            "machine": {"binaries": {}, "governors": [], "smt_sibling_groups": []},
            "command_lines": []}
    if finished:
        meta["finished"] = "2026-01-01T00:10:00+00:00"
    return meta


class CompareFailures(TempDirTest):
    """Points a build planned and did not measure, sweeps unlike each other, figures the
    sweep never writes: compare says so, and the gate does not pass them."""

    BASE_F = CompareData.BASE_F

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
                self.assertEqual(len([l for l in lines if l.startswith("failure:")]), 2)
                self.assertIn("crashy: 2 grid points planned without a good run", done.stdout)
                with open(json_path) as f:
                    data = json.load(f)
                self.assertEqual([(f["sweep"], f["threads"], f["runs"])
                                  for f in data["failures"]], [("crashy", 2, 6), ("crashy", 4, 0)])
                self.assertEqual(len(data["figures"]), 2)  # t=1 compared, as before
        # A point simply missing from the other's grid is a warning, not a failure.
        small = write_sweep_dir(os.path.join(self.tmp, "small"), good, fixture_meta([1]))
        done = sweep("compare", base, small, "--no-plot", "--threshold", "5")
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
            return [{**r, **change} for r in run_rows("default", 1, [x * 1.01 for x in
                                                                     self.BASE_F],
                                                     self.BASE_F)]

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
                b = results.Sweep(self.tmp, "b", results.summarize(base_rows),
                                  fixture_meta([1]), base_rows)
                o = results.Sweep(where, "o", results.summarize(rows), meta or {}, rows)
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
                self.assertLess(fastest.p_adjusted, 0.05)  # the threshold decides
                self.assertEqual(fastest.differs, flagged)

    def test_figures_the_runner_never_writes_are_refused_naming_the_line(self):
        def runs_csv(**change):
            row = {**run_rows("default", 1, [1.5], [2.5])[0], "run_id": "x", **change}
            out = io.StringIO()
            writer = csv.DictWriter(out, results.RUN_COLUMNS, restval="",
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
                ({"slowest_ns": ""}, "status 'ok' without the figures it needs")):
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


class Planning(TempDirTest):
    """A plan from options, without the command line."""

    def test_defaults_and_the_kinds_found_beside_the_binary(self):
        p = plan.new_plan(plan.RunOptions(bin=[BIN], seed=3))
        self.assertEqual(p["threads"], list(range(1, os.cpu_count() + 1)))
        self.assertEqual((p["hold"], p["wait"], p["repeat"], p["seed"]),
                         ([0, 100, 1000], [100], 5, 3))
        self.assertEqual(p["binaries"], {"default": os.path.abspath(BIN)})
        both = plan.new_plan(plan.RunOptions(bin=[BIN], kinds="spin,default"))
        self.assertEqual(both["kinds"], ["default", "spin"])
        self.assertEqual(both["binaries"]["spin"],
                         str(kinds.executable_for("spin", os.path.dirname(os.path.abspath(BIN)))))

    def test_a_directory_is_new_continued_or_refused(self):
        out = os.path.join(self.tmp, "s")
        opts = plan.RunOptions(bin=[BIN], threads="1", hold="5", wait="5", iters=10,
                               repeat=1, out=out)
        out_dir, _, meta, lock = plan.prepare(opts)
        os.close(lock)
        self.assertIsNone(meta)
        self.assertEqual(sweep("run", "--bin", BIN, "--threads", "1", "--hold", "5", "--wait",
                               "5", "--iters", "10", "--repeat", "1", "--out", out,
                               "--no-plot").returncode, exits.OK)
        again_out, again_plan, meta, lock = plan.prepare(opts)
        os.close(lock)
        self.assertEqual((again_out, again_plan), (out, meta["plan"]))
        with self.assertRaisesRegex(exits.UsageError, "holds a different sweep"):
            plan.prepare(plan.RunOptions(bin=[BIN], threads="2", hold="5", wait="5",
                                         iters=10, repeat=1, out=out))
        _, resumed, _, lock = plan.prepare(plan.RunOptions(resume=out))
        self.assertEqual(resumed, meta["plan"])
        # The directory stays locked for as long as the descriptor is open.
        with self.assertRaisesRegex(results.BusyError, "in use"):
            plan.prepare(plan.RunOptions(resume=out))
        os.close(lock)


@needs.with_tool(shutil.which("gnuplot"), "gnuplot not installed (gnuplot-nox)")
class Plots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.a = os.path.join(cls.tmp, "a")
        cls.b = os.path.join(cls.tmp, "b")
        spin = os.path.join(os.path.dirname(BIN), "contend-spin")
        cls.run_a = sweep("run", "--bin", BIN, *TINY, "--out", cls.a)
        cls.run_b = sweep("run", "--bin", spin, *TINY, "--out", cls.b, "--no-plot")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def assert_images(self, base):
        root = ET.parse(base + ".svg").getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        text = "".join(root.itertext())
        self.assertIn("worker threads", text)
        with open(base + ".png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        return text

    def test_run_draws_figures_and_fairness(self):
        self.assertEqual(self.run_a.returncode, 0, self.run_a.stderr)
        text = self.assert_images(os.path.join(self.a, "figures"))
        self.assertIn("ns per increment", text)
        self.assertIn("bars: interval of the median at 50 %", text)  # 2 runs: min..max
        self.assertIn("default hold=10 wait=10 slowest", text)
        self.assertIn(os.uname().nodename, text)
        self.assert_images(os.path.join(self.a, "fairness"))

    def test_compare_prints_ratios_and_overlays(self):
        self.assertEqual(self.run_b.returncode, 0, self.run_b.stderr)
        out = os.path.join(self.tmp, "cmp")
        done = sweep("compare", self.a, self.b, "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"t=2 h=10 w=10 +fastest +[0-9.]+ +[0-9.]+ +[0-9.]+x")
        self.assertIn("4 grid points, 8 figures compared", done.stdout)
        self.assertIn("warning: 2 runs a side", done.stderr)
        self.assert_images(os.path.join(out, "compare"))
        same = sweep("compare", self.a, self.a, "--no-plot")
        self.assertIn("1.000x", same.stdout)
        self.assertIn("0 differ", same.stdout)

    def test_compare_charts_go_beside_the_sweeps_by_default(self):
        elsewhere = tempfile.mkdtemp(dir=self.tmp)
        done = sweep("compare", self.a, self.b, cwd=elsewhere)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.listdir(elsewhere), [])
        chart_dir = os.path.join(self.tmp, "compare-a-vs-b")
        self.assert_images(os.path.join(chart_dir, "compare"))
        self.assertIn("wrote " + os.path.join(chart_dir, "compare.svg"), done.stderr)

    def test_a_filtered_plot_keeps_the_main_charts(self):
        with open(os.path.join(self.a, "figures.svg"), "rb") as f:
            before = f.read()
        done = sweep("plot", self.a, "--kinds", "default", "--hold", "10")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(),
                         [os.path.join(self.a, n) for n in (
                             "figures-default-hold10.svg", "figures-default-hold10.png",
                             "fairness-default-hold10.svg", "fairness-default-hold10.png")])
        text = self.assert_images(os.path.join(self.a, "figures-default-hold10"))
        self.assertNotIn("hold=0 ", text)
        with open(os.path.join(self.a, "figures.svg"), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_without_gnuplot_results_are_written_and_the_fix_is_named(self):
        out = os.path.join(self.tmp, "noplot")
        env = dict(os.environ, PATH=tempfile.mkdtemp(dir=self.tmp))
        done = sweep("run", "--bin", BIN, *TINY, "--out", out, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("apt-get install gnuplot-nox", done.stderr)
        self.assertTrue(os.path.exists(os.path.join(out, "summary.csv")))
        with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
            self.assertIn("charts not drawn: gnuplot not found", f.read())
        # One policy: charts beside results are a note, charts alone a failure.
        self.assertIn("contend-sweep run: charts not drawn: gnuplot not found", done.stderr)
        self.assertIn("draw them later with: contend-sweep plot " + out, done.stderr)
        compared = sweep("compare", out, out, env=env)
        self.assertEqual(compared.returncode, 0, compared.stderr)
        self.assertIn("contend-sweep compare: charts not drawn: gnuplot not found",
                      compared.stderr)
        from contend_sweep import plot
        plotted = sweep("plot", out, env=env)
        self.assertEqual(plotted.returncode, 1)
        self.assertEqual(plotted.stderr.splitlines(),
                         ["contend-sweep plot: gnuplot not found: " + plot.INSTALL_HINT])


class Kinds(unittest.TestCase):
    def test_every_record_carries_its_lock_kind(self):
        if not os.path.exists(os.path.join(os.path.dirname(BIN), "contend-spin")):
            needs.require_tool(False, "lock-kind builds not beside " + BIN, self.id())
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "k")
            done = sweep("run", "--bin", BIN, "--kinds", "default,spin", *TINY, "--out", out,
                         "--no-plot")
            self.assertEqual(done.returncode, 0, done.stderr)
            rows = read_csv(os.path.join(out, "runs.csv"))
            self.assertEqual(sorted({r["kind"] for r in rows}), ["default", "spin"])
            self.assertEqual(len(rows), 16)
            with open(os.path.join(out, "meta.json")) as f:
                binaries = json.load(f)["machine"]["binaries"]
            self.assertTrue(binaries["spin"]["path"].endswith("contend-spin"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
