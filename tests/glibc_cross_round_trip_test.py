#!/usr/bin/env python3
"""The cross round trip: glibc 2.36 (Debian's glibc-source) cross-built for aarch64 by
tools/build-glibc --target aarch64-linux-gnu with one patch to the mutex, contend-adaptive
built against it with the aarch64 preset, and the patch seen in the executable, which runs
under qemu user-mode.

The patch sets the adaptive mutex's spins before it sleeps from 100 to 0. Asserted: the
executable's libc objects come from the built tree, the record names the target, the spin
count inside each executable, and that the patched executable runs and measures. Its
effect is not asserted: whether a waiter finds the lock free within its spins depends on
how the host schedules qemu's threads, and the FUTEX_WAIT calls in qemu's own system call
log (-strace), five runs of two workers, came out on either side (Debian's glibc against
the patched: 446 and 1079, 944 and 1076, 851 and 587, 460 and 246 on a busy two-CPU
machine). On x86-64 the round trip (glibc_round_trip_test.py) measures it with perf.

A cross glibc build takes most of an hour on two CPUs, so this runs on its own schedule
(label glibc-cross), never in tools/run-tests's default path; glibc_prefix_test.py's
CrossPrefixBuild covers the plumbing in every run with a stand-in tree.

Environment: CONTEND_GLIBC_CROSS_WORK, where glibc is built and kept [default: a directory
in the system's temp]; tools/build-glibc reuses a build there of the same tarball, patch and
target.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from helpers import needs
from helpers.sweep_helpers import HERE, ROOT, TOOLS
from contend_sweep import machine
from helpers.link_map import libc_archives
from helpers.glibc_tree import built_prefix, spin_count

TARBALL = "/usr/src/glibc/glibc-2.36.tar.xz"
PATCH = os.path.join(HERE, "glibc", "adaptive-spin-count-0.patch")
TARGET = "aarch64-linux-gnu"
WORK = os.environ.get("CONTEND_GLIBC_CROSS_WORK",
                      os.path.join(tempfile.gettempdir(), "contend-glibc-cross-round-trip"))
PREFIX = os.path.join(WORK, "glibc-adaptive-spin-0")
# Two workers, a 100-increment critical section: the workload where the spin count decides.
RUN = ["2", "20000", "100", "100"]


def run(command, timeout=3000):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout, cwd=ROOT)
    print(done.stdout[-3000:], file=sys.stderr)
    return done


def build_glibc():
    return run([os.path.join(TOOLS, "build-glibc"), TARBALL, PREFIX, "--patch", PATCH,
                "--target", TARGET])


def build_contend(build, *options):
    for command in (["cmake", "--preset", "aarch64", "-B", build,
                     "-DCONTEND_BUILD_TESTS=OFF", *options],
                    ["cmake", "--build", build, "--target", "contend-adaptive", "-j2"]):
        done = run(command, timeout=900)
        if done.returncode != 0:
            raise AssertionError(" ".join(command) + " failed:\n" + done.stdout[-3000:])
    return os.path.join(build, "contend-adaptive")


class CrossRoundTrip(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for ok, why in ((os.path.exists(TARBALL), "%s missing (Debian: glibc-source)"
                         % TARBALL),
                        (shutil.which(TARGET + "-gcc"), "gcc-aarch64-linux-gnu not installed"),
                        (shutil.which("qemu-aarch64-static"), "qemu-user-static not installed")):
            needs.require_tool(ok, why, "glibc_cross_round_trip")
        os.makedirs(WORK, exist_ok=True)
        built_prefix(build_glibc, PREFIX, "build-glibc --target " + TARGET)
        # contend's two builds are made afresh (seconds): a kept one may have been
        # configured from another checkout, which CMake refuses.
        cls.build = os.path.join(WORK, "build")
        system = os.path.join(WORK, "build-system")
        for tree in (cls.build, system):
            shutil.rmtree(tree, ignore_errors=True)
        cls.patched = build_contend(cls.build, "-DCONTEND_GLIBC_PREFIX=" + PREFIX)
        cls.system = build_contend(system)

    def test_the_executable_took_its_libc_from_the_built_tree(self):
        self.assertEqual(libc_archives(os.path.join(self.build, "contend-adaptive.map")),
                         {os.path.join(PREFIX, "lib", "libc.a")})
        facts = machine.binary_facts(self.patched)
        self.assertEqual(facts["arch"], "aarch64")
        self.assertEqual(facts["glibc_origin"]["target"], TARGET)
        self.assertEqual(facts["glibc_origin"]["prefix"], PREFIX)

    def test_the_patch_is_in_the_executable_which_runs(self):
        self.assertEqual(spin_count(self.system), 100)
        self.assertEqual(spin_count(self.patched), 0)
        done = subprocess.run(["qemu-aarch64-static", self.patched, *RUN],
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len([float(v) for v in done.stdout.split()]), 2, done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
