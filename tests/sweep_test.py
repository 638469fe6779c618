#!/usr/bin/env python3
"""contend-sweep's commands as a user runs them, against the real contend and stand-ins
for it: the files, resume, interruptions, failed runs, tunables, usage, charts.

Nothing here holds a measured figure to a value: CTest runs it beside other tests (the
measured verdicts are sweep_measured_test.py's; the parts on fixtures, sweep_parts_test.py's).
Environment: CONTEND_BIN, the contend executable (its lock-kind builds beside it).
"""
import csv
import hashlib
import json
import math
import os
import platform
import pty
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from unittest import mock

from helpers.sweep_helpers import (BIN, RUNS_CSV_COLUMNS, RUNS_CSV_COLUMNS_BEFORE_BUILDS,
                                   RUNS_CSV_COLUMNS_BEFORE_CPUS, RUNS_CSV_COLUMNS_FIRST,
                                   SUMMARY_CSV_COLUMNS, TOOL, TOOLS, TempDirTest, pid_alive,
                                   read_csv, stand_in, static_contend, sweep)
from contend_sweep import cli, exits, grid, kinds, plan, results
from helpers import needs

TINY = ["--threads", "1,2", "--hold", "0,10", "--wait", "10", "--iters", "2000", "--repeat", "2"]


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
        self.assertEqual(list(rows[0]), RUNS_CSV_COLUMNS)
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
        table = [line.split()[:5] for line in self.done.stdout.splitlines()
                 if line.startswith("default ")]
        self.assertEqual(table, [["default", "t=1", "h=0", "w=10", "2/2"],
                                 ["default", "t=2", "h=0", "w=10", "2/2"],
                                 ["default", "t=1", "h=10", "w=10", "2/2"],
                                 ["default", "t=2", "h=10", "w=10", "2/2"]])

    def test_summary_has_one_row_per_point_with_statistics(self):
        rows = read_csv(os.path.join(self.out, "summary.csv"))
        self.assertEqual(list(rows[0]), SUMMARY_CSV_COLUMNS)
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
            self.assertEqual(m["binaries"]["default"]["sha256"],
                             hashlib.sha256(f.read()).hexdigest())
        # The C library linked into the binary: the machine's own, since it was built here.
        self.assertTrue(m["binaries"]["default"]["glibc"].startswith(platform.libc_ver()[1]))
        self.assertEqual(meta["plan"]["seed"], 7)
        self.assertIn("--seed", meta["command_lines"][0])


