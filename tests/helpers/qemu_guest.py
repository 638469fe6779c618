"""The emulated servers' driver, the same for every architecture: the initramfs archive,
one boot of a QEMU guest read off its serial console, and the report its init writes there
as '@@ step what text' lines.

Environment: CONTEND_GUEST_TIMEOUT, seconds init may take before the guest counts as hung
[default 900].
"""
import gzip
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import defaultdict

from helpers import needs
from helpers.sweep_helpers import BIN
from contend_sweep import detail, kinds, machine, placement

TIMEOUT = float(os.environ.get("CONTEND_GUEST_TIMEOUT", "900"))
# A booting kernel prints all along (its longest pause here is about 4 s): this long a
# silence before init speaks is a stalled boot.
BOOT_SILENCE = 60
# What every guest's init sources first: the mounts and the words of its report.
PROLOGUE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest_prologue.sh")


def newc(entries):
    """An initramfs: a cpio archive in the kernel's 'newc' format. entries: (path, mode,
    bytes[, (major, minor) of a device]) with mode a full st_mode; a symlink's bytes are
    its target."""
    out = bytearray()
    for ino, (path, mode, data, *dev) in enumerate(entries + [("TRAILER!!!", 0, b"")],
                                                   start=1):
        name = path.encode() + b"\0"
        major, minor = dev[0] if dev else (0, 0)
        fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(name), 0)
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + name
        out += b"\0" * (-len(out) % 4)  # the header and name end on 4 bytes, and
        out += data
        out += b"\0" * (-len(out) % 4)  # so does the data
    return bytes(out)


def initramfs(path, busybox, init, detail_kinds=()):
    """Writes the guest's gzipped initramfs to path: busybox as /bin/sh, the shared
    prologue as /prologue.sh, init, and the contend executable of each lock kind (those
    beside CONTEND_BIN) at the top, with the contend-detail companions of detail_kinds."""
    def file(name, source, mode=0o755):
        with open(source, "rb") as f:
            return (name, stat.S_IFREG | mode, f.read())

    entries = [(d, stat.S_IFDIR | 0o755, b"")
               for d in ("bin", "sbin", "dev", "proc", "sys", "tmp")]
    # init's standard streams: the kernel opens /dev/console before anything is mounted.
    entries.append(("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)))
    entries += [file("bin/busybox", busybox), ("bin/sh", stat.S_IFLNK | 0o777, b"busybox"),
                file("prologue.sh", PROLOGUE, 0o644), file("init", init)]
    entries += [file(kinds.executable_name(kind),
                     kinds.executable_for(kind, os.path.dirname(BIN)))
                for kind in kinds.KINDS]
    entries += [file(detail.companion_name(kind),
                     os.path.join(os.path.dirname(BIN), detail.companion_name(kind)))
                for kind in detail_kinds]
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(newc(entries))


def guest_command(qemu, machine, smp, node_memory, kernel, initrd, append):
    """QEMU's command for a guest of two NUMA nodes, one a socket, node_memory each,
    software emulated on every host CPU. machine: the options that pick the board and
    CPU; smp: -smp's value; append: the kernel's command line."""
    # The guest dies with this test's process, even one killed outright: a QEMU left
    # behind loads every CPU of the machine for minutes (a stalled boot: for good).
    setpriv = shutil.which("setpriv")
    tie = [setpriv, "--pdeathsig", "KILL"] if setpriv else []
    return tie + [
        qemu, "-accel", "tcg,thread=multi", *machine,
        "-m", "%dG" % (2 * node_memory), "-smp", smp,
        "-object", "memory-backend-ram,id=m0,size=%dG" % node_memory,
        "-object", "memory-backend-ram,id=m1,size=%dG" % node_memory,
        "-numa", "node,nodeid=0,memdev=m0", "-numa", "node,nodeid=1,memdev=m1",
        "-numa", "cpu,node-id=0,socket-id=0", "-numa", "cpu,node-id=1,socket-id=1",
        "-kernel", kernel, "-initrd", initrd, "-append", append,
        "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio", "-monitor", "none",
    ]


def boot(command, log_path, boots, boot_limit, what="guest"):
    """Boots the guest and returns its console's lines. A boot that stalls before init
    speaks is tried again, up to boots boots. Once init has spoken nothing is retried: a
    guest whose init does not finish within TIMEOUT seconds (contend hung, say) is killed
    and fails the test with the console's last lines."""
    started = time.monotonic()
    with open(log_path, "w") as log:
        for attempt in range(1, boots + 1):
            lines, ended = run_guest(command, log, boot_limit)
            if ended != "no init":
                break
            print("boot %d: stalled before init; the console's last lines:\n%s"
                  % (attempt, "\n".join(lines[-5:])), file=sys.stderr)
    if ended != "done":
        raise AssertionError("the guest did not finish (%s); its console's last lines:\n%s"
                             % ("no init after %d boots" % boots if ended == "no init" else
                                "killed after %g s" % TIMEOUT,
                                "\n".join(lines[-25:])))
    print("%s ran %.0f s in %d boot(s); console in %s"
          % (what, time.monotonic() - started, attempt, log_path), file=sys.stderr)
    return lines


def run_guest(command, log, boot_limit):
    """One boot: (lines, how it ended): "done", "no init" (the console fell silent for
    BOOT_SILENCE seconds, or init said nothing within boot_limit seconds: the
    emulated boot stalled), or "timeout"."""
    lines = []
    init_spoke = threading.Event()
    last_line = [time.monotonic()]
    started = time.monotonic()
    guest = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)

    def read():
        for raw in guest.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            lines.append(line)
            last_line[0] = time.monotonic()
            log.write(line + "\n")
            log.flush()
            if "@@ " in line:
                init_spoke.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    ended = "done"
    while not init_spoke.wait(1) and guest.poll() is None:
        now = time.monotonic()
        if now - last_line[0] > BOOT_SILENCE or now - started > boot_limit:
            ended = "no init"
            break
    if ended == "done":
        try:
            guest.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            ended = "timeout"
    if guest.poll() is None:
        guest.kill()
    guest.wait()
    reader.join(30)
    guest.stdout.close()
    return lines, ended


def report(lines):
    """{step: {what: [texts]}} from the '@@ step what text' lines."""
    steps = defaultdict(lambda: defaultdict(list))
    for line in lines:
        at = line.find("@@ ")
        if at < 0:
            continue
        parts = line[at + 3:].split(" ", 2)
        if len(parts) >= 2:
            steps[parts[0]][parts[1]].append(parts[2] if len(parts) > 2 else "")
    return steps


def sysfs_copy(root, steps):
    """The guest's /sys files its init's sysfs reported, rebuilt under root."""
    for path, texts in steps["sysfs"].items():
        where = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(where), exist_ok=True)
        with open(where, "w") as f:
            f.write(texts[0] + "\n")


