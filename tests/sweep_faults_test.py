#!/usr/bin/env python3
"""contend-sweep under real faults: a full disk (a tiny tmpfs), signals at random moments,
two writers on one directory, corrupted files, inputs that cannot be measured. Whatever
happens: no finished run lost or counted twice, no hang, no traceback, no wrong success.

Environment: CONTEND_BIN, the contend executable. The full-disk tests need root (mount);
without it they are skipped.
"""
import csv
import io
import json
import math
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import unittest

from helpers.sweep_helpers import (BIN, RUNS_CSV_COLUMNS, SH_OFFSET, SH_SIZE,
                                   SUMMARY_CSV_COLUMNS, SUMMARY_CSV_COLUMNS_FIRST, TOOL,
                                   TempDirTest, pid_alive, snapshot, stand_in, static_contend,
                                   sweep, symtab_edited)
from contend_sweep import exits, grid, results
from helpers import needs
from helpers.sweep_fixtures import failed_rows, fixture_meta, rows, run_rows, write_sweep_dir

GRID = ["--threads", "1,2", "--hold", "1", "--wait", "1,2", "--iters", "10"]
# The lines run prints of the machine before its runs, where this one gives cause.
MACHINE_WARNING = re.compile(r"warning: (frequency governor is .*, not performance: |CPUs "
                             r"[\d,]+ are SMT siblings: |--threads [\d,]+: more workers than "
                             r"CPUs that can be bound )")


def with_field(line, column, value):
    """A runs.csv line (of a run without quoted fields) with one column replaced."""
    fields = line.split(b",")
    fields[RUNS_CSV_COLUMNS.index(column)] = value
    return b",".join(fields)


def planned_ids(out):
    with open(os.path.join(out, "meta.json")) as f:
        return sorted(r["id"] for r in grid.plan_runs(json.load(f)["plan"]))


class Scratch(TempDirTest):
    """A scratch directory, and what every fault must leave true."""

    def assert_complete(self, out):
        """Every planned run recorded exactly once, read back through the tool's reader."""
        rows = results.read_runs(os.path.join(out, "runs.csv"))
        self.assertEqual(sorted(r["run_id"] for r in rows), planned_ids(out))
        return rows

    def assert_one_line_error(self, done, status, *words, after_progress=False):
        """The command failed with `status` and one line holding `words` (the last line,
        after the progress lines of the runs that finished, if `after_progress`)."""
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        # Less what run says of the machine before its runs, which is not the error: a
        # governor, SMT siblings, a worker's CPU that is not this process's (one CPU, a
        # cpuset without CPU 0 or 1).
        lines = [line for line in done.stderr.strip().splitlines()
                 if not MACHINE_WARNING.match(line)]
        if not after_progress:
            self.assertEqual(len(lines), 1, done.stderr)
        for w in words:
            self.assertIn(w, lines[-1])


