#!/usr/bin/env python3
"""A sweep's bench.out, read by glibc's own benchtests scripts: validate_benchout.py
accepts it and compare_bench.py compares two of them. The scripts come from the glibc
source tarball that Debian's glibc-source ships (unpacked here, never installed); they
need python3-jsonschema and python3-matplotlib. The sweeps are made by stand-ins for
contend, whose figures are fixed: nothing here rests on a measurement.
"""
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from helpers.sweep_helpers import TOOL, TempDirTest, read_csv, stand_in, sweep
from contend_sweep import benchout
from contend_sweep.point import Point
from helpers import needs

TARBALL = "/usr/src/glibc/glibc-2.36.tar.xz"
SCRIPTS = "glibc-2.36/benchtests/scripts/"
THEIRS = ("benchout.schema.json", "import_bench.py", "validate_benchout.py",
          "compare_bench.py")
# Their scripts run under the system's Python, whose Debian packages they import.
PYTHON = "/usr/bin/python3"


def system_python_has(*modules):
    return os.path.exists(PYTHON) and subprocess.run(
        [PYTHON, "-c", "import " + ", ".join(modules)], capture_output=True).returncode == 0


GRID = ["--threads", "1,2", "--hold", "1", "--wait", "3", "--iters", "10", "--repeat", "3",
        "--no-plot"]


def make_sweep(directory, out, figures, name="contend", fail_at=None, *extra):
    """A sweep of a stand-in that prints `figures`, failing at `fail_at` workers."""
    fail = f'[ "$1" = {fail_at} ] && exit 3; ' if fail_at else ""
    fake = stand_in(directory, name, fail + f'echo "{figures}"')
    done = sweep("run", "--bin", fake, *GRID, *extra, "--out", out)
    return done, os.path.join(out, "bench.out")