class PerfMissing(TempDirTest):
    """--futex where perf cannot count: the sweep goes on and says why."""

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
        # Another user must reach the tool, the binary and the sweep's directory wherever the
        # checkout and TMPDIR are (TMPDIR may lie in a home no other user enters): copies in
        # a directory of /tmp, open to all.
        shared = tempfile.mkdtemp(dir="/tmp")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o777)
        copies = os.path.join(shared, "copies")
        shutil.copytree(os.path.join(TOOLS, "contend_sweep"),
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
                out = os.path.join(shared, name.replace(" ", "-"))
                python = "/usr/bin/python3" if prefix else sys.executable
                done = subprocess.run([*prefix, python, tool, "run", "--bin", binary,
                                       "--threads", "1", "--hold", "10", "--wait", "10",
                                       "--iters", "1000", "--repeat", "2", "--futex",
                                       "--out", out, "--no-plot"], capture_output=True,
                                      text=True,
                                      timeout=120, env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                notes = [s for s in done.stderr.splitlines() if "futex calls not counted" in s]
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


class WorkerCpus(TempDirTest):
    def test_each_run_records_the_cpus_its_workers_had(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "cpus")
        # The tool is told of a 4-CPU machine, so that a count past the CPUs is one contend
        # takes here too (from 128 CPUs on, this machine's own count + 1 is not).
        cpus, more = 4, 5
        told = ("import os, runpy, sys; count = int(sys.argv.pop(1)); "
                "os.cpu_count = lambda: count; "
                "os.sched_getaffinity = lambda pid: set(range(count)); sys.argv.pop(0); "
                "runpy.run_path(sys.argv[0], run_name='__main__')")
        done = subprocess.run([sys.executable, "-c", told, str(cpus), TOOL, "run", "--bin",
                               fake, "--threads", "1,%d" % more, "--hold", "1", "--wait", "1",
                               "--iters", "10", "--repeat", "1", "--out", out, "--no-plot"],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(os.path.join(out, "runs.csv"))
        # Appended after the columns of older files, so that they still read.
        self.assertEqual(list(rows[0]).index("worker_cpus"), len(RUNS_CSV_COLUMNS_BEFORE_CPUS))
        self.assertEqual(sorted((int(r["threads"]), int(r["worker_cpus"])) for r in rows),
                         [(1, 1), (more, cpus)])


class OlderRunsCsv(TempDirTest):
    """A runs.csv written before the counters: read, resumed, and kept in its format."""

    def small_sweep(self):
        """A finished sweep of a stand-in, two points of two runs, whose files a test then
        rewrites as an earlier version wrote them."""
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "old")
        self.assertEqual(sweep("run", "--bin", fake, "--threads", "1,2", "--hold", "1",
                               "--wait", "1", "--iters", "10", "--repeat", "2", "--out", out,
                               "--no-plot").returncode, 0)
        return out

    def test_a_sweep_recorded_before_the_counters_still_reads_and_resumes(self):
        out = self.small_sweep()
        path = os.path.join(out, "runs.csv")
        rows = read_csv(path)
        with open(path, "w", newline="") as f:  # as the earlier version wrote it
            writer = csv.DictWriter(f, RUNS_CSV_COLUMNS_FIRST, extrasaction="ignore",
                                    lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows[:3])
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(results.read_runs(path)), 4)
        with open(path) as f:
            self.assertEqual(f.readline().strip(), ",".join(RUNS_CSV_COLUMNS_FIRST))

    def test_a_sweep_recorded_before_builds_were_named_reads_resumes_and_compares(self):
        out = self.small_sweep()
        path, meta_path = os.path.join(out, "runs.csv"), os.path.join(out, "meta.json")
        rows = read_csv(path)
        with open(path, "w", newline="") as f:  # as the version before wrote it
            writer = csv.DictWriter(f, RUNS_CSV_COLUMNS_BEFORE_BUILDS, extrasaction="ignore",
                                    lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows[:2])
        with open(meta_path) as f:
            meta = json.load(f)
        for key in ("order", "build_kinds"):
            del meta["plan"][key]
        with open(meta_path, "w") as f:
            json.dump(meta, f)
        for name in ("summary.csv", "results.json"):
            os.unlink(os.path.join(out, name))
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("2 of 4 runs already recorded", done.stderr)
        with open(path) as f:
            self.assertEqual(f.readline().strip(), ",".join(RUNS_CSV_COLUMNS_BEFORE_BUILDS))
        runs = results.read_runs(path)
        self.assertEqual(sorted((r["run_id"], r["build"], r["kind"], r["round"]) for r in runs),
                         [("default/t%d/h1/w1/r%d" % (t, i), "default", "default", None)
                          for t in (1, 2) for i in (0, 1)])
        summary = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([(r["build"], r["kind"], r["threads"]) for r in summary],
                         [("default", "default", "1"), ("default", "default", "2")])
        same = sweep("compare", out, out, "--no-plot")
        self.assertEqual(same.returncode, 0, same.stderr)
        self.assertIn("2 grid points, 4 figures compared", same.stdout)


class NamedBuilds(TempDirTest):
    """Two builds of one kind in one sweep, each known by its name and by the kind its
    executable carries, whatever its file is called."""

    def test_two_builds_of_a_kind_get_their_kind_and_futex_counts_from_the_executable(self):
        if not static_contend():
            needs.skip("a sanitized contend: its futex operations are its runtime's too",
                       self.id())
        renamed = os.path.join(self.tmp, "x", "mybuild")
        os.makedirs(os.path.dirname(renamed))
        shutil.copy(BIN, renamed)
        # A perf that counts 7 of every event it is asked for: which events the sweep asks
        # for is what the kind decides, whatever this machine's perf may do.
        fake_perf = os.path.join(self.tmp, "perf-bin")
        os.makedirs(fake_perf)
        stand_in(fake_perf, "perf", 'events=; while [ "$1" != "--" ]; do case "$1" in '
                 '-o) out=$2; shift;; -e) events="$events $2"; shift;; esac; shift; done; '
                 'shift; for e in $events; do printf "7,,%s,1,100.00,,\\n" "$e"; done '
                 '> "$out"; exec "$@"')
        out = os.path.join(self.tmp, "two")
        done = sweep("run", "--bin", "base=" + BIN, "--bin", "mine=" + renamed, "--threads",
                     "1", "--hold", "10", "--wait", "10", "--iters", "1000", "--repeat", "2",
                     "--futex", "--out", out, "--no-plot",
                     env=dict(os.environ, PATH=fake_perf + ":" + os.environ["PATH"]))
        self.assertEqual(done.returncode, 0, done.stderr)
        runs = results.read_runs(os.path.join(out, "runs.csv"))
        self.assertEqual(sorted((r["build"], r["kind"], r["futex_ops"],
                                 r["futex_waits_per_acquisition"], r["round"]) for r in runs),
                         [(b, "default", "wait/wake", 0.007, n)
                          for b in ("base", "mine") for n in (0, 1)])
        with open(os.path.join(out, "meta.json")) as f:
            meta = json.load(f)
        self.assertEqual(meta["plan"]["build_kinds"], {"base": "default", "mine": "default"})
        self.assertEqual(sorted(meta["machine"]["binaries"]), ["base", "mine"])
        summary = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([(r["build"], r["kind"]) for r in summary],
                         [("base", "default"), ("mine", "default")])
        self.assertIn("mine t=1 h=10 w=10", done.stdout)

    def test_two_builds_of_one_name_are_refused(self):
        done = sweep("run", "--bin", "same=" + BIN, "--bin", "same=" + BIN, "--out",
                     os.path.join(self.tmp, "no"), "--no-plot")
        self.assertEqual((done.returncode, done.stdout), (exits.USAGE, ""))
        self.assertRegex(done.stderr, "^contend-sweep run: two builds named same .*\n$")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "no")))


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

    def test_each_value_is_the_spin_count_glibc_uses_in_its_runs(self):
        # glibc ignores what it cannot read of GLIBC_TUNABLES: a value that never reached
        # it would be measured as the default and recorded as itself. Before each run the
        # real adaptive build is started under gdb with the run's own environment and
        # stopped at main, where gdb reads the spin count glibc has set up for the
        # adaptive mutex's lock (__mutex_aconf); then the run goes ahead as usual.
        needs.require_tool(shutil.which("gdb"), "gdb not installed", self.id())
        if not static_contend():
            needs.skip("a sanitized build's glibc is a shared library whose spin count gdb "
                       "cannot name", self.id())
        from contend_sweep import counters
        adaptive = shlex.quote(os.path.join(os.path.dirname(BIN), "contend-adaptive"))
        for extra in ([], ["--futex"]):
            with self.subTest(extra=extra):
                if extra:  # the runs under perf, as counted runs are
                    needs.require_tool(shutil.which("perf"), "perf not installed (linux-perf)",
                                       self.id())
                    perf, why = counters.probe()
                    if perf is None:
                        needs.skip("perf cannot count the futex tracepoint here: " + why,
                                   self.id())
                where = os.path.join(self.tmp, "futex" if extra else "plain")
                os.mkdir(where)
                read = os.path.join(where, "read")
                wrapper = stand_in(where, "contend-adaptive",
                                   'gdb -q -batch -nx -ex "break main" -ex run -ex \'printf '
                                   '"spin count %%d\\n", *(int *)&__mutex_aconf\' -ex kill '
                                   '--args %s "$@" </dev/null 2>&1 | sed -n "s/^spin count //p"'
                                   ' >> %s\nexec %s "$@"'
                                   % (adaptive, shlex.quote(read), adaptive))
                out = os.path.join(where, "out")
                done = sweep("run", "--bin", wrapper, "--threads", "2", "--hold", "1",
                             "--wait", "1", "--iters", "1000", "--repeat", "2", "--tunable",
                             "glibc.pthread.mutex_spin_count=0,1000", *extra, "--out", out,
                             "--no-plot")
                self.assertEqual(done.returncode, 0, done.stderr)
                rows = results.read_runs(os.path.join(out, "runs.csv"))
                # The runs in the order they ran, each with what glibc read in it.
                claimed = [r["tunables"].split("=")[1] for r in rows]
                self.assertEqual(sorted(claimed), ["0", "0", "1000", "1000"])
                with open(read) as f:
                    self.assertEqual(f.read().split(), claimed)
                for r in rows:
                    self.assertEqual(r["futex_waits_per_acquisition"] is not None, bool(extra))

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
                [line] = [s for s in done.stderr.splitlines() if "not checked" not in s]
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


