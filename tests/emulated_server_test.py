#!/usr/bin/env python3
"""contend on an emulated 128-CPU, two-socket server with SMT and two NUMA nodes.

QEMU (software emulation: TCG) boots a Debian kernel with an initramfs built here: a
static busybox, the static contend executables, contend-detail and
tests/emulated_server/init.sh (which sources tests/helpers/guest_prologue.sh). The guest
reports over its serial console; this test reads the report and checks behaviour only: an
emulated CPU's timings mean nothing, so no figure is judged.

Environment: CONTEND_BIN, the contend executable (its lock-kind builds beside it);
CONTEND_GUEST_KERNEL, the guest's vmlinuz [default: the newest under
/var/cache/contend/guest-kernel, where tools/fetch-guest-kernel puts it];
CONTEND_GUEST_TIMEOUT, seconds init may take before the guest counts as hung [default
900].
Skipped, saying why, where QEMU, busybox or the kernel is missing.
"""
import glob
import os
import shutil
import subprocess
import unittest

from helpers.sweep_helpers import HERE
from contend_sweep import kinds, machine, placement, plot
from helpers import qemu_guest

CPUS, SOCKETS, CORES, THREADS = 128, 2, 32, 2
QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
KERNEL_CACHE = "/var/cache/contend/guest-kernel"
# Seconds an emulated boot may take before init speaks (about 25 here).
BOOT_LIMIT = 300
# An emulated boot of 128 CPUs stalls now and then, at the same place: when the kernel
# patches the static branch in sched_clock_idle_wakeup_event (the line "sched_clock:
# Marking stable"), the idle CPUs, which all pass through that function, loop on its
# breakpoint with interrupts off and never take the IPI that would end the patching.
# That is the emulation (multi-threaded TCG), not the kernel or contend; seen here in 5
# boots of 15, twice in a row at times. Single-threaded TCG takes 4 minutes to reach
# init, so a stalled boot is tried again instead, up to this many boots in all (a stall
# costs about a minute and a half).
BOOTS = 8
# Iterations per run of each kind in the guest: few enough that 128 emulated workers
# finish in minutes (the run whose affinity is read is killed once seen).
GUEST_ITERS = 400
# The order contend-sweep's --cpus spread gives 128 workers here, as placement.py says it
# goes: a CPU of every core before a core's second thread, the two nodes taking turns
# (a core's threads are numbered next to each other; a socket, a node, holds 64 CPUs).
# The guest's contend-detail runs its workers on these CPUs, in this order.
SPREAD = [node * CORES * THREADS + core * THREADS + thread
          for thread in range(THREADS) for core in range(CORES) for node in range(SOCKETS)]


def guest_kernel():
    given = os.environ.get("CONTEND_GUEST_KERNEL")
    if given:
        return given if os.path.exists(given) else None
    found = sorted(glob.glob(os.path.join(KERNEL_CACHE, "boot", "vmlinuz-*")))
    return found[-1] if found else None


def missing():
    """Why the guest cannot be booted here, or None."""
    if not shutil.which(QEMU):
        return "%s not found (Debian: qemu-system-x86)" % QEMU
    if not os.path.exists(BUSYBOX) or b"statically linked" not in subprocess.run(
            ["file", "-L", BUSYBOX], capture_output=True).stdout:
        return "no static busybox at %s (Debian: busybox-static)" % BUSYBOX
    if not guest_kernel():
        return "no guest kernel: run tools/fetch-guest-kernel, or set CONTEND_GUEST_KERNEL"
    return None


def initramfs(path):
    qemu_guest.initramfs(path, BUSYBOX, os.path.join(HERE, "emulated_server", "init.sh"),
                         [kinds.DEFAULT_KIND])


def guest_command(kernel, initrd):
    return qemu_guest.guest_command(
        # Intel's CPUID topology leaves: an emulated AMD CPU cannot show SMT threads.
        QEMU, ["-machine", "q35", "-cpu", "max,vendor=GenuineIntel"],
        "%d,sockets=%d,cores=%d,threads=%d" % (CPUS, SOCKETS, CORES, THREADS), 2,
        kernel, initrd,
        # The kernel's own messages stay on: where a boot stops, they say where.
        "console=ttyS0 panic=-1 contend_iters=%d contend_cpus=%s"
        % (GUEST_ITERS, ",".join(map(str, SPREAD))))


class EmulatedServer(qemu_guest.GuestTestCase):
    missing = staticmethod(missing)
    build = staticmethod(initramfs)

    @staticmethod
    def boot(initrd, log_path):
        return qemu_guest.boot(guest_command(guest_kernel(), initrd), log_path, BOOTS,
                               BOOT_LIMIT)

    def test_the_guest_is_the_server_asked_for(self):
        self.assertEqual(self.steps["machine"]["cpus"], [str(CPUS)])

    def test_one_worker_too_many_is_refused(self):
        capacity = self.steps["capacity"]
        self.assertEqual(capacity["status"], ["255"])
        self.assertEqual(capacity["out"], ["Too many threads (max 128)"])
        self.assertEqual(capacity["err"], [])

    def test_every_worker_runs_on_its_own_cpu(self):
        # CPUs past 63 live in the affinity mask's second word.
        self.check_pinned(self.steps["pinned"], CPUS)

    def test_every_lock_kind_completes_with_128_workers(self):
        for kind in kinds.KINDS:
            with self.subTest(kind=kind):
                run = self.steps["kind-" + kind]
                self.assertEqual(run["status"], ["0"])
                self.assertEqual(run["err"], [])
                self.assertEqual(len(run["out"]), 1, run["out"])

    def test_contend_sweep_reads_the_topology(self):
        root = self.rebuilt_tree()
        facts = machine.topology(kinds.MAX_THREADS, root)
        self.assertEqual(facts["num_cpus"], CPUS)
        # Threads of a core are numbered next to each other; a socket holds 64 CPUs.
        self.assertEqual(facts["smt_sibling_groups"], [[c, c + 1] for c in range(0, CPUS, 2)])
        self.assertEqual(facts["packages"], [c // 64 for c in range(CPUS)])
        self.assertEqual(facts["numa_nodes"], [list(range(64)), list(range(64, 128))])
        # Two workers already share a core; the 65th is on the second socket and node;
        # 128 workers never outnumber the CPUs.
        markers = plot.topology_markers({"machine": facts})
        self.assertEqual([m for m in markers if 1 < m[0] < CPUS],
                         [(1.5, "SMT siblings shared"), (64.5, "second socket and NUMA node")])

    def test_contend_sweep_places_workers_apart_or_together_by_the_topology(self):
        root = self.rebuilt_tree()
        together, every = self.check_placement(root, SPREAD)
        # compact's two share a core; spread gives every core a worker before a second.
        core_of = {cpu: group for group in machine.smt_siblings(range(CPUS), root)
                   for cpu in group}
        self.assertEqual(core_of[together[0]], core_of[together[1]], together)
        self.assertEqual(len({core_of[c] for c in every[:CPUS // THREADS]}), CPUS // THREADS,
                         every)
        # What meta.json keeps of spread's two: each socket's last-level cache (QEMU's L3).
        self.assertEqual(placement.record("spread", every[:2], root, usable=None)["caches"],
                         [list(range(64)), list(range(64, 128))])

    def test_contend_detail_runs_each_worker_on_the_cpu_listed_for_it(self):
        # CPUs past 63 too, out of their order.
        self.check_detail(self.steps["detail"], SPREAD, GUEST_ITERS)


if __name__ == "__main__":
    unittest.main(verbosity=2)
