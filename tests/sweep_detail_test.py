#!/usr/bin/env python3
"""contend-sweep run --detail and --cpus against the real contend-detail companions: the
records each run leaves, the placement meta.json keeps, compare's paired ratios of the
waits and the throughput on the why line, the page's wait distribution, and what the
options refuse. No measured figure is held to a value.
Environment: CONTEND_BIN, the contend executable (its companions beside it)."""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from helpers import needs
from helpers.sweep_helpers import BIN, sweep
from contend_sweep import detail_records

BUILD = os.path.dirname(BIN)


def first_cpu():
    return min(os.sched_getaffinity(0))


class DetailSweep(unittest.TestCase):
    """One tiny sweep of two builds with --detail and a CPU list, read every way."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.out = os.path.join(cls.tmp, "sweep")
        # Both workers on one CPU: the list is met on any machine, and worker 1's CPU is
        # not CPU 1, as contend's would be.
        cls.cpus = "%d,%d" % (first_cpu(), first_cpu())
        cls.grid = ["--bin", "a=" + BIN, "--bin", "b=" + os.path.join(BUILD, "contend-adaptive"),
                    "--threads", "1,2", "--hold", "10", "--wait", "10", "--iters", "2000",
                    "--repeat", "2", "--seed", "3", "--out", cls.out, "--no-plot"]
        cls.done = sweep("run", "--detail", "--cpus", cls.cpus, *cls.grid)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_every_run_leaves_its_companions_record(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        with open(os.path.join(self.out, "runs.csv")) as f:
            runs = {r["run_id"]: r for r in csv.DictReader(f)}
        with open(os.path.join(self.out, "detail.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(sorted(line["run_id"] for line in lines), sorted(runs))
        kinds = {"a": "default", "b": "adaptive"}
        for line in lines:
            record, run = line["record"], runs[line["run_id"]]
            self.assertEqual(record["kind"], kinds[line["build"]])
            self.assertEqual(record["num_threads"], int(run["threads"]))
            self.assertEqual([w["cpu"] for w in record["workers"]],
                             [first_cpu()] * int(run["threads"]))
            # The row's figures are the record's, as contend would print them.
            self.assertEqual([float(run["fastest_ns"]), float(run["slowest_ns"])],
                             record["figures"])

    def test_detail_csv_holds_each_points_medians(self):
        with open(os.path.join(self.out, "detail.csv")) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(sorted((r["build"], r["threads"]) for r in rows),
                         [("a", "1"), ("a", "2"), ("b", "1"), ("b", "2")])
        for r in rows:
            self.assertEqual((r["runs"], r["cpus"]), ("2", self.cpus))
            order = [float(r[k]) for k in ("wait_p50_ns_median", "wait_p90_ns_median",
                                           "wait_p99_ns_median", "wait_max_ns_median")]
            self.assertEqual(order, sorted(order))
            self.assertGreater(float(r["acquisitions_per_s_median"]), 0)
            # Medians to summary.csv's 6 significant digits, not a float's noise.
            for k in detail_records.SUMMARY[len(detail_records.POINT) + 2:]:
                self.assertEqual(r[k], "%.6g" % float(r[k]), k)

    def test_results_json_counts_the_waits_of_each_run(self):
        with open(os.path.join(self.out, "results.json")) as f:
            entries = [b for b in json.load(f)["benchmarks"] if b["run_type"] == "iteration"]
        self.assertEqual(len(entries), 16)  # 8 runs, each with its two figures
        for b in entries:
            self.assertLessEqual(b["wait_p50_ns"], b["wait_p99_ns"])
            self.assertGreater(b["acquisitions_per_s"], 0)

    def test_meta_keeps_the_placement(self):
        with open(os.path.join(self.out, "meta.json")) as f:
            detail = json.load(f)["plan"]["detail"]
        self.assertEqual(detail["cpus"], self.cpus)
        self.assertEqual(detail["placement"]["cpus"], [first_cpu()] * 2)
        self.assertEqual(sorted(os.path.basename(p) for p in detail["companions"].values()),
                         ["contend-detail", "contend-detail-adaptive"])

    def test_compare_pairs_the_waits_and_the_throughput(self):
        done = sweep("compare", self.out, "--base", "a", "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        why = [line for line in done.stdout.splitlines() if line.split()[:1] == ["why"]]
        self.assertEqual(len(why), 2, done.stdout)
        for line in why:
            for words in ("wait p50 ", "wait p99 ", "acquisitions/s "):
                self.assertIn(words, line)

    def test_compare_against_a_sweep_of_contend_says_the_figures_are_not_alike(self):
        plain = os.path.join(self.tmp, "plain")
        grid = self.grid[:self.grid.index("--out")] + ["--out", plain, "--no-plot"]
        self.assertEqual(sweep("run", *grid).returncode, 0)
        said = "warning: sweep ran contend-detail (run --detail) and plain ran contend"
        # Either one the base; two sweeps of contend-detail are alike.
        for dirs, warned in (([self.out, plain], True), ([plain, self.out], True),
                             ([self.out, self.out], False)):
            done = sweep("compare", *dirs, "--no-plot")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(said in done.stderr, warned, dirs)
            self.assertEqual("contend-detail" in done.stderr, warned, dirs)

    def test_compare_of_sweeps_placed_apart_says_so(self):
        # The same sweep as if its workers had sat elsewhere.
        elsewhere = os.path.join(self.tmp, "elsewhere")
        shutil.copytree(self.out, elsewhere)
        with open(os.path.join(elsewhere, "meta.json")) as f:
            meta = json.load(f)
        meta["plan"]["detail"]["placement"]["cpus"] = [first_cpu(), first_cpu() + 1]
        with open(os.path.join(elsewhere, "meta.json"), "w") as f:
            json.dump(meta, f)
        said = ("warning: sweep placed its workers on CPUs %d,%d and elsewhere on CPUs %d,%d "
                "(run --cpus): their figures differ by the placement too"
                % (first_cpu(), first_cpu(), first_cpu(), first_cpu() + 1))
        for dirs, warned in (([self.out, elsewhere], True), ([self.out, self.out], False)):
            done = sweep("compare", *dirs, "--no-plot")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(said in done.stderr, warned, done.stderr)

    def test_a_sweep_like_this_one_runs_the_companions_placed_alike(self):
        like = os.path.join(self.tmp, "like")
        done = sweep("run", "--like", self.out, "--bin", "a=" + BIN, "--out", like,
                     "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(like, "meta.json")) as f:
            self.assertEqual(json.load(f)["plan"]["detail"]["placement"]["cpus"],
                             [first_cpu()] * 2)
        with open(os.path.join(like, "detail.jsonl")) as f:
            self.assertEqual(len(f.readlines()), 4)
        for option in (["--detail"], ["--cpus", "compact"]):
            done = sweep("run", "--like", self.out, *option, "--out", like + "2", "--no-plot")
            self.assertEqual((done.returncode, done.stderr.strip()), (
                2, "contend-sweep run: --like %s takes %s from the sweep there: do not give "
                "it" % (self.out, option[0])))

    def test_resume_makes_the_lost_run_with_its_companion(self):
        copy = os.path.join(self.tmp, "resumed")
        shutil.copytree(self.out, copy)
        with open(os.path.join(copy, "runs.csv")) as f:
            lines = f.readlines()
        lost = next(csv.reader([lines[-1]]))[0]
        with open(os.path.join(copy, "runs.csv"), "w") as f:
            f.writelines(lines[:-1])
        done = sweep("run", "--resume", copy, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(copy, "detail.jsonl")) as f:
            made = [json.loads(line) for line in f]
        # The lost run made again by the companion, its record appended.
        self.assertEqual(made[-1]["run_id"], lost)
        self.assertEqual(len(made), 9)
        with open(os.path.join(copy, "detail.csv")) as f:
            self.assertEqual({r["runs"] for r in csv.DictReader(f)}, {"2"})

    def test_records_edited_into_no_numbers_are_left_out_of_the_page_and_compare(self):
        copy = os.path.join(self.tmp, "edited")
        shutil.copytree(self.out, copy)
        path = os.path.join(copy, "detail.jsonl")
        with open(path) as f:
            lines = [json.loads(line) for line in f]
        for line, p50 in zip(lines, ("slow", 1e999, {}, None)):
            line["record"]["wait_ns"]["p50"] = p50
        with open(path, "w") as f:
            f.writelines(json.dumps(line) + "\n" for line in lines)
        for command in (["report", copy, "-o", os.path.join(copy, "page.html")],
                        ["compare", copy, "--base", "a", "--no-plot"]):
            done = sweep(*command)
            self.assertEqual((done.returncode, done.stderr.count("Traceback")), (0, 0),
                             done.stderr)

    def test_a_placement_edited_in_meta_json_is_refused_in_one_line(self):
        copy = os.path.join(self.tmp, "placed")
        for nodes in (5, [0, "a"]):
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(self.out, copy)
            path = os.path.join(copy, "meta.json")
            with open(path) as f:
                meta = json.load(f)
            meta["plan"]["detail"]["placement"]["nodes"] = nodes
            with open(path, "w") as f:
                json.dump(meta, f)
            for command in ("report", "plot"):
                done = sweep(command, copy, "-o" if command == "report" else "--out",
                             os.path.join(copy, "drawn"))
                self.assertEqual((done.returncode, len(done.stderr.splitlines())), (1, 1),
                                 done.stderr)
                self.assertIn("plan.detail.placement.nodes", done.stderr)

    def test_resume_refuses_a_placement_this_machine_no_longer_meets(self):
        copy = os.path.join(self.tmp, "moved")
        shutil.copytree(self.out, copy)
        with open(os.path.join(copy, "runs.csv")) as f:
            lines = f.readlines()
        with open(os.path.join(copy, "runs.csv"), "w") as f:
            f.writelines(lines[:-1])
        # As if the second CPU the workers had were gone since.
        path = os.path.join(copy, "meta.json")
        with open(path) as f:
            meta = json.load(f)
        meta["plan"]["detail"]["placement"]["cpus"] = [first_cpu(), 4095]
        with open(path, "w") as f:
            json.dump(meta, f)
        done = sweep("run", "--resume", copy, "--no-plot")
        self.assertEqual((done.returncode, done.stderr.strip()), (
            2, "contend-sweep run: %s: its workers were placed on CPUs %d,4095 when the sweep "
            "began, and CPU 4095 is not one they can run on now" % (copy, first_cpu())))
        with open(os.path.join(copy, "runs.csv")) as f:
            self.assertEqual(len(f.readlines()), len(lines) - 1)

    def test_the_same_out_refuses_another_placement_or_no_detail(self):
        for args, line in ((["--detail", "--cpus", "%d,%d,%d" % ((first_cpu(),) * 3)],
                            "holds a sweep with --cpus %s" % self.cpus),
                           ([], "holds a sweep with --detail")):
            done = sweep("run", *args, *self.grid)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn(line, done.stderr)

    def test_the_page_draws_each_points_waits(self):
        page = os.path.join(self.tmp, "page.html")
        done = sweep("report", self.out, "-o", page)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page) as f:
            text = f.read()
        self.assertIn("Waits of each acquisition", text)
        self.assertEqual(text.count('aria-label="waits at t='), 2)
        self.assertIn("%s: workers on CPUs %d, %d" % (self.cpus, first_cpu(), first_cpu()),
                      text)


class DetailRefusals(unittest.TestCase):
    """Each refused with one line and the usage status, before any run."""

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            alone = os.path.join(tmp, "contend")
            shutil.copy(BIN, alone)
            cases = [
                (["--cpus", "spread"], "--cpus places the workers through contend-detail: "
                 "add --detail"),
                (["--detail", "--cpus", "0,x"], "--cpus 0,x: expected compact, spread or a "
                 "CPU list such as 0,2,4-7"),
                # Not the default placement, which an empty list is not.
                (["--detail", "--cpus", ""], "--cpus '': expected compact, spread or a "
                 "CPU list such as 0,2,4-7"),
                (["--detail", "--cpus", "%d" % first_cpu(), "--threads", "2"],
                 "--cpus %d: 1 CPU for 2 workers" % first_cpu()),
                (["--detail", "--cpus", "4096"], "--cpus 4096: CPU 4096 is not one the "
                 "workers can run on"),
                # On a CPU this process may use: CPU 0, the default's, is not always one.
                (["--detail", "--cpus", "%d" % first_cpu(), "--bin", alone],
                 "--detail: build default has no contend-detail beside %s" % alone),
            ]
            # Without --cpus, worker i on CPU i: named for what it is, not as a --cpus the
            # user never typed.
            workers = max(os.sched_getaffinity(0)) + 2
            if workers <= 128:
                gone = min(set(range(workers)) - os.sched_getaffinity(0))
                cases.append((["--detail", "--threads", str(workers)],
                              "--detail puts worker i on CPU i without --cpus (CPUs 0-%d): "
                              "CPU %d is not one the workers can run on; give --cpus to "
                              "place them otherwise" % (workers - 1, gone)))
            for args, line in cases:
                out = os.path.join(tmp, "out")
                given = args if "--threads" in args else args + ["--threads", "1"]
                if "--bin" not in given:
                    given = given + ["--bin", BIN]
                done = sweep("run", *given, "--iters", "100", "--out", out, "--no-plot")
                self.assertEqual((done.returncode, done.stdout, done.stderr.strip()),
                                 (2, "", "contend-sweep run: " + line), args)
                self.assertFalse(os.path.exists(out), args)


class DetailWarnings(unittest.TestCase):
    """What the sweep warns of before its first run, with its workers placed."""

    def test_no_worker_is_said_unpinned_where_the_companion_binds_every_one(self):
        cpu = first_cpu()
        with tempfile.TemporaryDirectory() as tmp:
            # One CPU to run on: contend's worker 1 goes to CPU 1 (or 0), out of reach;
            # the companion's both go to the CPU listed.
            for detail, warned in ((["--detail", "--cpus", "%d,%d" % (cpu, cpu)], False),
                                   ([], True)):
                done = sweep("run", *detail, "--bin", BIN, "--threads", "2", "--hold", "10",
                             "--wait", "10", "--iters", "100", "--repeat", "1", "--out",
                             os.path.join(tmp, str(warned)), "--no-plot",
                             preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual("more workers than CPUs that can be bound" in done.stderr,
                                 warned, done.stderr)


class CompanionRecords(unittest.TestCase):
    """A companion whose output is not the record of the run asked: each run fails saying
    so, and nothing of it is kept as waits."""

    def test_output_that_is_not_the_runs_record_fails_the_run(self):
        # The record of one worker, 100 iterations, hold and wait 10, as the sweep asks.
        good = {"format": "contend-detail 1", "kind": "default", "num_threads": 1,
                "num_iters": 100, "hold_count": 10, "wait_count": 10, "figures": [1.0, 2.0],
                "acquisitions_per_s": 5,
                "wait_ns": {"p50": 1, "p90": 1, "p99": 1, "p99.9": 1, "max": 1}}
        other = "the companion measured another run"
        cases = [
            ("the run's record", json.dumps(good), None),
            ("contend's own line", "1.00 2.00", "unexpected output"),
            ("no waits", json.dumps(dict(good, wait_ns=None)), "unexpected output"),
            ("a wait that is no number",
             json.dumps(dict(good, wait_ns=dict(good["wait_ns"], p99="slow"))),
             "unexpected output"),
            ("no throughput", json.dumps({k: v for k, v in good.items()
                                          if k != "acquisitions_per_s"}), "unexpected output"),
            ("another lock's", json.dumps(dict(good, kind="adaptive")), other),
            ("other iterations", json.dumps(dict(good, num_iters=1000)), other),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(BIN, os.path.join(tmp, "contend"))
            companion = os.path.join(tmp, "contend-detail")
            for name, output, error in cases:
                with open(companion, "w") as f:
                    f.write("#!/bin/sh\ncat <<'EOF'\n%s\nEOF\n" % output)
                os.chmod(companion, 0o755)
                with self.subTest(name):
                    out = os.path.join(tmp, name)
                    done = sweep("run", "--detail", "--cpus", str(first_cpu()), "--bin",
                                 os.path.join(tmp, "contend"), "--threads", "1", "--hold",
                                 "10", "--wait", "10", "--iters", "100", "--repeat", "2",
                                 "--out", out, "--no-plot")
                    self.assertEqual(done.returncode, 1 if error else 0, done.stderr)
                    with open(os.path.join(out, "runs.csv")) as runs:
                        self.assertEqual({r["status"] for r in csv.DictReader(runs)},
                                         {"failed" if error else "ok"})
                    with open(os.path.join(out, "detail.jsonl")) as lines:
                        self.assertEqual(len(lines.readlines()), 0 if error else 2)
                    if error:
                        self.assertIn("2 runs failed: " + error, done.stderr)


class DetailFullDisk(unittest.TestCase):
    """A tmpfs of a few pages: detail.jsonl fills in the middle of a record."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            needs.skip("needs root to mount a tmpfs", self.id())
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20k", "tmpfs", self.tmp],
                          capture_output=True).returncode != 0:
            needs.skip("cannot mount a tmpfs here", self.id())
        self.addCleanup(subprocess.run, ["umount", "-l", self.tmp], capture_output=True)

    def test_every_run_recorded_keeps_its_record_through_a_resume(self):
        out = os.path.join(self.tmp, "s")
        done = sweep("run", "--detail", "--bin", BIN, "--cpus", "%d,%d" % ((first_cpu(),) * 2),
                     "--threads", "2", "--hold", "10", "--wait", "10,20", "--iters", "200",
                     "--repeat", "20", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("detail.jsonl: No space left on device", done.stderr)
        subprocess.run(["mount", "-o", "remount,size=4m", self.tmp], check=True)
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "runs.csv")) as f:
            runs = [r["run_id"] for r in csv.DictReader(f)]
        with open(os.path.join(out, "detail.jsonl")) as f:
            # Every line reads: the one cut short is not glued to the next.
            lines = [json.loads(line)["run_id"] for line in f]
        self.assertEqual(len(runs), 40)
        self.assertEqual(set(lines), set(runs))
        with open(os.path.join(out, "detail.csv")) as f:
            self.assertEqual([r["runs"] for r in csv.DictReader(f)], ["20", "20"])


if __name__ == "__main__":
    sys.exit(unittest.main())