class ProgressOnTerminal(unittest.TestCase):
    """The progress line a sweep redraws on a terminal (a pty)."""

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
        # Each point's line once, when its last run is in.
        finished = re.findall(r"\r\x1b\[K(default t=\d h=\d+ w=10): fastest [\d.]+ slowest "
                              r"[\d.]+ ns/incr \(median of (\d)\)\r?\n", text)
        self.assertEqual(sorted(finished), [("default t=%d h=%d w=10" % (t, h), "2")
                                            for t in (1, 2) for h in (0, 10)])


class Interruptions(TempDirTest):
    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.tmp, "sweep")

    def start(self, held_from):
        """A sweep of the real contend, through a wrapper that holds the runs from the one
        numbered `held_from` (from 0) until the test lets them go: the sweep is still at
        work when the test ends it, however soon a fast machine would have finished it
        (and however long a busy one keeps the test from the CPU)."""
        self.go = os.path.join(self.tmp, "go")
        wrapper = stand_in(self.tmp, "contend",
                           # The count replaced whole: a run killed while writing it
                           # (the test kills the sweep then) leaves the old one, not none.
                           'n=$(cat "$0.n" 2>/dev/null); n=${n:-0}\n'
                           'echo $((n + 1)) > "$0.n.$$" && mv -f "$0.n.$$" "$0.n"\n'
                           'if [ "$n" -ge %d ]; then until [ -e %s ]; do sleep 0.05; done; fi\n'
                           'exec %s "$@"' % (held_from, shlex.quote(self.go), shlex.quote(BIN)))
        return subprocess.Popen([sys.executable, TOOL, "run", "--bin", wrapper, "--threads",
                                 "1,2", "--hold", "0,10", "--wait", "10", "--iters", "150000",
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
        open(self.go, "w").close()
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
        proc = self.start(held_from=3)
        self.wait_for_rows(proc, 3)
        proc.kill()
        proc.communicate()
        path = os.path.join(self.out, "runs.csv")
        before = results.read_runs(path)
        self.assertEqual(len(before), 3)
        with open(path, "a") as f:  # as if killed in the middle of writing a row
            f.write("default/t1/h0/w10/r9,default,1,0")
        self.resume_and_check(before)

    def test_ctrl_c_keeps_finished_runs_and_says_how_to_resume(self):
        proc = self.start(held_from=2)
        self.wait_for_rows(proc, 2)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn("run --resume " + self.out, err)
        before = results.read_runs(os.path.join(self.out, "runs.csv"))
        self.assertEqual(len(before), 2)
        self.resume_and_check(before)


class ChildLifetime(TempDirTest):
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
            iters = json.load(f)["plan"]["iters"]["1/10/10"]  # workers/hold/wait
        # Wide enough for a loaded machine; a target ignored (1 s) would give 1000.
        self.assertGreater(iters, 3000 * 0.5)
        self.assertLess(iters, 3000 * 2)
        [run] = results.read_runs(os.path.join(out, "runs.csv"))
        self.assertGreaterEqual(run["wall_s"], iters * 0.001)
        self.assertLess(run["wall_s"], 6)


class FailedRuns(TempDirTest):
    """Runs that fail or print what contend never prints: recorded, and the sweep goes on."""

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
                # A file name that is a build's name as it is (no blank).
                fake = stand_in(self.tmp, name.replace(" ", "-"), body)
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
        # --wait and --max-repeat both default to 100.
        for default, options in (("[default: 20]", 1), ("[default: 0,100,1000]", 1),
                                 ("[default: 100]", 2), ("[default: 600]", 1),
                                 ("[default: 1-%d, every CPU up to %d]" % (
                                     min(os.cpu_count(), kinds.MAX_THREADS),
                                     kinds.MAX_THREADS), 1)):
            self.assertEqual(text.count(default), options, default)
        self.assertIn("any of default,adaptive,pi,spin", text)

    def test_bad_usage_exits_2_with_a_clear_message(self):
        other = os.path.join(self.tmp, "other")
        self.assertEqual(sweep("run", "--bin", BIN, *TINY, "--out", other,
                               "--no-plot").returncode, 0)
        not_exec = os.path.join(self.tmp, "plain")
        open(not_exec, "w").close()
        fleet = os.path.join(self.tmp, "fleet")
        os.makedirs(fleet)
        with open(os.path.join(fleet, "fleet.json"), "w") as f:
            f.write("{}")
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
            # Options that would be ignored are refused.
            (["run", "--resume", other, "--futex"], "do not give --futex"),
            (["report", fleet, "--base", "a"], "%s is a fleet's: give one host's" % fleet),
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


class Planning(TempDirTest):
    """A plan from options, without the command line."""

    def test_defaults_and_the_kinds_found_beside_the_binary(self):
        p = plan.new_plan(cli.run_options(bin=[BIN], seed=3))
        # Every CPU, up to the most workers contend takes, whatever this machine's count.
        for cpus, most in ((1, 1), (2, 2), (kinds.MAX_THREADS, kinds.MAX_THREADS),
                           (256, kinds.MAX_THREADS)):
            with self.subTest(cpus=cpus), mock.patch("os.cpu_count", return_value=cpus):
                self.assertEqual(plan.new_plan(cli.run_options(bin=[BIN]))["threads"],
                                 list(range(1, most + 1)))
        self.assertEqual((p["hold"], p["wait"], p["repeat"], p["seed"]),
                         ([0, 100, 1000], [100], 20, 3))
        self.assertEqual(p["binaries"], {"default": os.path.abspath(BIN)})
        both = plan.new_plan(cli.run_options(bin=[BIN], kinds="spin,default"))
        self.assertEqual(both["kinds"], ["default", "spin"])
        self.assertEqual(both["binaries"]["spin"],
                         os.path.join(os.path.dirname(os.path.abspath(BIN)), "contend-spin"))

    def test_a_directory_is_new_continued_or_refused(self):
        out = os.path.join(self.tmp, "s")
        opts = cli.run_options(bin=[BIN], threads="1", hold="5", wait="5", iters=10,
                               repeat=1, out=out)
        out_dir, _, meta, lock = plan.prepare(opts)
        lock.release()
        self.assertIsNone(meta)
        self.assertEqual(sweep("run", "--bin", BIN, "--threads", "1", "--hold", "5", "--wait",
                               "5", "--iters", "10", "--repeat", "1", "--out", out,
                               "--no-plot").returncode, exits.OK)
        again_out, again_plan, meta, lock = plan.prepare(opts)
        lock.release()
        self.assertEqual((again_out, again_plan), (out, meta["plan"]))
        with self.assertRaisesRegex(exits.UsageError, "holds a different sweep"):
            plan.prepare(cli.run_options(bin=[BIN], threads="2", hold="5", wait="5",
                                         iters=10, repeat=1, out=out))
        _, resumed, _, lock = plan.prepare(cli.run_options(resume=out))
        self.assertEqual(resumed, meta["plan"])
        # The directory stays locked for as long as the descriptor is open.
        with self.assertRaisesRegex(results.BusyError, "in use"):
            plan.prepare(cli.run_options(resume=out))
        lock.release()

    def test_a_build_gone_since_the_sweep_began_is_named_as_the_sweep_knows_it(self):
        out = os.path.join(self.tmp, "s")
        build = stand_in(self.tmp, "mine", 'echo "1.00 2.00"')
        self.assertEqual(sweep("run", "--bin", "new=" + build, "--threads", "1", "--hold", "5",
                               "--wait", "5", "--iters", "10", "--repeat", "1", "--out", out,
                               "--no-plot").returncode, exits.OK)
        cases = [(lambda: os.chmod(build, 0o644), "not an executable file"),
                 (lambda: os.unlink(build), "no such file")]
        for change, words in cases:
            with self.subTest(words):
                change()
                with self.assertRaises(exits.UsageError) as caught:
                    plan.prepare(cli.run_options(resume=out))
                self.assertEqual(str(caught.exception),
                                 f"--resume {out}: build new, {build}: {words}")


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

    def test_stdout_holds_what_the_command_is_for_and_stderr_the_files_made_on_the_way(self):
        cmp, page = os.path.join(self.tmp, "paths"), os.path.join(self.tmp, "paths.html")
        data = os.path.join(self.tmp, "paths.json")
        charts = ["figures.svg", "figures.png", "fairness.svg", "fairness.png"]
        compare = sweep("compare", self.a, self.b, "--out", cmp, "--json", data)
        plotted = sweep("plot", self.a, "--out", cmp)
        reported = sweep("report", self.a, "-o", page)
        # (command, done, stdout's own lines or None for a table, files named on stderr)
        cases = [("run", self.run_a, None,
                  [os.path.join(self.a, f) for f in charts + ["report.html"]]),
                 ("compare", compare, None,
                  [data] + [os.path.join(cmp, f) for f in ("verdict.svg", "verdict.png",
                                                           "compare.svg", "compare.png")]),
                 ("plot", plotted, [os.path.join(cmp, f) for f in charts], []),
                 ("report", reported, [page], [])]
        for command, done, lines, made in cases:
            with self.subTest(command=command):
                self.assertEqual(done.returncode, 0, done.stderr)
                if lines is not None:
                    self.assertEqual(done.stdout.splitlines(), lines)
                self.assertNotIn("wrote ", done.stdout)
                self.assertEqual([line[len("wrote "):] for line in done.stderr.splitlines()
                                  if line.startswith("wrote ")], made)
        self.assertEqual(self.run_a.stdout.splitlines()[-1], "%s: 8 runs, 0 failed; summary in "
                         "%s" % (self.a, os.path.join(self.a, "summary.csv")))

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
        # The command to paste: the tool as it was invoked (here by its full path).
        self.assertIn("draw them later with: %s plot %s" % (shlex.quote(TOOL), shlex.quote(out)),
                      done.stderr)
        compared = sweep("compare", out, out, env=env)
        self.assertEqual(compared.returncode, 0, compared.stderr)
        self.assertIn("contend-sweep compare: charts not drawn: gnuplot not found",
                      compared.stderr)
        from contend_sweep import plot
        plotted = sweep("plot", out, env=env)
        self.assertEqual(plotted.returncode, 1)
        self.assertEqual(plotted.stderr.splitlines(),
                         ["contend-sweep plot: gnuplot not found: " + plot.INSTALL_HINT])


class KindsInOneSweep(unittest.TestCase):
    """A sweep over two lock kinds, each run recorded with its own."""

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
