"""One build name with an executable per architecture: the architecture read from each
executable, the one a machine runs chosen by what the machine says it is, locally and on a
fleet of an x86-64 host and an aarch64 one (tests/arm_host.py: real sshd, every command
there an arm64 busybox's run through qemu user-mode).

What ran where is judged from each host's own records (its meta.json, against digests
taken here), never from the tool's messages. What the runs measure is never judged.
"""
import hashlib
import json
import os
import shutil
import tempfile
import unittest

from helpers import arm_host
from helpers import needs
from helpers import ssh_hosts
from helpers.sweep_helpers import BIN, TempDirTest, read_csv, sweep

from contend_sweep import builds, elf

FLEET = None
ARM = None  # the directory of the aarch64 contend executables
SMALL = ["--threads", "1-2", "--hold", "10", "--wait", "10", "--iters", "2000"]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def arm_executables():
    global ARM
    if ARM is None:
        # Run by hand, a build tree of this checkout's own: CMake refuses a tree
        # configured from another source.
        mine = hashlib.sha256(arm_host.ROOT.encode()).hexdigest()[:12]
        work = os.environ.get("CONTEND_ARM_WORK") or os.path.join(
            tempfile.gettempdir(), "contend-arm-fleet-build-" + mine)
        ARM, why = arm_host.arm_contend(work)
        needs.require_tool(ARM is not None, why, "mixed_fleet_test")
    return os.path.join(ARM, "contend")


def copy(path, where, name):
    """The executable under another file name: a name says nothing of its machine."""
    target = os.path.join(where, name)
    shutil.copy(path, target)
    return target


class Architectures(TempDirTest):
    """Read from the ELF header; grouped by name; chosen by machine."""

    def test_the_machine_is_read_from_the_header_not_the_name(self):
        arm = copy(arm_executables(), self.tmp, "contend-x86_64")
        x86 = copy(BIN, self.tmp, "contend-aarch64")
        script = os.path.join(self.tmp, "contend-arm64.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n")
        self.assertEqual([builds.architecture(p) for p in (arm, x86, script)],
                         ["aarch64", "x86_64", builds.ANY])
        # Big-endian and 32-bit headers name their machine too; a truncated one none.
        header = bytearray(64)
        header[:6] = b"\x7fELF\x01\x02"
        header[18:20] = (40).to_bytes(2, "big")
        self.assertEqual(elf.machine_of(bytes(header)), "arm")
        self.assertIsNone(elf.machine_of(b"\x7fELF\x02\x01"))

    def test_one_name_per_machine_and_the_refusals(self):
        arm = arm_executables()
        spin = os.path.join(os.path.dirname(arm), "contend-spin")
        script = os.path.join(self.tmp, "stand-in")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(script, 0o755)
        grouped = builds.group([("new", BIN), ("new", arm), ("base", BIN)])
        self.assertEqual(grouped, {"new": {"x86_64": BIN, "aarch64": arm},
                                   "base": {"x86_64": BIN}})
        self.assertEqual(builds.choose(grouped, "aarch64"), None)
        self.assertEqual(builds.missing(grouped, "aarch64"), ["base"])
        self.assertEqual(builds.choose(builds.group([("new", BIN), ("new", arm)]),
                                       "aarch64"), {"new": arm})
        self.assertEqual(builds.choose({"new": {builds.ANY: script}}, "aarch64"),
                         {"new": script})
        for argv, said in (
                (["--bin", "new=" + BIN, "--bin", "new=" + BIN],
                 "two builds named new (%s, %s), both for x86_64" % (BIN, BIN)),
                (["--bin", "new=" + script, "--bin", "new=" + arm],
                 "%s is not an ELF executable" % script),
                (["--bin", "new=" + BIN, "--bin", "new=" + spin],
                 "build new: its executables are of different lock kinds (default, spin)"),
                (["--bin", "new=%s," % BIN], "--bin new=%s,: an empty path between commas"
                 % BIN),
                (["--bin", "new=" + arm, "--bin", "base=" + BIN],
                 "this machine is x86_64; no executable for it in build new: the builds "
                 "are base (x86_64), new (aarch64)")):
            with self.subTest(argv=argv):
                out = os.path.join(self.tmp, "out")
                done = sweep("run", *argv, *SMALL, "--out", out)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "runs.csv")))

    def test_a_local_sweep_runs_this_machines_executable(self):
        if os.uname().machine != "x86_64":
            needs.skip("the local choice is checked on an x86-64 machine", "mixed_fleet_test")
        arm = arm_executables()
        out = os.path.join(self.tmp, "local")
        # The aarch64 one first: the choice is by machine, not by order; NAME=PATH,PATH
        # is NAME=PATH twice.
        done = sweep("run", "--bin", "new=%s,%s" % (arm, BIN), *SMALL,
                     "--repeat", "1", "--no-plot", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "meta.json")) as f:
            meta = json.load(f)
        self.assertEqual(meta["machine"]["binaries"]["new"]["sha256"], digest(BIN))
        self.assertEqual(meta["machine"]["binaries"]["new"]["arch"], "x86_64")
        self.assertEqual(meta["plan"]["builds"]["new"], {"aarch64": arm, "x86_64": BIN})
        self.assertEqual({r["status"] for r in read_csv(os.path.join(out, "runs.csv"))},
                         {"ok"})