class Corruption(Scratch):
    """Files of a sweep damaged between runs: one line naming the file and the place,
    status 1, the directory untouched."""

    def make_sweep(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "s")
        done = sweep("run", "--bin", fake, *GRID, "--repeat", "2", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        return out

    def test_each_corruption_is_named_and_changes_nothing(self):
        out = self.make_sweep()
        runs, meta = os.path.join(out, "runs.csv"), os.path.join(out, "meta.json")
        with open(runs, "rb") as f:
            good_runs = f.read()
        with open(meta, "rb") as f:
            good_meta = f.read()
        lines = good_runs.split(b"\n")
        cases = [
            ("wrong header", runs, b"a,b,c\n" + b"\n".join(lines[1:]), "runs.csv: line 1"),
            ("header repeated", runs, good_runs + lines[0] + b"\n", "header repeated"),
            ("number that does not parse", runs,
             b"\n".join(lines[:1] + [with_field(lines[1], "threads", b"x")] + lines[2:]),
             "threads 'x' is not a number"),
            # Read as the writer writes: its two statuses, ASCII digits alone.
            ("status in capitals", runs,
             b"\n".join(lines[:1] + [with_field(lines[1], "status", b"OK")] + lines[2:]),
             "line 2: status 'OK' is not ok or failed"),
            ("round with a separator", runs,
             b"\n".join(lines[:1] + [with_field(lines[1], "round", b"1_0")] + lines[2:]),
             "line 2: round '1_0' is not a number"),
            ("rep in fullwidth digits", runs,
             b"\n".join(lines[:1] + [with_field(lines[1], "rep", "\uff11".encode())]
                        + lines[2:]), "line 2: rep '\uff11' is not a number"),
            ("a figure with a separator", runs,
             b"\n".join(lines[:1] + [with_field(lines[1], "fastest_ns", b"1_0.5")]
                        + lines[2:]), "line 2: fastest_ns '1_0.5' is not a number"),
            ("row cut in the middle of the file", runs,
             b"\n".join(lines[:2] + [lines[2][:20]] + lines[3:]), "fields, expected"),
            ("not UTF-8", runs, good_runs.replace(b"default", b"d\xffefault", 1),
             "not UTF-8"),
            ("NUL in a kind", runs,
             b"\n".join(lines[:1] + [with_field(lines[1], "kind", b"def\0ault")] + lines[2:]),
             "line 2: kind 'def\\x00ault' holds a control character"),
            ("ESC in tunables", runs,
             b"\n".join(lines[:2] + [with_field(lines[2], "tunables", b"\x1b[31m")]
                        + lines[3:]), "line 3: tunables"),
            ("meta.json kind with a NUL", meta,
             good_meta.replace(b'"default"', b'"def\\u0000ault"', 1), "plan.kinds"),
            ("meta.json truncated", meta, good_meta[:len(good_meta) // 2], "not JSON"),
            ("meta.json {}", meta, b"{}", "no key plan"),
            ("meta.json []", meta, b"[]", "not a JSON object"),
            ("meta.json without iterations", meta,
             good_meta.replace(b'"iters": {', b'"iters_gone": {', 1), "plan.iters"),
        ]
        for name, path, data, message in cases:
            with self.subTest(name):
                with open(path, "wb") as f:
                    f.write(data)
                before = snapshot(out)
                for command in (["run", "--resume", out, "--no-plot"],
                                ["compare", out, out, "--no-plot"]):
                    done = sweep(*command)
                    self.assert_one_line_error(done, exits.FAILED, os.path.basename(path),
                                               message)
                    self.assertEqual(snapshot(out), before, command)
                with open(runs, "wb") as f:
                    f.write(good_runs)
                with open(meta, "wb") as f:
                    f.write(good_meta)

    def test_a_kind_with_a_nul_in_a_summary_is_named(self):
        out = self.make_sweep()
        os.unlink(os.path.join(out, "runs.csv"))  # only the summary is left
        path = os.path.join(out, "summary.csv")
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        lines[2] = b"def\0ault" + lines[2][len(b"default"):]
        with open(path, "wb") as f:
            f.write(b"\n".join(lines))
        done = sweep("plot", out)
        self.assert_one_line_error(done, exits.FAILED,
                                   "summary.csv: line 3: kind 'def\\x00ault' holds a control")

    def test_a_header_cut_short_at_the_start_is_repaired(self):
        out = self.make_sweep()
        with open(os.path.join(out, "runs.csv"), "wb") as f:
            f.write(b"run_id,kind,thre")
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_complete(out)

    def test_a_cut_record_with_a_quoted_multiline_field_is_cut_back_whole(self):
        # Failed runs carry their multi-line stderr in a quoted field; a record cut inside
        # it must not swallow the records appended after it.
        fake = stand_in(self.tmp, "contend", 'printf "no\\nluck\\n" >&2; exit 3')
        out = os.path.join(self.tmp, "s")
        sweep("run", "--bin", fake, *GRID, "--repeat", "2", "--out", out, "--no-plot")
        path = os.path.join(out, "runs.csv")
        with open(path, "rb") as f:
            data = f.read()
        records, _ = results.complete_records(data)
        keep = b"".join(r for _, r in records[:4])
        cut = records[4][1][:records[4][1].index(b"no\n") + 3]  # inside the quotes
        with open(path, "wb") as f:
            f.write(keep + cut)
        before = [r["run_id"] for r in results.read_runs(path)]
        self.assertEqual(len(before), 3)
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, exits.FAILED, done.stderr)  # the runs fail
        rows = self.assert_complete(out)
        self.assertEqual([r["run_id"] for r in rows[:3]], before)
        self.assertTrue(all(r["stderr"] == "no\nluck\n" for r in rows))

    def test_leftovers_of_a_dead_writer_do_not_block(self):
        out = os.path.join(self.tmp, "s")
        os.makedirs(out)
        open(os.path.join(out, "meta.json.tmp.99999"), "w").close()
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        done = sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("meta.json.tmp.99999", os.listdir(out))

    def test_a_record_deleted_mid_sweep_is_not_a_finished_sweep(self):
        # The runs after the third wait for the word: the record is deleted while the
        # sweep is still at work, however soon a fast machine would have finished it.
        go = os.path.join(self.tmp, "go")
        fake = stand_in(self.tmp, "contend",
                        'n=$(cat "$0.n" 2>/dev/null); n=${n:-0}; '
                        'echo $((n + 1)) > "$0.n.$$" && mv -f "$0.n.$$" "$0.n"; '
                        'if [ "$n" -ge 3 ]; then until [ -e "%s" ]; do sleep 0.05; done; fi; '
                        'echo "1.00 2.00"' % go)
        out = os.path.join(self.tmp, "s")
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--bin", fake, *GRID,
                                 "--repeat", "5", "--out", out, "--no-plot"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        runs = os.path.join(out, "runs.csv")
        deadline = time.monotonic() + 30
        while len(results.read_runs(runs)) < 3:
            self.assertIsNone(proc.poll(), "the sweep ended before its third run")
            self.assertLess(time.monotonic(), deadline, "three runs never recorded")
            time.sleep(0.01)
        os.unlink(runs)
        open(go, "w").close()
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, exits.FAILED, err)
        self.assertIn("planned runs", err)
        self.assertNotIn("Traceback", err)
        with open(os.path.join(out, "meta.json")) as f:
            self.assertNotIn("finished", json.load(f))


class Records(Scratch):
    """Whatever a failed run prints, its record reads back as written: through the
    tool's reader and through Python's csv module."""

    # By worker count: a progress line's lone carriage return; every control character
    # with the characters csv itself treats specially.
    STDERR = {1: "progress 10%\rprogress 100%",
              2: "".join(map(chr, range(32))) + "\x7f, \"quoted\" \r"}

    def test_control_characters_in_stderr_read_back(self):
        fake = stand_in(self.tmp, "contend", 'cat "$0.$1" >&2; exit 3')
        for threads, text in self.STDERR.items():
            with open("%s.%d" % (fake, threads), "w", newline="") as f:
                f.write(text)
        out = os.path.join(self.tmp, "s")
        done = sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, exits.FAILED, done.stderr)  # every run fails
        rows = self.assert_complete(out)
        self.assertEqual([r["stderr"] for r in rows],
                         [self.STDERR[r["threads"]] for r in rows])
        with open(os.path.join(out, "runs.csv"), newline="") as f:
            read = list(csv.DictReader(f))
        self.assertEqual([r["stderr"] for r in read], [r["stderr"] for r in rows])
        for command in (["run", "--resume", out, "--no-plot"],
                        ["compare", out, out, "--no-plot"], ["report", out]):
            done = sweep(*command)
            self.assertNotIn("fields, expected", done.stderr, command)
            self.assertNotIn("Traceback", done.stderr, command)

    def test_a_bare_carriage_return_written_before_still_reads_back(self):
        # Until every control character was quoted, the csv writer left a lone \r bare.
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "s")
        self.assertEqual(sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                               "--no-plot").returncode, 0)
        path = os.path.join(out, "runs.csv")
        rows = results.read_runs(path)
        rows[0].update(status="failed", fastest_ns=None, slowest_ns=None,
                       error="exit status 3", stderr="progress 10%\rprogress 100%")
        text = io.StringIO()
        old_writer = csv.DictWriter(text, RUNS_CSV_COLUMNS, lineterminator="\n")
        old_writer.writeheader()
        old_writer.writerows(rows)
        self.assertIn(",progress 10%\rprogress 100%,", text.getvalue())
        with open(path, "w", newline="") as f:
            f.write(text.getvalue())
        self.assertEqual(results.read_runs(path)[0]["stderr"], "progress 10%\rprogress 100%")
        done = sweep("compare", out, out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)


GONE = object()  # a key removed from meta.json


def edited(meta, key, value):
    """A copy of meta.json's data with the dotted key set to value (or removed: GONE)."""
    meta = json.loads(json.dumps(meta))
    *path, last = key.split(".")
    inner = meta
    for part in path:
        inner = inner[part]
    if value is GONE:
        del inner[last]
    else:
        inner[last] = value
    return meta


def rewritten_summary(data, change):
    """summary.csv's bytes with change(header, rows) applied to its parsed lines."""
    lines = list(csv.reader(io.StringIO(data.decode(), newline="")))
    header, rows = lines[0], lines[1:]
    change(header, rows)
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows([header] + rows)
    return out.getvalue().encode()


def cell(column, value, row=0):
    def change(header, rows):
        rows[row][header.index(column)] = value
    return change


def columns_of(kept):
    def change(header, rows):
        at = [header.index(c) for c in kept]
        rows[:] = [[r[i] for i in at] for r in rows]
        header[:] = list(kept)
    return change


