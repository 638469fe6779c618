#!/usr/bin/env python3
"""contend's aarch64 executables on an emulated Arm server with two NUMA nodes.

QEMU (qemu-system-aarch64 -M virt,gic-version=3 -cpu max, software emulation) boots the
kernel of Debian's linux-image-cloud-arm64 with an initramfs built here: the static arm64
busybox of busybox-static:arm64, the static aarch64 contend executables and
tests/emulated_arm_server/init.sh (which sources tests/helpers/guest_prologue.sh). The
guest reports over its serial console; this test checks behaviour only, for every lock
kind: worker i runs on CPU i alone, for every worker; each worker past the CPUs reports
once and the run completes; and contend-sweep's placement of workers on the guest's
topology, which contend-detail's workers keep. No figure is judged.

Environment: CONTEND_BIN, the aarch64 contend executable (its lock-kind builds beside it);
CONTEND_ARM_GUEST, the directory tools/fetch-arm-guest filled [default:
/var/cache/contend/arm-guest]; CONTEND_ARM_CPUS, the guest's vCPUs [default 32];
CONTEND_GUEST_TIMEOUT, seconds init may take [default 900]; CONTEND_GUEST_LOG, where the
console goes.
Skipped, saying why (under CI: failed), where QEMU, the kernel or busybox is missing.
"""
import glob
import os
import shutil
import unittest

from helpers.sweep_helpers import BIN, HERE
from contend_sweep import kinds, machine
from helpers import qemu_guest

QEMU = "qemu-system-aarch64"
GUEST = os.environ.get("CONTEND_ARM_GUEST", "/var/cache/contend/arm-guest")
# 32 vCPUs in two nodes of 16: every CPU number has a worker bound to it, two nodes make
# the guest a NUMA machine. The whole test took under 4 minutes on two host CPUs shared
# with a load average of 20 (16 vCPUs: 2 to 4 minutes there); the boot grows with the
# vCPUs, and 64 take about 4.5 minutes to boot on two quiet ones.
CPUS = int(os.environ.get("CONTEND_ARM_CPUS", "32"))
# Iterations of each run past the CPUs: enough that every worker contends, few enough
# for emulated CPUs to finish in seconds.
GUEST_ITERS = 200
BOOTS = 3
# The order contend-sweep's --cpus spread gives a worker per CPU here: a core has one
# thread, so the two nodes take turns, a CPU of each at a time. The guest's
# contend-detail runs its workers on these CPUs, in this order.
SPREAD = [node * (CPUS // 2) + i for i in range(CPUS // 2) for node in range(2)]
# Seconds an emulated Arm boot may take before init speaks: more than the x86 guest's.
BOOT_LIMIT = 900


def guest_files():
    kernels = sorted(glob.glob(os.path.join(GUEST, "boot", "vmlinuz-*")))
    busybox = os.path.join(GUEST, "bin", "busybox")
    return (kernels[-1] if kernels else None), (busybox if os.path.exists(busybox) else None)


def missing():
    """Why the guest cannot be booted here, or None."""
    if not shutil.which(QEMU):
        return "%s not found (Debian: qemu-system-arm)" % QEMU
    kernel, busybox = guest_files()
    if not kernel or not busybox:
        return "no arm64 guest kernel or busybox in %s: run tools/fetch-arm-guest" % GUEST
    return None


def initramfs(path):
    qemu_guest.initramfs(path, guest_files()[1],
                         os.path.join(HERE, "emulated_arm_server", "init.sh"),
                         [kinds.DEFAULT_KIND])


def guest_command(kernel, initrd):
    return qemu_guest.guest_command(
        QEMU, ["-machine", "virt,gic-version=3", "-cpu", "max"],
        "%d,sockets=2,cores=%d,threads=1" % (CPUS, CPUS // 2), 1, kernel, initrd,
        "console=ttyAMA0 panic=-1 contend_iters=%d contend_cpus=%s"
        % (GUEST_ITERS, ",".join(map(str, SPREAD))))


class EmulatedArmServer(qemu_guest.GuestTestCase):
    missing = staticmethod(missing)
    build = staticmethod(initramfs)

    @staticmethod
    def boot(initrd, log_path):
        return qemu_guest.boot(guest_command(guest_files()[0], initrd), log_path, BOOTS,
                               BOOT_LIMIT, "guest of %d vCPUs" % CPUS)

    def test_the_guest_is_the_arm_server_asked_for(self):
        self.assertEqual(self.steps["machine"]["cpus"], [str(CPUS)])
        half = CPUS // 2
        nodes = {path.split("/")[-2]: texts[0] for path, texts in self.steps["numa"].items()}
        self.assertEqual(nodes, {"node0": "0-%d" % (half - 1),
                                 "node1": "%d-%d" % (half, CPUS - 1)})
        # -cpu max: QEMU's own part (implementer 0x00, part 0x051), with LSE atomics.
        cpuinfo = self.steps["cpuinfo"]["line"]
        self.assertIn("CPU part\t: 0x051", cpuinfo)
        features = [line for line in cpuinfo if line.startswith("Features")]
        self.assertEqual(len(features), 1, cpuinfo)
        self.assertIn("atomics", features[0].split())

    def test_contend_sweep_reads_the_guest_cpu_and_the_atomics_its_locks_take(self):
        cpuinfo = "\n".join(self.steps["cpuinfo"]["line"])
        self.assertEqual(machine.cpu_model(cpuinfo), "QEMU 'max' (emulated) r0p0, LSE atomics")
        facts = machine.arm_facts(cpuinfo)
        self.assertEqual((facts["cores"][0]["implementer"], facts["cores"][0]["part"]),
                         ("0x00", "0x051"))
        for kind in kinds.KINDS:
            with self.subTest(kind=kind):
                binary = machine.binary_facts(
                    kinds.executable_for(kind, os.path.dirname(BIN)), facts["lse_atomics"])
                self.assertEqual(binary["atomics"]["form"], "LSE")

    def test_every_worker_runs_on_its_own_cpu_for_every_kind(self):
        for kind in kinds.KINDS:
            with self.subTest(kind=kind):
                self.check_pinned(self.steps["pinned-" + kind], CPUS)

    def test_each_worker_past_the_cpus_reports_once_and_the_run_completes(self):
        for kind in kinds.KINDS:
            with self.subTest(kind=kind):
                run = self.steps["past-" + kind]
                self.assertEqual(run["status"], ["0"])
                self.assertEqual(run["err"], ["pthread_setaffinity_np: Invalid argument"] * 2)
                self.assertEqual(len(run["out"]), 1, run["out"])
                self.assertRegex(run["out"][0], r"^\d+\.\d\d \d+\.\d\d$")

    def test_contend_sweep_places_workers_apart_or_together_by_the_topology(self):
        self.check_placement(self.rebuilt_tree(), SPREAD)

    def test_contend_detail_runs_each_worker_on_the_cpu_listed_for_it(self):
        self.check_detail(self.steps["detail"], SPREAD, GUEST_ITERS)


if __name__ == "__main__":
    unittest.main(verbosity=2)
