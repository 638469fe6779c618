#!/usr/bin/env python3
"""What contend-sweep's command line says to a person: options only by their whole name, a
misspelt one answered with the subcommand's usage and the option meant, a failed run's
reason on the terminal once per kind, counts in the right number, and the commands it
suggests as the user can paste them. Stand-ins for contend only: quick, and no figure.
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import time
import unittest

from helpers.sweep_helpers import ROOT, TOOL, TempDirTest, stand_in, sweep

FAST = ["--threads", "1", "--hold", "1", "--wait", "1", "--iters", "1", "--no-plot"]
GOOD = 'echo "1.00 1.00"'


class Options(TempDirTest):
    def test_an_abbreviated_or_unknown_option_is_refused_by_its_subcommand(self):
        cases = [  # (arguments, the usage shown, the option meant, or None)
            (["run", "--thread", "1-2"], "usage: contend-sweep run", "--threads"),
            (["run", "--repeats", "3"], "usage: contend-sweep run", "--repeat"),
            (["run", "--repeats=3"], "usage: contend-sweep run", "--repeat"),
            (["run", "--keepgoing"], "usage: contend-sweep run", "--keep-going"),
            (["plot", "d", "--kind", "pi"], "usage: contend-sweep plot", "--kinds"),
            (["compare", "a", "b", "--thresh", "5"], "usage: contend-sweep compare",
             "--threshold"),
            # Named before argparse would name the missing DIR.
            (["report", "--bas", "x"], "usage: contend-sweep report", "--base"),
            (["report", "d", "--bogus"], "usage: contend-sweep report", None),
            (["--bogus", "run"], "usage: contend-sweep [-h]", None),
        ]
        for args, usage, meant in cases:
            with self.subTest(" ".join(args)):
                out = os.path.join(self.tmp, "never")
                done = sweep(*args, *(["--out", out] if args[0] == "run" else []),
                             cwd=self.tmp)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith(usage), done.stderr)
                last = done.stderr.splitlines()[-1]
                typed = args[0] if args[0].startswith("--") else args[
                    next(i for i, a in enumerate(args) if a.startswith("--"))]
                self.assertIn("unknown option " + typed.split("=")[0], last)
                if meant:
                    self.assertTrue(last.endswith("did you mean %s?" % meant), last)
                else:
                    self.assertNotIn("did you mean", last)
                self.assertFalse(os.path.exists(out))

    def test_whole_names_and_the_equals_form_still_work(self):
        fake = stand_in(self.tmp, "good", GOOD)
        out = os.path.join(self.tmp, "out")
        done = sweep("run", "--bin", fake, "--threads=1", "--hold", "1", "--wait=1",
                     "--iters", "1", "--repeat=1", "--no-plot", "--out=" + out)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_help_says_what_each_argument_is(self):
        texts = {c: " ".join(sweep(c, "--help").stdout.split())
                 for c in ("run", "plot", "compare", "report")}
        for command, text in texts.items():
            with self.subTest(command):
                self.assertNotIn("%%", text)
                self.assertNotIn("README", text)  # a tool installed alone has none
        self.assertIn("95% intervals of the median", texts["run"])
        self.assertIn("a 95% bootstrap interval", texts["compare"])
        self.assertRegex(texts["report"], r"DIR +directories of 'run'")
        self.assertRegex(texts["plot"], r"--kinds NAMES +only these builds")


class Words(TempDirTest):
    def test_counts_of_one_are_singular(self):
        fake = stand_in(self.tmp, "good", GOOD)
        out = os.path.join(self.tmp, "one")
        done = sweep("run", "--bin", fake, *FAST, "--repeat", "1", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("1 run to go over 1 grid point;", done.stderr)
        self.assertTrue(done.stdout.endswith("%s: 1 run, 0 failed; summary in %s\n"
                                             % (out, os.path.join(out, "summary.csv"))))
        again = sweep("run", "--bin", fake, *FAST, "--repeat", "1", "--out", out)
        self.assertIn("1 of 1 run already recorded", again.stderr)
        two = sweep("run", "--bin", fake, *FAST, "--repeat", "2", "--threads", "1,2",
                    "--out", os.path.join(self.tmp, "two"))
        self.assertIn("4 runs to go over 2 grid points;", two.stderr)

    def test_a_failed_runs_reason_is_shown_once_per_kind(self):
        crash = stand_in(self.tmp, "crash", 'echo "pthread_mutex_init: no luck" >&2; '
                         'echo "second line" >&2; kill -SEGV $$')
        mute = stand_in(self.tmp, "mute", "exit 0")
        babble = stand_in(self.tmp, "babble", 'echo "hello $$"')
        good = stand_in(self.tmp, "good", GOOD)
        out = os.path.join(self.tmp, "failing")
        done = sweep("run", "--bin", "crash=" + crash, "--bin", "mute=" + mute,
                     "--bin", "babble=" + babble, "--bin", "good=" + good, *FAST,
                     "--threads", "1,2", "--repeat", "3", "--out", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        shown = [line for line in done.stderr.splitlines() if line.startswith("failed: ")]
        # One line each kind as it first happens (output that differs from run to run is
        # one kind), none for the good build; its stderr's first line, not the rest of it.
        self.assertEqual(len(shown), 2, done.stderr)
        self.assertEqual(sum("killed by SIGSEGV: pthread_mutex_init: no luck" in line
                             for line in shown), 1, shown)
        self.assertEqual(sum("unexpected output '" in line for line in shown), 1, shown)
        self.assertNotIn("second line", done.stderr)
        # And at the end, counted.
        for reason in ("6 runs failed: killed by SIGSEGV: pthread_mutex_init: no luck "
                       "(first at crash t=", "12 runs failed: unexpected output '"):
            self.assertEqual(done.stderr.count(reason), 1, done.stderr)
        self.assertIn("%s: 24 runs, 18 failed" % out, done.stdout)


class Hints(TempDirTest):
    """The commands the tool suggests name it as it was invoked, quoted for a shell."""

    def interrupted(self, argv0_args, cwd, out):
        started = os.path.join(self.tmp, "started")
        # Answers once the test lets it: the interrupted run is the first.
        slow = stand_in(self.tmp, "slow", 'touch "%s"; while [ ! -e "%s" ]; do sleep 0.05; '
                        'done; echo "1.00 1.00"' % (started, os.path.join(self.tmp, "go")))
        proc = subprocess.Popen([sys.executable, *argv0_args, "run", "--bin", slow, *FAST,
                                 "--repeat", "2", "--timeout", "60", "--out", out],
                                cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(started) and time.monotonic() < deadline:
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        hint = re.search(r"complete them with: (.*)$", err, re.M)
        self.assertIsNotNone(hint, err)
        return hint.group(1)

    def test_the_resume_hint_is_the_command_as_typed(self):
        hint = self.interrupted(["tools/contend-sweep"], ROOT,
                                os.path.join(self.tmp, "out"))
        self.assertEqual(hint, "tools/contend-sweep run --resume " +
                         os.path.join(self.tmp, "out"))

    def test_a_hint_with_spaces_pastes_into_a_shell(self):
        place = os.path.join(self.tmp, "my tools")
        os.mkdir(place)
        os.symlink(TOOL, os.path.join(place, "contend-sweep"))
        out = os.path.join(self.tmp, "a sweep; of $HOME")
        hint = self.interrupted([os.path.join(place, "contend-sweep")], self.tmp, out)
        self.assertEqual(shlex.split(hint), [os.path.join(place, "contend-sweep"), "run",
                                             "--resume", out])
        # And run as pasted, it completes the sweep.
        open(os.path.join(self.tmp, "go"), "w").close()
        done = subprocess.run(hint, shell=True, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("2 runs, 0 failed", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