class Schema(Scratch):
    """meta.json and summary.csv with keys or cells of the wrong kind: every command that
    reads the directory says which, in one line, with status 1, and changes nothing."""

    META_FAULTS = [
        ("machine.binaries.default", "x", "machine.binaries.default is \"x\""),
        ("command_lines", [[1, 2]], "command_lines[0][0] is 1, not a string"),
        ("command_lines", GONE, "no key command_lines"),
        ("plan.precision", "x", "plan.precision is"),
        ("plan.max_repeat", "30", "plan.max_repeat"),
        ("plan.timeout", math.nan, "plan.timeout is NaN"),
        # Beyond what the options take: a memory error, a timer that cannot be set, a
        # number contend would wrap.
        ("plan.repeat", 20000000, "plan.repeat is 20000000, not an integer from 1 to 10000"),
        ("plan.max_repeat", 10001, "plan.max_repeat is 10001"),
        ("plan.timeout", 1e308, "plan.timeout is 1e+308, not a number of seconds above 0 "
         "and at most 604800"),
        ("plan.iters", {"1/1": 5000000000, "1/2": 10}, "plan.iters.1/1 is 5000000000, not "
         "an integer from 1 to 2147483647"),
        ("plan.iters_given", 2**31, "plan.iters_given is 2147483648"),
        ("plan.threads", [1, 129], "plan.threads[1] is 129, not an integer from 1 to 128"),
        ("plan.wait", [1, 2**30], "plan.wait[1] is 1073741824"),
        ("plan.target_s", "1", "plan.target_s"),
        ("plan.iters_given", 1.5, "plan.iters_given"),
        ("plan.threads", [], "plan.threads is [], not a non-empty list"),
        ("plan.hold", [-1], "plan.hold[0] is -1"),
        ("plan.futex", "yes", "plan.futex"),
        ("plan.tunables", ["glibc.a.b=1"], "plan.tunables is"),
        ("plan.tunables", {"glibc.a.b": "1"}, "plan.tunables.glibc.a.b"),
        ("machine.packages", 3, "machine.packages is 3, not a list"),
        ("machine.num_cpus", "two", "machine.num_cpus is \"two\""),
        ("machine.smt_sibling_groups", [1], "machine.smt_sibling_groups[0]"),
        ("machine.numa_nodes", {"0": [0]}, "machine.numa_nodes"),
        ("machine.governors", "performance", "machine.governors"),
        ("machine.usable_cpus", ["0"], "machine.usable_cpus[0]"),
        ("machine.host_name", None, "machine.host_name is null"),
        ("machine.glibc_tunables", 1, "machine.glibc_tunables"),
        ("machine.binaries.default.glibc_origin", {"patches": ["p"]},
         "machine.binaries.default.glibc_origin.patches[0]"),
        ("last_machine.cpu_model", [], "last_machine.cpu_model"),
        ("created", 5, "created is 5"),
        ("finished", [], "finished is []"),
    ]
    # Keys older versions did not write: their sweeps still read.
    META_OPTIONAL = ["plan.precision", "plan.max_repeat", "plan.futex", "plan.tunables",
                     "last_machine", "finished", "machine.packages", "machine.numa_nodes",
                     "machine.glibc_tunables", "machine.num_cpus", "machine.host_name",
                     "machine.binaries.default.glibc"]

    def setUp(self):
        super().setUp()
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        self.out = os.path.join(self.tmp, "s")
        done = sweep("run", "--bin", fake, *GRID, "--repeat", "2", "--out", self.out,
                     "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.meta_path = os.path.join(self.out, "meta.json")
        with open(self.meta_path) as f:
            self.meta = json.load(f)

    def commands(self, resume=True):
        page, charts = os.path.join(self.tmp, "page.html"), os.path.join(self.tmp, "charts")
        os.makedirs(charts, exist_ok=True)
        found = [["report", self.out, "-o", page], ["plot", self.out, "--out", charts],
                 ["compare", self.out, self.out, "--no-plot"]]
        return found + [["run", "--resume", self.out, "--no-plot"]] if resume else found

    def assert_refused(self, file_name, message, resume=True):
        before = snapshot(self.out)
        for command in self.commands(resume):
            done = sweep(*command)
            self.assert_one_line_error(done, exits.FAILED, file_name + ": " + message)
            self.assertEqual(snapshot(self.out), before, command)

    def assert_read(self, resume=True, compare=True):
        for command in self.commands(resume):
            if command[0] == "plot" and not shutil.which("gnuplot"):
                continue
            if command[0] == "compare" and not compare:
                continue  # compare tests runs, which a summary alone does not hold
            done = sweep(*command)
            self.assertEqual(done.returncode, 0, (command, done.stderr))

    def write(self, name, data):
        with open(os.path.join(self.out, name), "wb") as f:
            f.write(data)

    def test_meta_json_keys_of_the_wrong_kind_are_named(self):
        for key, value, message in self.META_FAULTS:
            with self.subTest(key, value=value):
                results.write_json(self.meta_path, edited(self.meta, key, value))
                self.assert_refused("meta.json", message)

    def test_a_fleet_plan_beyond_the_limits_is_named(self):
        fleet = os.path.join(self.tmp, "fleet")
        os.makedirs(fleet)
        open(os.path.join(fleet, ".lock"), "w").close()  # as every fleet's directory has
        for key, value, message in self.META_FAULTS:
            if not key.startswith("plan.") or value is GONE:
                continue
            with self.subTest(key, value=value):
                state = {"plan": edited(self.meta, key, value)["plan"], "binaries": {},
                         "ssh_config": None, "ssh_options": [], "keep_going": False,
                         "hosts": [{"host": "h0", "dir": "h0", "state": "pending",
                                    "remote_dir": None, "note": ""}]}
                results.write_json(os.path.join(fleet, "fleet.json"), state)
                before = snapshot(fleet)
                done = sweep("run", "--resume", fleet, "--no-plot")
                self.assert_one_line_error(done, exits.FAILED, "fleet.json: " + message)
                self.assertEqual(snapshot(fleet), before)

    def test_meta_json_of_older_versions_still_reads(self):
        meta = self.meta
        for key in self.META_OPTIONAL:
            meta = edited(meta, key, GONE)
        results.write_json(self.meta_path, meta)
        self.assert_read()

    def test_summary_csv_cells_of_the_wrong_kind_are_named(self):
        # A directory with summary.csv and no runs.csv: what is read is summary.csv ('run
        # --resume' rewrites it from runs.csv, and never reads it).
        os.unlink(os.path.join(self.out, "runs.csv"))
        path = os.path.join(self.out, "summary.csv")
        with open(path, "rb") as f:
            good = f.read()
        cases = [
            ("not UTF-8", good.replace(b"default", b"d\xe9fault", 2), "line 2: not UTF-8"),
            ("a stranger's header", b"a,b,c\n1,2,3\n", "line 1: not the header"),
            ("a column missing", rewritten_summary(good, columns_of(
                [c for c in SUMMARY_CSV_COLUMNS if c != "iters"])),
             "line 1: not the header"),
            ("a row cut short", good.rstrip(b"\n").rsplit(b",", 3)[0] + b"\n",
             "line 5: 31 fields, expected 34"),
            ("threads a word", rewritten_summary(good, cell("threads", "x")),
             "line 2: threads 'x' is not a whole number of at least 1"),
            ("threads 0", rewritten_summary(good, cell("threads", "0")), "line 2: threads '0'"),
            ("runs_ok negative", rewritten_summary(good, cell("runs_ok", "-1", 1)),
             "line 3: runs_ok '-1'"),
            ("median nan", rewritten_summary(good, cell("fastest_median", "nan", 1)),
             "line 3: fastest_median 'nan' is not a finite number"),
            ("median inf", rewritten_summary(good, cell("slowest_median", "inf")),
             "line 2: slowest_median 'inf'"),
            ("median a word", rewritten_summary(good, cell("fairness_ratio", "fair")),
             "line 2: fairness_ratio 'fair'"),
            ("no kind", rewritten_summary(good, cell("kind", "")), "line 2: kind is empty"),
            # Whole numbers as the writer writes them, ASCII digits alone.
            ("threads with a separator", rewritten_summary(good, cell("threads", "1_0")),
             "line 2: threads '1_0' is not a whole number"),
            ("threads in fullwidth digits", rewritten_summary(good, cell("threads", "\uff11")),
             "line 2: threads '\uff11' is not a whole number"),
            # Figures no run can give.
            ("median -1", rewritten_summary(good, cell("fastest_median", "-1")),
             "line 2: fastest_median -1 is not above 0"),
            ("median 0", rewritten_summary(good, cell("slowest_median", "0", 1)),
             "line 3: slowest_median 0 is not above 0"),
            ("minimum 0", rewritten_summary(good, cell("fastest_min", "0")),
             "line 2: fastest_min 0 is not above 0"),
            ("slowest below fastest", rewritten_summary(good, cell("slowest_median", "0.5")),
             "line 2: slowest_median 0.5 is below fastest_median 1"),
            ("precision_met a word", rewritten_summary(good, cell("precision_met", "maybe")),
             "line 2: precision_met 'maybe'"),
            # Cells the writer fills together.
            ("one median of two", rewritten_summary(good, cell("slowest_median", "")),
             "line 2: fastest_median and slowest_median are not both given"),
            ("futex waits without wakes", rewritten_summary(good, cell(
                "futex_waits_per_acquisition", "0.5")), "line 2: futex_waits_per_acquisition"),
            ("figures without a run", rewritten_summary(good, cell("runs_ok", "0")),
             "line 2: runs_ok 0 does not fit fastest_median"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                self.write("summary.csv", data)
                self.assert_refused("summary.csv", message, resume=False)
        # The summary.csv of the first version: fewer columns, still read.
        self.write("summary.csv", rewritten_summary(good, columns_of(
            SUMMARY_CSV_COLUMNS_FIRST)))
        self.assert_read(resume=False, compare=False)


class Writers(Scratch):
    def test_one_writer_per_directory_and_a_dead_writer_blocks_nothing(self):
        # The first writer's run waits for the word: it is still at work however long the
        # others take to start on a busy machine (seen: close to 2 s each).
        fake = stand_in(self.tmp, "contend",
                        'until [ -e "$0.go" ]; do sleep 0.05; done; echo "1.00 2.00"')
        out = os.path.join(self.tmp, "s")
        args = ["run", "--bin", fake, *GRID, "--repeat", "3", "--out", out, "--no-plot"]
        first = subprocess.Popen([sys.executable, TOOL, *args], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(os.path.join(out, "runs.csv")):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            for second in (args, ["run", "--resume", out, "--no-plot"]):
                # Refused at once; one let in would wait with the first.
                self.assert_one_line_error(sweep(*second, timeout=60), exits.USAGE, "in use")
        finally:
            first.kill()
            first.wait()
        open(fake + ".go", "w").close()
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_complete(out)


class Signals(Scratch):
    """Real signals at random moments, once or twice, during calibration, runs and the
    writing of the reports."""

    def test_signals_at_random_moments(self):
        rng = random.Random(int(os.environ.get("FAULT_SEED", "20261215")))
        fake = stand_in(self.tmp, "contend", 'echo $$ >> "$0.pids"; sleep 0.03; '
                                             'echo "1.00 2.00"')
        for attempt in range(8):
            out = os.path.join(self.tmp, "s%d" % attempt)
            sig = rng.choice([signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
            delay = rng.uniform(0.0, 1.2)
            twice = rng.random() < 0.4
            calibrate = rng.random() < 0.3
            grid_args = GRID[:-2] + (["--target", "0.05"] if calibrate else GRID[-2:])
            with self.subTest(attempt=attempt, signal=sig.name, delay=round(delay, 3),
                              twice=twice, calibrate=calibrate):
                proc = subprocess.Popen([sys.executable, TOOL, "run", "--bin", fake,
                                         *grid_args, "--repeat", "4", "--out", out,
                                         "--no-plot"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                time.sleep(delay)
                proc.send_signal(sig)
                if twice:
                    time.sleep(rng.uniform(0.0, 0.05))
                    proc.send_signal(sig)
                started = time.monotonic()
                _, err = proc.communicate(timeout=30)
                # Prompt, with room for a busy machine (a hang is what this catches).
                self.assertLess(time.monotonic() - started, 15)
                if "Fatal Python error: init_import_site" in err:
                    # The interpreter's own start-up (its site packages) interrupted, which
                    # a busy machine makes slow: Python says so, before any code of the
                    # tool ran; nothing is made then.
                    self.assertFalse(os.path.exists(out))
                    continue
                self.assertNotIn("Traceback", err)
                if proc.returncode == -sig:
                    # Ended by the signal itself: only while the interpreter starts, before
                    # the tool runs any code; nothing is made then.
                    self.assertFalse(os.path.exists(out))
                elif proc.returncode != exits.OK:  # the sweep may have finished first
                    self.assertEqual(proc.returncode, exits.for_signal(sig), err)
                pids = []
                if os.path.exists(fake + ".pids"):
                    with open(fake + ".pids") as f:
                        pids = [int(p) for p in f.read().split()]
                self.assertEqual([p for p in pids if pid_alive(p)], [])
                if os.path.exists(os.path.join(out, "meta.json")):
                    done = sweep("run", "--resume", out, "--no-plot")
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assert_complete(out)

    def test_a_signal_ends_a_long_run_at_once_and_does_not_record_it(self):
        fake = stand_in(self.tmp, "contend", 'echo $$ > "$0.pid"; exec sleep 30')
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                out = os.path.join(self.tmp, sig.name)
                if os.path.exists(fake + ".pid"):
                    os.unlink(fake + ".pid")
                proc = subprocess.Popen([sys.executable, TOOL, "run", "--bin", fake, *GRID,
                                         "--repeat", "1", "--out", out, "--no-plot"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                deadline = time.monotonic() + 30
                while not os.path.exists(fake + ".pid") or not open(fake + ".pid").read():
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                with open(fake + ".pid") as f:
                    child = int(f.read())
                started = time.monotonic()
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                # Well within the 30 s the run would last: it is not waited for (the
                # room is for a busy machine).
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual(proc.returncode, exits.for_signal(sig), err)
                self.assertIn("0 of 4 runs recorded", err)
                self.assertFalse(pid_alive(child))
                self.assertEqual(results.read_runs(os.path.join(out, "runs.csv")), [])

    def test_an_interrupt_after_rounds_for_precision_counts_them_as_planned(self):
        # Figures that swing by a factor of 3 never reach +-1 %: a round follows a round.
        # The runs after the fourth wait for the word (never given before the interrupt):
        # the sweep is still at work when it comes, however fast the machine.
        go = os.path.join(self.tmp, "go")
        fake = stand_in(self.tmp, "contend",
                        'n=$(cat "$0.n" 2>/dev/null); n=${n:-0}; '
                        'echo $((n + 1)) > "$0.n.$$" && mv -f "$0.n.$$" "$0.n"; '
                        'if [ "$n" -ge 4 ]; then until [ -e "%s" ]; do sleep 0.05; done; fi; '
                        'sleep 0.1; if [ $((n %% 2)) = 0 ]; then echo "1.00 2.00"; '
                        'else echo "3.00 6.00"; fi' % go)
        out = os.path.join(self.tmp, "s")
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--bin", fake, "--threads", "1",
                                 "--hold", "1", "--wait", "1", "--iters", "10", "--repeat",
                                 "2", "--precision", "1", "--max-repeat", "30", "--out", out,
                                 "--no-plot"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        runs = os.path.join(out, "runs.csv")
        deadline = time.monotonic() + 30
        while len(results.read_runs(runs)) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, exits.for_signal(signal.SIGINT), err)
        recorded = len(results.read_runs(runs))
        self.assertGreaterEqual(recorded, 4)
        said = re.search(r"(\d+) of (\d+) runs recorded", err)
        self.assertIsNotNone(said, err)
        # Each round of one point is one run: at most the run in progress is missing.
        self.assertEqual(int(said.group(1)), recorded)
        self.assertIn(int(said.group(2)), (recorded, recorded + 1), err)
        open(go, "w").close()
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertIn("%d of %d runs already recorded" % (recorded, recorded), done.stderr)
        # The rounds that follow are announced, as the grid's runs are.
        self.assertIn("\n1 run to go for precision, at 1 grid point whose intervals are "
                      "wider than +-1 %; more rounds follow while any is, up to 30 runs a "
                      "point\n", done.stderr)

    def test_a_timed_out_run_is_ended_with_its_whole_process_group(self):
        fake = stand_in(self.tmp, "contend", 'sleep 30 & echo $! > "$0.bg"; wait')
        out = os.path.join(self.tmp, "s")
        done = sweep("run", "--bin", fake, "--threads", "1", "--hold", "1", "--wait", "1",
                     "--iters", "1", "--repeat", "1", "--timeout", "0.5", "--out", out,
                     "--no-plot")
        self.assertEqual(done.returncode, exits.FAILED, done.stderr)
        with open(fake + ".bg") as f:
            background = int(f.read())
        deadline = time.monotonic() + 5
        while pid_alive(background) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(pid_alive(background), "the run's own child outlived it")


def write_good_sweep(directory, points=32, repeat=10, scale=1.0):
    """A sweep of good runs only (runs.csv alone), of `points` grid points."""
    os.makedirs(directory)
    rng = random.Random(scale)
    with open(os.path.join(directory, "runs.csv"), "w", newline="") as f:
        out = csv.DictWriter(f, RUNS_CSV_COLUMNS, restval="", lineterminator="\n")
        out.writeheader()
        for n in range(points):
            t, h = n % 16 + 1, n // 16
            for rep in range(repeat):
                fast = round(scale * (10 + t + rng.random()), 2)
                out.writerow({"run_id": f"default/t{t}/h{h}/w1/r{rep}", "kind": "default",
                              "threads": t, "hold": h, "wait": 1, "iters": 1000, "rep": rep,
                              "status": "ok", "exit_status": 0, "fastest_ns": fast,
                              "slowest_ns": round(fast * 1.2, 2), "wall_s": 1.0,
                              "user_s": 1.0, "sys_s": 0.0, "voluntary_switches": 0,
                              "involuntary_switches": 0, "unpinned_workers": 0})


# contend-sweep itself (python3 -c HELD_IN_ITS_WORK HELD GO N COMMAND...), but before the
# bootstrap interval of its Nth figure it makes the file HELD, then waits for the file GO.
HELD_IN_ITS_WORK = """import os, sys, time
sys.path.insert(0, %r)
from contend_sweep import cli, stats
HELD, GO, AT = sys.argv[1:4]
real, calls = stats.ratio_interval, []
def held(*args, **kwargs):
    calls.append(None)
    if len(calls) == int(AT):
        open(HELD, "w").close()
        while not os.path.exists(GO):
            time.sleep(0.05)
    return real(*args, **kwargs)
stats.ratio_interval = held
sys.exit(cli.main(sys.argv[4:]))
"""


def end(proc):
    """A process a failed test may leave behind, killed."""
    if proc.poll() is None:
        proc.kill()
        proc.communicate()


class Stops(Scratch):
    """compare and report stop on a signal as run does: at once, 128 + the signal, one
    line, no traceback, nothing half-written."""

    def test_compare_and_report_stop_at_once_on_sigint_and_sigterm(self):
        a, b = os.path.join(self.tmp, "a"), os.path.join(self.tmp, "b")
        write_good_sweep(a)
        write_good_sweep(b, scale=1.03)
        outs = os.path.join(self.tmp, "out")
        os.mkdir(outs)
        script = HELD_IN_ITS_WORK % os.path.dirname(TOOL)
        for command, extra in (("compare", ["--no-plot", "--json", outs + "/c.json"]),
                               ("report", ["-o", outs + "/r.html"])):
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(command=command, signal=sig.name):
                    # The signal comes while the tool is halfway through the figures'
                    # intervals, held there: however fast the machine, and however long
                    # a busy one keeps this test from its CPU, the work is not done.
                    held, go = (os.path.join(self.tmp, "%s-%s-%s" % (command, sig.name, end))
                                for end in ("held", "go"))
                    proc = subprocess.Popen([sys.executable, "-c", script, held, go, "32",
                                             command, a, b, *extra],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            text=True)
                    self.addCleanup(end, proc)
                    deadline = time.monotonic() + 60
                    while not os.path.exists(held):
                        self.assertIsNone(proc.poll(), "ended before it was held")
                        self.assertLess(time.monotonic(), deadline, "never held")
                        time.sleep(0.005)
                    proc.send_signal(sig)
                    try:
                        out, err = proc.communicate(timeout=30)
                    except subprocess.TimeoutExpired:
                        # Still held: the signal did not stop it. Let it go, to see how
                        # it ends (the checks below fail).
                        open(go, "w").close()
                        out, err = proc.communicate(timeout=60)
                    self.assertEqual(proc.returncode, exits.for_signal(sig), err)
                    self.assertEqual(err, f"contend-sweep {command}: interrupted "
                                          f"({sig.name})\n")
                    self.assertEqual(out, "")  # stopped before the table or the path
                    self.assertEqual(os.listdir(outs), [])


class Inputs(Scratch):
    """Grids that contend cannot measure are refused before anything is made."""

    def test_unmeasurable_inputs_are_refused_up_front(self):
        out = os.path.join(self.tmp, "new")
        cases = [
            (["--iters", "0"], "--iters must be from 1 to 2147483647"),
            (["--iters", "2147483648"], "--iters"),
            (["--iters", "4294968296"], "--iters"),
            (["--hold", "0", "--wait", "0,5"], "no increments to divide by"),
            (["--timeout", "nan"], "--timeout"),
            (["--timeout", "inf"], "--timeout"),
            (["--timeout", "0"], "--timeout"),
            (["--repeat", "10001"], "--repeat must be from 1 to 10000"),
            (["--threads", "1-128", "--hold", "1-100", "--repeat", "100"], "at most 1000000"),
            (["--precision", "0"], "--precision is a percentage above 0"),
            (["--precision", "100"], "--precision is a percentage above 0"),
            (["--max-repeat", "9"], "--max-repeat goes with --precision"),
            (["--precision", "2", "--max-repeat", "4"], "--max-repeat must be from"),
        ]
        for extra, message in cases:
            with self.subTest(" ".join(extra)):
                done = sweep("run", "--bin", BIN, *extra, "--out", out)
                self.assert_one_line_error(done, exits.USAGE, message)
                self.assertFalse(os.path.exists(out))
        newline = os.path.join(self.tmp, "a\nb")
        self.assert_one_line_error(sweep("run", "--bin", BIN, "--out", newline), exits.USAGE,
                                   "control characters")
        self.assertEqual(os.listdir(self.tmp), [])
        # A real executable whose name would become a kind with a carriage return.
        for odd in ("contend\r", "a\rb/contend"):
            with self.subTest(bin=odd):
                os.makedirs(os.path.join(self.tmp, os.path.dirname(odd)), exist_ok=True)
                fake = stand_in(self.tmp, odd, 'echo "1.00 2.00"')
                done = sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                             "--no-plot")
                self.assert_one_line_error(done, exits.USAGE, "--bin", "control characters")
                self.assertFalse(os.path.exists(out))

    def test_a_build_that_cannot_start_fails_its_runs_and_the_sweep_goes_on(self):
        with open(BIN, "rb") as f:
            head = f.read(200)
        cases = [  # (what the file holds, what exec says)
            (head[:4], "Exec format error"),  # cut within the ELF header
            (head, "Exec format error"),  # a header whose program headers are cut off
            (b"#!/nonexistent/sh\necho 1.00 2.00\n", "No such file or directory"),
        ]
        good = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        for number, (data, error) in enumerate(cases):
            with self.subTest(error=error, size=len(data)):
                bad = os.path.join(self.tmp, "bad%d" % number)
                with open(bad, "wb") as f:
                    f.write(data)
                os.chmod(bad, 0o755)
                out = os.path.join(self.tmp, "s%d" % number)
                done = sweep("run", "--bin", "bad=" + bad, "--bin", "good=" + good, *GRID,
                             "--repeat", "2", "--out", out, "--no-plot")
                self.assertEqual(done.returncode, exits.FAILED, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                rows = self.assert_complete(out)
                self.assertEqual({(r["build"], r["status"], r["error"]) for r in rows},
                                 {("bad", "failed", "cannot execute: " + error),
                                  ("good", "ok", "")})
                self.assertEqual(len(rows), 16)

    def test_a_timeout_given_with_resume_is_honoured_and_recorded(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "s")
        self.assertEqual(sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                               "--no-plot").returncode, 0)
        done = sweep("run", "--resume", out, "--timeout", "5", "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("timeout per run now 5 s (was 600 s)", done.stderr)
        with open(os.path.join(out, "meta.json")) as f:
            meta = json.load(f)
        self.assertEqual(meta["plan"]["timeout"], 5)
        self.assertIn("--timeout", meta["command_lines"][-1])

    def test_a_symbol_table_outside_the_file_is_no_symbol_table(self):
        # The section headers are not needed to run the file: with its symbol table's
        # (or its names') offset edited far past the end, it still runs by itself.
        from contend_sweep import arm, elf
        cases = [(SH_OFFSET, 1 << 63, False), (SH_SIZE, (1 << 64) - 1, False),
                 (SH_OFFSET, 1 << 63, True)]  # (field, value, of the names' section)
        for number, (field, value, names) in enumerate(cases):
            with self.subTest(field=field, names=names):
                edited = symtab_edited(BIN, field, value, names)
                path = os.path.join(self.tmp, "edited%d" % number)
                with open(path, "wb") as f:
                    f.write(edited)
                os.chmod(path, 0o755)
                with self.assertRaises(elf.ElfError):
                    elf.symbol_bytes(edited, "__nptl_version", 16)
                # As an aarch64 executable's symbols are read for its lock's atomics.
                as_arm = edited[:18] + struct.pack("<H", arm.EM_AARCH64) + edited[20:]
                self.assertIsNone(arm.lock_atomics(as_arm, "pthread_mutex_lock", True))
                out = os.path.join(self.tmp, "s%d" % number)
                done = sweep("run", "--bin", path, "--threads", "1", "--hold", "1", "--wait",
                             "1", "--iters", "10", "--repeat", "1", "--out", out, "--no-plot")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                with open(os.path.join(out, "meta.json")) as f:
                    facts = json.load(f)["machine"]["binaries"]["edited%d" % number]
                # A static file's glibc is read from its symbol table, now unreadable; a
                # sanitized, dynamic build's is the machine's shared one, read elsewhere.
                import platform
                self.assertEqual(facts["glibc"], "unknown" if static_contend() else
                                 platform.libc_ver()[1] + " (shared)")

    def test_glibc_version_is_read_without_binutils(self):
        out = os.path.join(self.tmp, "s")
        empty = os.path.join(self.tmp, "empty-path")
        os.makedirs(empty)
        done = sweep("run", "--bin", BIN, "--threads", "1", "--hold", "1", "--wait", "1",
                     "--iters", "10", "--repeat", "1", "--out", out, "--no-plot",
                     env=dict(os.environ, PATH=empty))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "meta.json")) as f:
            glibc = json.load(f)["machine"]["binaries"]["default"]["glibc"]
        import platform
        self.assertEqual(glibc, platform.libc_ver()[1] + ("" if static_contend() else
                                                          " (shared)"))


class Fifos(Scratch):
    """A FIFO (or another file that is not regular) where run reads a file of its inputs
    is refused at once; and a signal ends run while it waits for its inputs."""

    def finish(self, proc, what):
        """(status, stderr) of a process that should end by itself; one that does not is
        sent SIGTERM, and killed if that does not end it either: a failure."""
        try:
            _, err = proc.communicate(timeout=30)
            return proc.returncode, err
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.communicate(timeout=10)
                self.fail("%s: waited until SIGTERM" % what)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                self.fail("%s: waited, and SIGTERM did not end it" % what)

    def test_a_fifo_given_for_a_file_is_refused_at_once(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        swept = {}
        for name in ("meta.json", "runs.csv"):
            out = os.path.join(self.tmp, "for-" + name)
            self.assertEqual(sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                                   "--no-plot").returncode, 0)
            os.unlink(os.path.join(out, name))
            os.mkfifo(os.path.join(out, name))
            swept[name] = out
        hosts = os.path.join(self.tmp, "hosts")
        os.mkfifo(hosts)
        cases = [  # (arguments, status, the line, the FIFO)
            (["--hosts", hosts, "--bin", fake, *GRID], exits.USAGE,
             "contend-sweep run: --hosts %s: cannot be read (a FIFO, not a regular file)"
             % hosts, hosts),
            *[(["--resume", out], exits.FAILED, "contend-sweep run: %s: a FIFO, not a "
               "regular file" % os.path.join(out, name), os.path.join(out, name))
              for name, out in swept.items()],
        ]
        for args, status, line, fifo in cases:
            with self.subTest(args=args[:2]):
                proc = subprocess.Popen([sys.executable, TOOL, "run", *args, "--no-plot"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
                self.assertEqual(self.finish(proc, " ".join(args[:2])), (status, line + "\n"))
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual(len(results.read_runs(os.path.join(swept["meta.json"], "runs.csv"))),
                         4)

    def test_a_signal_ends_run_while_it_waits_for_its_inputs(self):
        # A file system that hangs in open: here files are opened as any program opens
        # them, so that a FIFO's open waits for a writer. A stop signal must end run
        # there, though no sweep has begun that would look at it.
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "s")
        self.assertEqual(sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                               "--no-plot").returncode, 0)
        os.unlink(os.path.join(out, "meta.json"))
        os.mkfifo(os.path.join(out, "meta.json"))
        hosts = os.path.join(self.tmp, "hosts")
        os.mkfifo(hosts)
        script = ("import sys; sys.path.insert(0, %r)\n"
                  "from contend_sweep import cli, files\n"
                  "files.read_bytes = lambda path, limit=-1: open(path, 'rb').read(limit)\n"
                  "sys.exit(cli.main(sys.argv[1:]))\n" % os.path.dirname(TOOL))
        for args in (["--hosts", hosts, "--bin", fake, *GRID], ["--resume", out]):
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(args=args[:2], signal=sig.name):
                    proc = subprocess.Popen([sys.executable, "-c", script, "run", *args,
                                             "--no-plot"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, text=True)
                    deadline = time.monotonic() + 30
                    while proc.poll() is None and not open_waiting(proc.pid):
                        self.assertLess(time.monotonic(), deadline, "never waited in open")
                        time.sleep(0.005)
                    proc.send_signal(sig)
                    try:
                        _, err = proc.communicate(timeout=10)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()
                    self.assertEqual((proc.returncode, err), (
                        exits.for_signal(sig), "contend-sweep run: interrupted (%s)\n"
                        % sig.name))
        self.assertEqual(len(results.read_runs(os.path.join(out, "runs.csv"))), 4)


def open_waiting(pid):
    """Whether the process waits in open for a FIFO's other end (the kernel's
    wait_for_partner, as /proc/PID/wchan names it)."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read() == "wait_for_partner"
    except OSError:
        return False


class FullDisk(Scratch):
    """A tmpfs of a few pages: the disk fills in the middle of a record."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            needs.skip("needs root to mount a tmpfs", self.id())
        super().setUp()
        self.disk = os.path.join(self.tmp, "disk")
        os.makedirs(self.disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", self.disk],
                          capture_output=True).returncode != 0:
            needs.skip("cannot mount a tmpfs here", self.id())

    def tearDown(self):
        subprocess.run(["umount", "-l", self.disk], capture_output=True)
        super().tearDown()

    def grow(self):
        subprocess.run(["mount", "-o", "remount,size=4m", self.disk], check=True)

    def test_a_full_disk_mid_record_loses_no_finished_run(self):
        # Failed runs with long multi-line stderr: records of about 2 kB, mostly quoted.
        fake = stand_in(self.tmp, "contend",
                        'i=0; while [ $i -lt 60 ]; do echo "line $i of a long complaint" >&2; '
                        'i=$((i + 1)); done; exit 3')
        out = os.path.join(self.disk, "s")
        done = sweep("run", "--bin", fake, "--threads", "1-4", "--hold", "1", "--wait",
                     "1,2", "--iters", "10", "--repeat", "5", "--out", out, "--no-plot")
        self.assert_one_line_error(done, exits.FAILED, "runs.csv", "No space left on device",
                                   after_progress=True)
        finished = results.read_runs(os.path.join(out, "runs.csv"))
        self.assertGreater(len(finished), 0)
        self.grow()
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, exits.FAILED, done.stderr)  # runs fail, by design
        rows = self.assert_complete(out)
        self.assertEqual([r["run_id"] for r in rows[:len(finished)]],
                         [r["run_id"] for r in finished])
        with open(os.path.join(out, "summary.csv")) as f:
            self.assertEqual(len(f.read().splitlines()), 1 + 4 * 2)

    def test_a_full_disk_at_the_start_names_the_file_and_leaves_no_litter(self):
        filler = os.path.join(self.disk, "filler")
        subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=1k", "count=64"],
                       capture_output=True)
        out = os.path.join(self.disk, "s")
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        done = sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out, "--no-plot")
        self.assert_one_line_error(done, exits.FAILED, "No space left on device", out)
        self.assertEqual([n for n in os.listdir(out) if ".tmp." in n], [])
        os.unlink(filler)
        done = sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_complete(out)

    def fill(self, leave_kb):
        """Fills the disk up to `leave_kb` free kilobytes."""
        free_kb = os.statvfs(self.disk).f_bavail * os.statvfs(self.disk).f_frsize // 1024
        filler = os.path.join(self.disk, "filler%d" % len(os.listdir(self.disk)))
        subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=1k",
                        "count=%d" % max(free_kb - leave_kb, 0)], capture_output=True)
        return filler

    @needs.with_tool(shutil.which("gnuplot"), "gnuplot not installed (gnuplot-nox)")
    def test_a_chart_cut_short_by_a_full_disk_never_takes_a_charts_name(self):
        # gnuplot itself exits 0 here, with a chart cut at a page.
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.disk, "s")
        self.assertEqual(sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                               "--no-plot").returncode, 0)
        filler = self.fill(4)
        for drawn_before in (False, True):
            with self.subTest(drawn_before=drawn_before):
                if drawn_before:
                    os.unlink(filler)
                    self.grow()
                    self.assertEqual(sweep("plot", out).returncode, 0)
                    filler = self.fill(4)
                before = snapshot(out)
                done = sweep("plot", out)
                self.assert_one_line_error(done, exits.FAILED, "figures.svg: chart not written")
                self.assertEqual(done.stdout, "")
                # No chart cut short at its name, no temporary left: the directory as it was.
                self.assertEqual(snapshot(out), before)
                self.assertEqual("figures.svg" in before, drawn_before)


@needs.with_tool(shutil.which("gnuplot"), "gnuplot not installed (gnuplot-nox)")
class Charts(Scratch):
    def test_a_chart_that_cannot_be_written_is_an_error_naming_it(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "s")
        self.assertEqual(sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                               "--no-plot").returncode, 0)
        os.makedirs(os.path.join(out, "fairness.png"))  # gnuplot cannot write there
        data = {n: d for n, d in snapshot(out).items() if n.endswith(".csv")}
        for command in (["run", "--resume", out], ["plot", out]):
            done = sweep(*command)
            self.assertEqual(done.returncode, exits.FAILED, done.stderr)
            self.assertIn(os.path.join(out, "fairness.png") + ": chart not written",
                          done.stderr)
            self.assertNotIn("wrote " + os.path.join(out, "fairness.png"), done.stderr)
            self.assertNotIn("Traceback", done.stderr)
            self.assertEqual({n: d for n, d in snapshot(out).items() if n.endswith(".csv")},
                             data)

    def test_a_compare_with_nothing_to_draw_leaves_no_chart_of_an_earlier_one(self):
        needs.require_tool(shutil.which("gnuplot") is not None, "gnuplot not installed",
                           self.id())
        meta = fixture_meta([1])
        meta["plan"].update(kinds=["a", "b"], binaries={"a": "/bin/true", "b": "/bin/true"})
        drawable = write_sweep_dir(os.path.join(self.tmp, "drawable"),
                                   rows("a") + rows("b", factor=1.01), meta)
        base, far = rows("a"), rows("b")  # ratios beyond the largest double
        for row, scale in [(r, 1e-300) for r in base] + [(r, 1e300) for r in far]:
            row["fastest_ns"] = row["slowest_ns"] = scale * (1 + row["round"])
        infinite = write_sweep_dir(os.path.join(self.tmp, "infinite"), base + far, meta)
        good = [run_rows("default", 1, [2.0, 2.1, 1.9], [3.0, 3.1, 2.9])]
        apart = [write_sweep_dir(os.path.join(self.tmp, name), rows_, fixture_meta([1]))
                 for name, rows_ in (("u1", good[0]), ("u2", good[0]),
                                     ("u3", failed_rows("default", 1, 3)))]
        cases = [  # (compare's arguments, before, then)
            (["--base", "a"], [drawable], [infinite]),
            ([], apart[:2], [apart[0], apart[2]]),
        ]
        for args, before, then in cases:
            with self.subTest(then=then):
                out = os.path.join(self.tmp, "charts-" + os.path.basename(then[-1]))
                drawn = sweep("compare", *before, *args, "--out", out)
                self.assertEqual(drawn.returncode, 0, drawn.stderr)
                self.assertIn("verdict.svg", os.listdir(out))
                done = sweep("compare", *then, *args, "--threshold", "5", "--out", out)
                self.assertEqual(done.returncode, exits.FAILED, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(os.listdir(out), [])
                self.assertIn("note: no figure with a ratio to draw: no verdict chart in "
                              + out, done.stderr)

    def test_the_axes_span_the_workers_and_go_logarithmic_where_the_medians_span_30x(self):
        from contend_sweep import plot
        for medians, log in (((1, 100), 1), ((1, 31), 1), ((1, 29), 0), ((0, 2, 50), 0)):
            with self.subTest(medians=medians):
                points = [(t, m, None, None) for t, m in enumerate(medians, 1)]
                svg = plot.draw(os.path.join(self.tmp, "axis"), "t", "y",
                                [("a", "#000000", (1, 7), points)], formats=("svg",),
                                mouse=True)[0]
                with open(svg, encoding="utf-8") as f:
                    text = f.read()
                self.assertIn("plot_logaxis_y = %d" % log, text)
                # The worker axis is logarithmic, from a little below the fewest workers
                # to a little above the most, so that no point sits on the frame.
                self.assertIn("plot_logaxis_x = 1", text)
                span = [float(re.search(r"plot_axis_x%s = ([0-9.e+-]+);" % end, text)[1])
                        for end in ("min", "max")]
                self.assertAlmostEqual(span[0], 1 / plot.X_MARGIN, places=3)
                self.assertAlmostEqual(span[1], len(medians) * plot.X_MARGIN, places=3)


class FleetHostDirectories(Scratch):
    """A fleet's host directory holds that host's runs alone: a run, resume or chart made
    on this machine that would write there is refused, and nothing there changes."""

    def test_nothing_of_this_machine_is_written_into_a_host_directory(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        grid = ["--bin", "a=" + fake, "--bin", "b=" + fake, *GRID, "--repeat", "2"]
        local = os.path.join(self.tmp, "local")
        done = sweep("run", *grid, "--out", local, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        fleets = {}
        for name, text in (("fleet", None), ("broken", "{")):
            # An interrupted fleet sweep: h0 has runs, h1 none yet.
            fleet = fleets[name] = os.path.join(self.tmp, name)
            shutil.copytree(local, os.path.join(fleet, "h0"))
            with open(os.path.join(fleet, "h0", "meta.json")) as f:
                meta = json.load(f)
            meta["machine"]["ssh_host"] = "h0"
            with open(os.path.join(fleet, "h0", "meta.json"), "w") as f:
                json.dump(meta, f)
            hosts = [{"host": h, "dir": h, "state": "interrupted", "remote_dir": None,
                      "note": ""} for h in ("h0", "h1")]
            with open(os.path.join(fleet, "fleet.json"), "w") as f:
                f.write(text or json.dumps({"hosts": hosts}))
        # A sweep of its own there, its meta.json not naming the host.
        os.remove(os.path.join(fleets["broken"], "h0", "meta.json"))
        fleet = fleets["fleet"]
        cases = [["run", *grid, "--out", os.path.join(fleet, "h0")],
                 ["run", *grid, "--out", os.path.join(fleet, "h1")],
                 ["run", *grid, "--out", os.path.join(fleet, "h0", os.pardir, "h1")],
                 ["run", "--resume", os.path.join(fleet, "h0")],
                 ["run", *grid, "--out", os.path.join(fleets["broken"], "h0")],
                 ["plot", local, "--out", os.path.join(fleet, "h0")]]
        for args in cases:
            with self.subTest(args=args[:1] + args[-2:]):
                before = snapshot(self.tmp)
                done = sweep(*args)
                self.assert_one_line_error(
                    done, 2, "a fleet sweep's directory for the runs made on h",
                    "run --resume " + os.path.dirname(os.path.normpath(args[-1])))
                self.assertEqual(snapshot(self.tmp), before)
                self.assertFalse(os.path.exists(os.path.join(fleet, "h1")))


class Outputs(Scratch):
    """report -o and compare --json name a file: never one of the sweeps they read, and a
    device or a FIFO is written, not replaced by a regular file."""

    def setUp(self):
        super().setUp()
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        self.a, self.b = os.path.join(self.tmp, "a"), os.path.join(self.tmp, "b")
        for out in (self.a, self.b):
            self.assertEqual(sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                                   "--no-plot").returncode, 0)

    def test_a_file_of_a_sweep_read_is_refused_under_any_name(self):
        a, b = self.a, self.b
        os.link(os.path.join(a, "runs.csv"), os.path.join(self.tmp, "hard-link.html"))
        os.symlink(os.path.join(b, "meta.json"), os.path.join(self.tmp, "sym-link.json"))
        cases = [["report", a, "-o", os.path.join(a, name)]
                 for name in ("runs.csv", "meta.json", "summary.csv", "results.json")]
        cases += [["report", a, b, "-o", os.path.join(self.tmp, "hard-link.html")],
                  ["report", b, "-o", os.path.join(b, os.pardir, "b", "runs.csv")],
                  ["compare", a, b, "--json", os.path.join(b, "runs.csv"), "--no-plot"],
                  ["compare", a, b, "--json", os.path.join(self.tmp, "sym-link.json"),
                   "--no-plot"]]
        for command in cases:
            with self.subTest(command[-2:]):
                before = snapshot(self.tmp)
                done = sweep(*command)
                self.assert_one_line_error(done, exits.USAGE, "a file of a sweep being read")
                self.assertEqual(snapshot(self.tmp), before)
                self.assertTrue(os.path.islink(os.path.join(self.tmp, "sym-link.json")))
        # A sweep's own page is the report's to write again.
        for _ in range(2):
            done = sweep("report", a, "-o", os.path.join(a, "report.html"))
            self.assertEqual(done.returncode, 0, done.stderr)

    def read_fifo(self, command):
        """What `command` writes into a FIFO that a reader waits on; the FIFO stays."""
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        try:
            done = sweep(*command, fifo)
            said, _ = reader.communicate(timeout=30)
        finally:
            if reader.poll() is None:
                reader.kill()
                reader.wait()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode), "the FIFO was replaced")
        os.unlink(fifo)
        return said.decode()

    def test_a_fifo_is_written_in_place(self):
        page = self.read_fifo(["report", self.a, "-o"])
        self.assertTrue(page.startswith("<!DOCTYPE html>"), page[:100])
        data = json.loads(self.read_fifo(["compare", self.a, self.b, "--no-plot", "--json"]))
        self.assertEqual(data["base"], "a")

    def test_a_fifo_nobody_reads_waits_and_a_signal_ends_the_wait(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        proc = subprocess.Popen([sys.executable, TOOL, "compare", self.a, self.b, "--no-plot",
                                 "--json", fifo], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            waiting = "waiting for a reader of %s\n" % fifo
            said = []
            while not said or said[-1] not in ("", waiting):  # "": the end of stderr
                said.append(proc.stderr.readline())
            self.assertEqual(said[-1], waiting, said)
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, exits.for_signal(signal.SIGTERM), err)
        self.assertNotIn("Traceback", err)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_a_character_device_is_written_in_place(self):
        if os.geteuid() != 0:
            needs.skip("needs root to make a character device", self.id())
        device = os.path.join(self.tmp, "null")
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null is
        for command in (["report", self.a, "-o", device],
                        ["compare", self.a, self.b, "--no-plot", "--json", device]):
            with self.subTest(command[0]):
                done = sweep(*command)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode), "device replaced")
                self.assertEqual(os.stat(device).st_rdev, os.makedev(1, 3))

    def test_standard_output_gets_the_json_after_the_table(self):
        command = [sys.executable, TOOL, "compare", self.a, self.b, "--no-plot", "--json",
                   "/dev/fd/1"]
        to_file = os.path.join(self.tmp, "stdout.txt")
        with open(to_file, "w") as f:
            done = subprocess.run(command, stdout=f, stderr=subprocess.PIPE, text=True,
                                  timeout=60)
        with open(to_file) as f:
            in_file = f.read()
        piped = subprocess.run(command, capture_output=True, text=True, timeout=60)
        for name, status, text in (("file", done.returncode, in_file),
                                   ("pipe", piped.returncode, piped.stdout)):
            with self.subTest(stdout=name):
                self.assertEqual(status, 0, text)
                table, _, rest = text.partition("\n{\n")
                self.assertIn("grid points", table)
                self.assertEqual(json.loads("{\n" + rest)["base"], "a")


class Page(Scratch):
    def test_a_page_that_cannot_be_written_is_one_line_and_the_table_still_printed(self):
        fake = stand_in(self.tmp, "contend", 'echo "1.00 2.00"')
        out = os.path.join(self.tmp, "s")
        self.assertEqual(sweep("run", "--bin", fake, *GRID, "--repeat", "1", "--out", out,
                               "--no-plot").returncode, 0)
        page = os.path.join(out, "report.html")
        os.makedirs(page)  # the page cannot replace a directory
        data = {n: d for n, d in snapshot(out).items() if n.endswith(".csv")}
        done = sweep("run", "--resume", out)
        self.assertEqual(done.returncode, exits.FAILED, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        said = [s for s in done.stderr.splitlines() if "report not written" in s]
        self.assertEqual(len(said), 1, done.stderr)
        self.assertIn(page + ": Is a directory", said[0])
        self.assertNotIn("Errno", said[0])
        self.assertIn("1.00", done.stdout)  # the closing table is still printed
        self.assertEqual({n: d for n, d in snapshot(out).items() if n.endswith(".csv")},
                         data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