@needs.with_tool(os.path.exists(TARBALL), "glibc's source tarball is missing (glibc-source)")
@needs.with_tool(system_python_has("jsonschema"), "python3-jsonschema is not installed")
@needs.with_tool(system_python_has("matplotlib"), "python3-matplotlib is not installed")
class GlibcScripts(unittest.TestCase):
    """bench.out as glibc's benchtests scripts read it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.scripts = os.path.join(cls.tmp, "scripts")
        os.makedirs(cls.scripts)
        # Read up to the last of them only: the scripts sit near the start of the
        # tarball, and all of it takes seconds to decompress.
        wanted = {SCRIPTS + name for name in THEIRS}
        with tarfile.open(TARBALL) as tar:
            for member in tar:
                if member.name in wanted:
                    wanted.discard(member.name)
                    with tar.extractfile(member) as src, open(os.path.join(
                            cls.scripts, os.path.basename(member.name)), "wb") as dst:
                        shutil.copyfileobj(src, dst)
                if not wanted:
                    break
        if wanted:
            raise AssertionError("%s lacks %s" % (TARBALL, ", ".join(sorted(wanted))))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def theirs(self, script, *args):
        # compare_bench.py draws its charts into the working directory, with pylab.
        return subprocess.run([PYTHON, os.path.join(self.scripts, script), *args],
                              capture_output=True, text=True, timeout=300, cwd=self.tmp,
                              env=dict(os.environ, MPLBACKEND="Agg"))

    def test_validate_benchout_accepts_every_sweep_and_compare_bench_reads_two(self):
        # Tunables in the names and a point that never ran. (A build's name holds no
        # character their schema refuses in a variant's name; older records' names that
        # do are replaced, as the Contents tests show.)
        tunable = ["--tunable", "glibc.pthread.mutex_spin_count=0,100"]
        before, a = make_sweep(self.tmp, os.path.join(self.tmp, "a"), "1.00 2.00",
                               "contend", None, *tunable)
        after, b = make_sweep(self.tmp, os.path.join(self.tmp, "b"), "1.50 2.00",
                              "contend", None, *tunable)
        odd, c = make_sweep(self.tmp, os.path.join(self.tmp, "c"), "1.00 2.00",
                            "contend-odd", 2)
        for done in (before, after):
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(odd.returncode, 1, odd.stderr)  # the failed runs
        schema = os.path.join(self.scripts, "benchout.schema.json")
        for path in (a, b, c):
            with self.subTest(path=path):
                done = self.theirs("validate_benchout.py", path, schema)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("is valid", done.stdout)
        done = self.theirs("compare_bench.py", a, b, "--threshold", "10")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The fastest worker is 50 % slower at every point, the slowest unchanged: their
        # '---' lines (a rise from the first file to the second) name every variant of
        # the one function, and nothing of the other.
        for threads in (1, 2):
            for spins in (0, 100):
                variant = ("type=default,glibc.pthread.mutex_spin_count=%d,non_crt_len=3,"
                           "crt_len=1,threads=%d" % (spins, threads))
                with self.subTest(variant=variant):
                    self.assertIn("--- contend_fastest(%s)[min]: (50.00%%) from 1 to 1.5"
                                  % variant, done.stdout)
                    self.assertIn("--- contend_fastest(%s)[mean]: (50.00%%) from 1 to 1.5"
                                  % variant, done.stdout)
        self.assertNotIn("contend_slowest", done.stdout)


class Contents(TempDirTest):
    """What bench.out holds: the runs of runs.csv, point by point, in the order made."""

    def test_every_good_run_of_a_point_is_in_its_variant(self):
        done, path = make_sweep(self.tmp, os.path.join(self.tmp, "s"), "1.25 2.50",
                                "contend-pi", 2)
        self.assertEqual(done.returncode, 1, done.stderr)  # the runs at 2 workers failed
        with open(path) as f:
            out = json.load(f)
        runs = read_csv(os.path.join(self.tmp, "s", "runs.csv"))
        good = [r for r in runs if r["status"] == "ok"]
        self.assertEqual(len(good), 3)
        self.assertEqual(out["timing_type"], "clock_gettime")
        self.assertEqual(sorted(out["functions"]), ["contend_fastest", "contend_slowest"])
        for figure, value in (("fastest", 1.25), ("slowest", 2.5)):
            with self.subTest(figure):
                variants = out["functions"]["contend_" + figure]
                # No variant for the point whose every run failed.
                self.assertEqual(list(variants),
                                 ["type=pi,non_crt_len=3,crt_len=1,threads=1"])
                entry = variants["type=pi,non_crt_len=3,crt_len=1,threads=1"]
                walls = sum(float(r["wall_s"]) for r in good)
                # As glibc's benchtests: the ns measured and the count they are over (3
                # runs of 10 iterations of 1 + 3 increments), whose ratio is the mean.
                self.assertEqual(entry, {
                    "duration": 120 * value, "iterations": 120.0,
                    "wall-sec": entry["wall-sec"], "mean": value, "min": value,
                    "max": value, "stdev": 0.0, "timings": [value] * 3})
                self.assertAlmostEqual(entry["wall-sec"], walls, places=5)

    def test_the_statistics_of_the_runs_in_the_order_made(self):
        rows = [{"kind": "default", "threads": 2, "hold": 5, "wait": 7, "tunables": "",
                 "status": status, "fastest_ns": f, "slowest_ns": s, "iters": iters,
                 "wall_s": 0.5, "rep": rep}
                for rep, (status, f, s, iters) in enumerate(
                    [("ok", 3.0, 4.0, 10), ("failed", None, None, 10), ("ok", 1.0, 6.0, 30),
                     ("ok", 2.0, 5.0, 20)])]
        entry = benchout.variant([r for r in rows if r["status"] == "ok"], "fastest")
        # Each run's ns per increment times its increments, 5 + 7 an iteration.
        self.assertEqual(entry, {"duration": (3.0 * 10 + 1.0 * 30 + 2.0 * 20) * 12,
                                 "iterations": 60.0 * 12, "wall-sec": 1.5, "mean": 2.0,
                                 "min": 1.0, "max": 3.0, "stdev": 1.0,
                                 "timings": [3.0, 1.0, 2.0]})
        single = benchout.bench_out(rows[:1])["functions"]["contend_slowest"]
        self.assertEqual(single, {"type=default,non_crt_len=7,crt_len=5,threads=2": {
            "duration": 480.0, "iterations": 120.0, "wall-sec": 0.5, "mean": 4.0, "min": 4.0,
            "max": 4.0, "timings": [4.0]}})  # no stdev of a single run

    def test_variant_names_as_bench_pthread_mutex_locks_names_them(self):
        cases = [
            (Point("adaptive", 4, 100, 10), "type=adaptive,non_crt_len=10,crt_len=100,"
             "threads=4"),
            (Point("default", 1, 0, 32, "glibc.a.b=0:glibc.c.d=5"),
             "type=default,glibc.a.b=0,glibc.c.d=5,non_crt_len=32,crt_len=0,threads=1"),
            # Characters the schema refuses in a variant's name.
            (Point("my lock+1", 2, 1, 1, "glibc.a.b=+5"),
             "type=my_lock_1,glibc.a.b=_5,non_crt_len=1,crt_len=1,threads=2"),
        ]
        for point, name in cases:
            with self.subTest(point=point):
                self.assertEqual(benchout.variant_name(point), name)

    def test_points_alike_once_named_keep_a_variant_each(self):
        rows = [{"kind": kind, "threads": 1, "hold": 1, "wait": 1, "tunables": "",
                 "status": "ok", "fastest_ns": f, "slowest_ns": f, "iters": 1, "wall_s": 1.0,
                 "rep": 0} for kind, f in (("a+b", 1.0), ("a b", 2.0))]
        variants = benchout.bench_out(rows)["functions"]["contend_fastest"]
        self.assertEqual({name: v["timings"] for name, v in variants.items()},
                         {"type=a_b,non_crt_len=1,crt_len=1,threads=1": [2.0],
                          "type=a_b,non_crt_len=1,crt_len=1,threads=1_": [1.0]})

    def test_the_tool_writes_it_with_the_standard_library_alone(self):
        # Their scripts need jsonschema and matplotlib; the tool must not: -S leaves out
        # every site directory, where those live.
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "s")
        done = subprocess.run([sys.executable, "-S", TOOL, "run", "--bin", fake, *GRID,
                               "--out", out], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "bench.out")) as f:
            self.assertEqual(len(json.load(f)["functions"]["contend_slowest"]), 2)

    def test_a_sweep_made_before_gets_its_bench_out_on_resume(self):
        done, path = make_sweep(self.tmp, os.path.join(self.tmp, "s"), "1.00 2.00")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(path) as f:
            written = f.read()
        os.unlink(path)
        done = sweep("run", "--resume", os.path.join(self.tmp, "s"), "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), written)


if __name__ == "__main__":
    unittest.main(verbosity=2)