class GuestTestCase(unittest.TestCase):
    """The tests of one guest's report: the guest boots once for the class. A subclass
    gives missing() (why the guest cannot boot here, or None), build(path), which writes
    the initramfs, and boot(initrd, log_path), the console's lines of a guest that ran to
    its end."""

    @classmethod
    def setUpClass(cls):
        cls.why = cls.missing()
        if cls.why:
            return
        cls.tmp = tempfile.mkdtemp()
        initrd = os.path.join(cls.tmp, "initrd.gz")
        cls.build(initrd)
        log = os.environ.get("CONTEND_GUEST_LOG", os.path.join(cls.tmp, "console.log"))
        cls.lines = cls.boot(initrd, log)
        cls.steps = report(cls.lines)
        print("guest seconds at each step: " + ", ".join(
            "%s %s" % (step, at[0]) for step, at in cls.steps["clock"].items()),
            file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if not cls.why:
            shutil.rmtree(cls.tmp)

    def setUp(self):
        needs.require_tool(not self.why, self.why, self.id())
        if "done" not in self.steps:
            self.fail("the guest stopped before the end of its script; its console's last "
                      "lines:\n" + "\n".join(self.lines[-25:]))

    def check_pinned(self, pinned, cpus):
        """pinned: the report of the prologue's pinned, a run of cpus workers."""
        # Killed once seen (128 + SIGKILL), without a word from any worker.
        self.assertEqual(pinned["status"], ["137"])
        self.assertEqual(pinned.get("err", []), [])
        self.assertEqual(pinned.get("out", []), [])
        self.assertNotIn("none", pinned)
        tasks = sorted((int(tid), allowed) for tid, entries in pinned.items()
                       if tid.isdigit() for allowed in entries)
        self.assertEqual(len(tasks), cpus + 1, tasks)
        # The main thread keeps the whole machine; worker i, the i-th thread created, is
        # on CPU i and nowhere else.
        self.assertEqual(tasks[0][1], "0-%d" % (cpus - 1))
        self.assertEqual([allowed for _, allowed in tasks[1:]], [str(i) for i in range(cpus)])

    def rebuilt_tree(self):
        """A directory holding the guest's /sys files its init reported."""
        root = tempfile.mkdtemp(dir=self.tmp)
        sysfs_copy(root, self.steps)
        return root

    def check_placement(self, root, spread):
        """On the tree under root: spread puts workers 0 and 1 on two NUMA nodes, compact
        on one; spread over every CPU takes the nodes in turn and gives the order spread.
        Returns compact's two CPUs and spread's whole order."""
        node_of = {cpu: n for n, cpus in enumerate(machine.numa_nodes(root)) for cpu in cpus}
        apart = placement.choose("spread", 2, root, usable=None)
        self.assertNotEqual(node_of[apart[0]], node_of[apart[1]], apart)
        together = placement.choose("compact", 2, root, usable=None)
        self.assertNotEqual(together[0], together[1])
        self.assertEqual(node_of[together[0]], node_of[together[1]], together)
        every = placement.choose("spread", len(node_of), root, usable=None)
        nodes = len(set(node_of.values()))
        self.assertEqual([node_of[c] for c in every], [i % nodes for i in range(len(every))],
                         every)
        self.assertEqual(every, spread)
        return together, every

    def check_detail(self, run, cpus, iters):
        """run: the report of a contend-detail run, its workers given the CPUs cpus in
        order, iters iterations each."""
        self.assertEqual(run["status"], ["0"])
        self.assertEqual(run["err"], [])
        self.assertEqual(len(run["out"]), 1, run["out"])
        # The record as contend-sweep reads it.
        record, _ = detail.read_record(run["out"][0] + "\n")
        self.assertIsNotNone(record, run["out"][0][:200])
        workers = record["workers"]
        self.assertEqual([w["worker"] for w in workers], list(range(len(cpus))))
        # Each as listed, and where it found itself after its loop.
        self.assertEqual([w["cpu"] for w in workers], cpus)
        self.assertEqual([w["ran_on"] for w in workers], cpus)
        self.assertEqual([w["acquisitions"] for w in workers], [iters] * len(cpus))