def setUpModule():
    global FLEET
    ok, why = ssh_hosts.available()
    needs.require_tool(ok, why, "mixed_fleet_test")
    ok, why = arm_host.register_qemu()
    needs.require_tool(ok, why, "mixed_fleet_test")
    box, why = arm_host.busybox()
    needs.require_tool(box is not None, why, "mixed_fleet_test")
    tmp = tempfile.mkdtemp(prefix="contend-mixed-")
    # h0: this machine as it is; h1: its sessions run arm64 busybox's commands.
    FLEET = ssh_hosts.start(tmp, 2, port=2223, paths={1: arm_host.arm_path(tmp, box)})


def tearDownModule():
    if FLEET:
        ssh_hosts.stop(FLEET)
        shutil.rmtree(FLEET["tmp"], ignore_errors=True)


class MixedFleet(TempDirTest):

    def fleet_run(self, *args):
        return sweep("run", "--ssh-config", FLEET["config"], "--host", "h0", "--host", "h1",
                     *args)

    def test_each_host_runs_the_executables_of_its_machine(self):
        arm = arm_executables()
        # Two builds, each an executable per machine, the aarch64 ones given first.
        new_arm, new_x86 = copy(arm, self.tmp, "new-a"), copy(BIN, self.tmp, "new-b")
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run("--bin", "base=" + arm, "--bin", "base=" + BIN,
                              "--bin", "new=" + new_arm, "--bin", "new=" + new_x86,
                              *SMALL, "--repeat", "2", "--no-plot", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = {"h0": ("x86_64", {"base": BIN, "new": new_x86}),
                    "h1": ("aarch64", {"base": arm, "new": new_arm})}
        for host, (machine, paths) in expected.items():
            with self.subTest(host=host):
                where = os.path.join(out, host)
                with open(os.path.join(where, "meta.json")) as f:
                    meta = json.load(f)
                # The host's own word for its machine, and the digests of what it ran.
                self.assertEqual(meta["machine"]["machine"], machine)
                self.assertEqual(
                    {b: (f["arch"], f["sha256"]) for b, f in
                     meta["machine"]["binaries"].items()},
                    {b: (machine, digest(p)) for b, p in paths.items()})
                self.assertEqual(meta["plan"]["binaries"], paths)
                rows = read_csv(os.path.join(where, "runs.csv"))
                self.assertEqual(len(rows), 8)
                self.assertEqual({r["status"] for r in rows}, {"ok"})
                paired = sweep("compare", "--no-plot", where, "--base", "base")
                self.assertEqual(paired.returncode, 0, paired.stderr)
        with open(os.path.join(out, "fleet.json")) as f:
            state = json.load(f)
        self.assertEqual({h["host"]: (h["state"], h["arch"]) for h in state["hosts"]},
                         {"h0": ("complete", "x86_64"), "h1": ("complete", "aarch64")})
        page = os.path.join(self.tmp, "fleet.html")
        done = sweep("report", out, "-o", page)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page) as f:
            text = f.read()
        # The hosts' table, and each host's own section, name its machine.
        for host, machine in (("h0", "x86_64"), ("h1", "aarch64")):
            row = '<th scope="row" class="mono">%s</th><td>complete</td><td>%s</td>' % (
                host, machine)
            self.assertTrue(row in text, row)
        sections = text.split('<section class="sweep" id="sweep-')[1:]
        self.assertEqual([s.count('<th scope="row">architecture</th><td>%s</td>' % m)
                          for s, m in zip(sections, ("x86_64", "aarch64"))], [1, 1])

    def test_detail_runs_the_companion_of_each_hosts_machine(self):
        arm = arm_executables()
        out = os.path.join(self.tmp, "fleet")
        cpu = min(os.sched_getaffinity(0))
        done = self.fleet_run("--bin", "base=" + arm, "--bin", "base=" + BIN, "--detail",
                              "--cpus", "%d,%d" % (cpu, cpu), *SMALL, "--repeat", "1",
                              "--no-plot", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        for host, source in (("h0", "rdtscp"), ("h1", "cntvct_el0")):
            with self.subTest(host=host):
                with open(os.path.join(out, host, "detail.jsonl")) as f:
                    records = [json.loads(line)["record"] for line in f]
                self.assertEqual(len(records), 2)
                self.assertEqual({r["clock"]["source"] for r in records}, {source})
                self.assertEqual(sorted([w["cpu"] for w in r["workers"]] for r in records),
                                 [[cpu], [cpu, cpu]])

    def test_a_host_without_an_executable_for_its_machine_is_refused_before_any_run(self):
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run("--bin", "new=" + BIN, "--bin", "base=" + BIN, *SMALL,
                              "--out", out)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("contend-sweep run: h1: aarch64, and no executable for it in build "
                      "base, new: the builds are base (x86_64), new (x86_64)\n", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "h0", "runs.csv")))
        for host in FLEET["hosts"]:
            self.assertEqual(os.listdir(host["tmpdir"]), [], host["alias"])
        # With --keep-going the x86-64 host sweeps alone.
        out = os.path.join(self.tmp, "fleet2")
        done = self.fleet_run("--bin", "new=" + BIN, *SMALL, "--repeat", "1", "--no-plot",
                              "--keep-going", "--out", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("skipped h1: aarch64, and no executable for it in build new",
                      done.stderr)
        with open(os.path.join(out, "fleet.json")) as f:
            state = json.load(f)
        self.assertEqual([(h["host"], h["state"]) for h in state["hosts"]],
                         [("h0", "complete"), ("h1", "skipped")])
        self.assertFalse(os.path.exists(os.path.join(out, "h1", "runs.csv")))


if __name__ == "__main__":
    unittest.main()
