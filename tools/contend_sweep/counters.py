"""Per-run facts that explain the figures: futex calls and CPU migrations (the CPU time
a run did not get is interference.py's).

Futex calls are counted by 'perf stat' on the syscalls:sys_enter_futex tracepoint,
filtered by operation, around the whole contend process: contend itself is not changed.
The operations that fit each lock kind (private futexes, as glibc's process-private locks
use them) are the kinds' table's (kinds.TABLE).
"""
import os
import shutil
import subprocess
import tempfile

from . import kinds

EVENT = "syscalls:sys_enter_futex"
# perf resolves the tracepoint through /sys/kernel/tracing, which is root's alone (mode
# 0700) unless remounted: tried as nobody, CAP_PERFMON and perf_event_paranoid -1 did not
# help by themselves; with the directory readable to the user's group, either of them
# (or perf_event_paranoid 1) did.
ENABLE_HINT = ("install perf (Debian: apt-get install linux-perf) and run as root; another "
               "user needs read access to /sys/kernel/tracing, root's alone by default (e.g. "
               "mount -o remount,mode=750,gid=GROUP /sys/kernel/tracing for a group of "
               "theirs) and also CAP_PERFMON or sysctl kernel.perf_event_paranoid=1 or lower")


def probe():
    """(perf path, None) where futex tracepoints can be counted, else (None, reason)."""
    perf = shutil.which("perf")
    if not perf:
        return None, "perf not found"
    with tempfile.NamedTemporaryFile("r") as out:
        try:
            done = subprocess.run([perf, "stat", "-x", ",", "-o", out.name, "-e", EVENT,
                                   "--", "true"], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.SubprocessError) as e:
            return None, f"perf could not be run ({e})"
        text = out.read()
    why = probe_verdict(done.returncode, text, done.stderr)
    return (None, why) if why else (perf, None)


def probe_verdict(returncode, text, stderr):
    """Why perf's trial count (its status, output file and stderr) shows that futex
    tracepoints cannot be counted; None where they can."""
    names = [line.split(",")[2] for line in text.splitlines() if line.count(",") >= 2]
    if returncode == 0 and any(n in (EVENT + "u", EVENT + ":u") for n in names):
        # Without the right to count in the kernel perf falls back to user space and
        # names the event so; the records read only the event itself.
        return "perf may count the futex tracepoint in user space only"
    if returncode != 0 or "<not" in text or EVENT not in names:
        said = " ".join((stderr or text).split())[:160]
        return f"perf cannot read the futex tracepoint ({said or 'no access'})"
    return None


def wrap(perf, kind, argv):
    """The command that runs argv under perf stat, and the file perf writes to (the
    caller removes it). setpriv gives contend its own parent-death signal, since perf,
    not the sweep, is then its parent."""
    fd, out = tempfile.mkstemp(prefix="contend-perf-")
    os.close(fd)
    setpriv = shutil.which("setpriv")
    tie = [setpriv, "--pdeathsig", "KILL"] if setpriv else []
    return perf_argv(perf, kind, argv, out, tie), out


def perf_argv(perf, kind, argv, out, tie):
    """argv under perf stat, counting into `out`, behind `tie` (setpriv's words)."""
    events = []
    for op in kinds.futex_numbers(kind):
        events += ["-e", EVENT, "--filter", f"op == {op}"]
    events += ["-e", "cpu-migrations"]
    return [perf, "stat", "-x", ",", "-o", out, *events, "--", *tie, *argv]


def read_counts(path):
    """(waits, wakes, migrations) counted, None for what was not."""
    values = []
    try:
        with open(path) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] in (EVENT, "cpu-migrations"):
                    values.append(int(fields[0]) if fields[0].isdigit() else None)
    except OSError:
        return None, None, None
    futex = values[:-1] if values else []
    migrations = values[-1] if values else None
    if len(futex) == 2:
        return futex[0], futex[1], migrations
    return None, None, migrations


def counted_fields(kind, path, threads, iters):
    """A run's futex and migration fields from perf's output file (None where perf did not
    run): futex calls per lock acquisition, every worker acquiring once an iteration."""
    waits, wakes, migrations = read_counts(path) if path else (None, None, None)
    acquisitions = threads * iters
    fields = {"futex_ops": futex_ops(kind, waits is not None)}
    for name, count in (("futex_waits_per_acquisition", waits),
                        ("futex_wakes_per_acquisition", wakes)):
        fields[name] = round(count / acquisitions, 6) if count is not None else ""
    fields["cpu_migrations"] = migrations if migrations is not None else ""
    return fields


def futex_ops(kind, counted):
    """What the futex columns of a run hold, in words."""
    words = kinds.futex_words(kind)
    return kinds.never_sleeps(kind) or ("/".join(words) if counted and words else "")
