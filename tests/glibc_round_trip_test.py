#!/usr/bin/env python3
"""From a glibc source tarball to a verdict: glibc 2.36 (Debian's glibc-source) is built
with one patch to the mutex, contend-adaptive is linked against it, and the patch must be
measured.

The patch sets DEFAULT_ADAPTIVE_COUNT, the adaptive mutex's spins before it sleeps, from
100 to 0. Behaviour is asserted, never a timing: the spin count inside each executable,
and that the patched mutex sleeps in the kernel far more often (futex calls per lock
acquisition, counted by contend-sweep run --futex).

Environment: CONTEND_BIN, the system-glibc contend (contend-adaptive beside it);
CONTEND_GLIBC_WORK, where glibc is built and kept [default: a directory in the system's
temp]. tools/build-glibc reuses a build there whose record names the same tarball and patch.
What it refuses to build over (another build: the patch changed since; a build cut short;
a work directory from before it marked its own) is the test's own, removed and built again.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from helpers.sweep_helpers import (BIN, HERE, NOT_AHEAD, ROOT, TOOLS, ahead_of_ordinary_processes,
                                   sweep)
from contend_sweep import counters, results
from helpers import needs
from helpers.link_map import libc_archives
from helpers.binary_code import check_placement
from helpers.glibc_tree import built_prefix, spin_count

SYSTEM_ADAPTIVE = os.path.join(os.path.dirname(BIN), "contend-adaptive")
TARBALL = "/usr/src/glibc/glibc-2.36.tar.xz"
PATCH = os.path.join(HERE, "glibc", "adaptive-spin-count-0.patch")
WORK = os.environ.get("CONTEND_GLIBC_WORK",
                      os.path.join(tempfile.gettempdir(), "contend-glibc-round-trip"))
PREFIX = os.path.join(WORK, "glibc-adaptive-spin-0")

# The workload where the spin count decides: two workers, a 100-increment critical section.
WORKLOAD = ["--threads", "2", "--hold", "100", "--wait", "100", "--iters", "200000",
            "--repeat", "5", "--futex"]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def build_glibc():
    """tools/build-glibc's output and exit status: 0 when it built PREFIX or found the same
    build there, 2 or 3 when it refused to touch what is there."""
    done = subprocess.run([os.path.join(TOOLS, "build-glibc"), TARBALL, PREFIX,
                           "--patch", PATCH], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=3000)
    print(done.stdout[-3000:], file=sys.stderr)
    return done


class RoundTrip(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(TARBALL):
            raise unittest.SkipTest("%s missing (Debian: glibc-source)" % TARBALL)
        os.makedirs(WORK, exist_ok=True)
        built_prefix(build_glibc, PREFIX, "build-glibc")
        cls.build = os.path.join(WORK, "build")
        shutil.rmtree(cls.build, ignore_errors=True)
        for command in (["cmake", "-S", ROOT, "-B", cls.build, "-DCONTEND_BUILD_TESTS=OFF",
                         "-DCONTEND_GLIBC_PREFIX=" + PREFIX],
                        ["cmake", "--build", cls.build, "--target", "contend-adaptive",
                         "-j2"]):
            done = subprocess.run(command, capture_output=True, text=True, timeout=600)
            if done.returncode != 0:
                raise AssertionError(" ".join(command) + " failed:\n" + done.stdout[-2000:]
                                     + done.stderr[-2000:])
        cls.patched = os.path.join(cls.build, "contend-adaptive")

    def test_the_executable_took_its_libc_from_the_built_tree(self):
        self.assertEqual(libc_archives(os.path.join(self.build, "contend-adaptive.map")),
                         {os.path.join(PREFIX, "lib", "libc.a")})

    def test_the_timed_loop_lies_as_in_the_system_build(self):
        """The other glibc's code is laid out otherwise; the timed loop and rand_r are
        not: a difference between the two builds is the patch's, not the layout's."""
        problems, lines = check_placement([SYSTEM_ADAPTIVE, self.patched])
        self.assertEqual(problems, [], "\n".join(lines))

    def test_the_patch_is_in_the_executable(self):
        self.assertEqual(spin_count(SYSTEM_ADAPTIVE), 100)
        self.assertEqual(spin_count(self.patched), 0)

    def test_the_patch_is_measured_and_recorded(self):
        perf, why = counters.probe()
        needs.require_tool(shutil.which("perf"), "perf not installed (linux-perf)", self.id())
        if perf is None:
            needs.skip("futex calls cannot be counted here: " + why, self.id())
        first = ahead_of_ordinary_processes()
        if first is None:
            needs.skip(NOT_AHEAD, self.id())
        out = {}
        for name, binary in (("system", SYSTEM_ADAPTIVE), ("patched", self.patched)):
            out[name] = os.path.join(WORK, "sweep-" + name)
            shutil.rmtree(out[name], ignore_errors=True)
            done = sweep("run", "--bin", binary, *WORKLOAD, "--seed", "1", "--no-plot",
                         "--out", out[name], timeout=900, preexec_fn=first)
            self.assertEqual(done.returncode, 0, done.stderr)
        waits = {}
        for name, directory in out.items():
            [row] = [r for r in results.read_summary_csv(os.path.join(directory,
                                                                      "summary.csv"))
                     if r["threads"] == 2]
            waits[name] = row["futex_waits_per_acquisition"]
        print("futex waits per acquisition: %s" % waits, file=sys.stderr)
        # No spinning: a waiter goes to sleep at once, far more often than after 100 spins.
        self.assertGreater(waits["patched"], 1.5 * waits["system"])
        with open(os.path.join(out["patched"], "meta.json")) as f:
            origin = json.load(f)["machine"]["binaries"]["adaptive"]["glibc_origin"]
        self.assertEqual(origin["prefix"], PREFIX)
        self.assertEqual(origin["source_sha256"], sha256(TARBALL))
        self.assertEqual([p["sha256"] for p in origin["patches"]], [sha256(PATCH)])
        with open(os.path.join(out["system"], "meta.json")) as f:
            self.assertNotIn("glibc_origin",
                             json.load(f)["machine"]["binaries"]["adaptive"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
