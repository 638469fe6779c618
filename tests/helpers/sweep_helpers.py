"""What the tests of contend-sweep share: where the tool and the contend executable are,
running the tool, stand-ins for contend, scratch directories, and the formats of the files
users keep.

Importing it puts tools/ on the import path, so that `contend_sweep` imports after it.
Environment: CONTEND_BIN, the contend executable (default: build/contend of this tree).
"""
import csv
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

# tests/, whose fixtures the tests name by HERE; this file is in tests/helpers/.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(HERE)
TOOLS = os.path.join(ROOT, "tools")
TOOL = os.path.join(TOOLS, "contend-sweep")
BIN = os.path.abspath(os.environ.get("CONTEND_BIN", os.path.join(ROOT, "build", "contend")))
sys.path.insert(0, TOOLS)

# The files' formats as users' scripts and older sweeps hold them, spelt out here rather
# than read from the tool: a column renamed there by mistake must fail the tests.
RUNS_CSV_COLUMNS = [
    "run_id", "kind", "threads", "hold", "wait", "tunables", "iters", "rep", "status",
    "exit_status", "fastest_ns", "slowest_ns", "wall_s", "user_s", "sys_s",
    "voluntary_switches", "involuntary_switches", "sleeps_per_acquisition",
    "futex_waits_per_acquisition", "futex_wakes_per_acquisition", "futex_ops",
    "cpu_migrations", "steal_s", "unpinned_workers", "error", "stderr", "finished_at",
    "worker_cpus", "build", "round", "other_s"]
# runs.csv before builds were named, run in rounds, and other processes' time recorded.
RUNS_CSV_COLUMNS_BEFORE_BUILDS = RUNS_CSV_COLUMNS[:-3]
# runs.csv before each run recorded the CPUs its workers had.
RUNS_CSV_COLUMNS_BEFORE_CPUS = RUNS_CSV_COLUMNS_BEFORE_BUILDS[:-1]
# runs.csv as the first version wrote it (no tunables, no counters).
RUNS_CSV_COLUMNS_FIRST = [
    "run_id", "kind", "threads", "hold", "wait", "iters", "rep", "status", "exit_status",
    "fastest_ns", "slowest_ns", "wall_s", "user_s", "sys_s", "voluntary_switches",
    "involuntary_switches", "sleeps_per_acquisition", "unpinned_workers", "error", "stderr",
    "finished_at"]
SUMMARY_CSV_COLUMNS = [
    "kind", "threads", "hold", "wait", "tunables", "iters", "runs_ok", "runs_failed",
    "fastest_median", "fastest_ci_low", "fastest_ci_high", "fastest_min", "fastest_max",
    "fastest_cv", "slowest_median", "slowest_ci_low", "slowest_ci_high", "slowest_min",
    "slowest_max", "slowest_cv", "ci_level", "fairness_ratio", "slowdown_fastest",
    "slowdown_slowest", "sleeps_per_acquisition", "futex_waits_per_acquisition",
    "futex_wakes_per_acquisition", "futex_ops", "cpu_migrations", "steal_share",
    "other_share", "wall_s_median", "precision_met", "build"]
# summary.csv before builds were named and other processes' share was kept.
SUMMARY_CSV_COLUMNS_BEFORE_BUILDS = [c for c in SUMMARY_CSV_COLUMNS
                                     if c not in ("other_share", "build")]
# summary.csv as the first version wrote it (no intervals of the medians).
SUMMARY_CSV_COLUMNS_FIRST = [
    "kind", "threads", "hold", "wait", "iters", "runs_ok", "runs_failed", "fastest_median",
    "fastest_min", "fastest_max", "fastest_cv", "slowest_median", "slowest_min",
    "slowest_max", "slowest_cv", "fairness_ratio", "slowdown_fastest", "slowdown_slowest",
    "sleeps_per_acquisition", "wall_s_median"]


def sweep(*args, env=None, timeout=600, **kw):
    """contend-sweep with these arguments, as a user runs it: its status and output."""
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          timeout=timeout, env=env, **kw)


# Why a test whose workers must contend skips where ahead_of_ordinary_processes is None.
NOT_AHEAD = ("the workers cannot be put ahead of other processes (SCHED_FIFO needs "
             "CAP_SYS_NICE), so on a busy machine they would seldom contend")


def ahead_of_ordinary_processes():
    """What a sweep whose verdict rests on its two workers running at once is started
    with (preexec_fn): the sweep, and every run it starts, in the FIFO real-time class.
    On a busy machine a pinned worker otherwise waits out other processes' time slices,
    and a run may end with the two workers seldom or never on their CPUs together. None
    where this process may not take that class (NOT_AHEAD)."""
    fifo = os.sched_param(1)
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, fifo)  # pid 0: this thread, for a moment
    except OSError:
        return None
    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    return lambda: os.sched_setscheduler(0, os.SCHED_FIFO, fifo)


def read_csv(path):
    """A CSV file's rows as the text it holds, keyed by its header."""
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def stand_in(directory, name, body):
    """A fake contend: a shell script that misbehaves in a chosen way."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def steady_and_cycling(directory):
    """Two stand-in builds: a, always 2.00 and 3.00; b, the next of five values around
    them at each call (a deterministic spread that a few rounds cannot decide at 5 %)."""
    count = os.path.join(directory, "count")
    a = stand_in(directory, "a", 'echo "2.00 3.00"')
    b = stand_in(directory, "b", 'n=$(cat %s 2>/dev/null || echo 0); echo $((n + 1)) > %s\n'
                 'case $((n %% 5)) in 0) echo "1.80 2.70";; 1) echo "2.20 3.30";; '
                 '2) echo "2.00 3.00";; 3) echo "1.90 2.85";; *) echo "2.10 3.15";; esac'
                 % (count, count))
    return a, b


# Fields of an ELF64 section header, by their offset in it.
SH_OFFSET, SH_SIZE = 24, 32


def symtab_edited(path, field, value, names=False):
    """A copy of the executable at PATH whose symbol table's section header (its names',
    with NAMES) holds VALUE in FIELD: what runs still, its section headers being no part
    of what the kernel loads. The copy's bytes."""
    from contend_sweep import elf
    with open(path, "rb") as f:
        data = bytearray(f.read())
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, = struct.unpack_from("<H", data, 0x3A)
    table = elf.sections(bytes(data))
    section = next(i for i, s in enumerate(table) if s[0] == elf.SHT_SYMTAB)
    if names:
        section = table[section][4]
    struct.pack_into("<Q", data, shoff + section * shentsize + field, value)
    return bytes(data)


def static_contend():
    """The release build is static; a sanitized one is dynamic, and its runtime takes
    locks (and makes futex calls) of its own."""
    return "no dynamic section" in subprocess.run(["readelf", "-d", BIN], capture_output=True,
                                                  text=True).stdout


def pid_alive(pid):
    """Whether `pid` still runs (a zombie has ended, whoever reaps it)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def snapshot(directory):
    """Every file's bytes, to show that a refused command changed nothing."""
    found = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = f.read()
    return found


class TempDirTest(unittest.TestCase):
    """A fresh scratch directory per test (self.tmp)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        # A test may leave a directory it made unreadable, or a mount point behind.
        shutil.rmtree(self.tmp, ignore_errors=True)
