"""CPU time a run did not get: what the hypervisor stole, and what other processes took.

Both come from /proc/stat, read before and after the run, for the CPUs the run's workers
are pinned to. Stolen time is its own column there. Other processes' time is the CPUs'
busy time less what the run itself used (the rusage of the process wait4 reaped: contend,
or perf with contend under it when --futex counts, so perf's own work is not "other")
and less the sweep's own. The kernel counts both in clock ticks (USER_HZ, 1/100 s on Linux),
so a figure is good to about a tick per CPU.
"""
import os
import resource
from typing import NamedTuple

from .point import point_of

# cpuN lines of /proc/stat: user nice system idle iowait irq softirq steal guest
# guest_nice, one number each. Busy is what ran on the CPU: guest and guest_nice are
# already inside user and nice, idle and iowait are not work, and steal is not ours.
BUSY_COLUMNS = (1, 2, 3, 6, 7)
STEAL_COLUMN = 8
# The share of a point's CPU time, stolen or taken by other processes, above which its
# figures are suspect.
WARNING = 0.02


class Sample(NamedTuple):
    """The pinned CPUs' busy and stolen ticks, and the sweep's own CPU seconds so far."""
    busy: int
    steal: int
    own_s: float


def stat_ticks(text, cpus):
    """(busy, steal) ticks summed over `cpus`, from the text of /proc/stat. A CPU
    without a line (offline), or with a line too short to hold steal, adds nothing."""
    busy = steal = 0
    for line in text.splitlines():
        fields = line.split()
        if not fields or not fields[0].startswith("cpu") or not fields[0][3:].isdigit():
            continue
        if int(fields[0][3:]) in cpus and len(fields) > STEAL_COLUMN:
            busy += sum(int(fields[c]) for c in BUSY_COLUMNS)
            steal += int(fields[STEAL_COLUMN])
    return busy, steal


def read_ticks(cpus, path="/proc/stat"):
    """stat_ticks of the file at `path`, None where it cannot be read."""
    try:
        with open(path) as f:
            return stat_ticks(f.read(), cpus)
    except (OSError, ValueError):
        return None


def own_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def sample(cpus, path="/proc/stat"):
    ticks = read_ticks(cpus, path)
    return Sample(*ticks, own_seconds()) if ticks is not None else None


def ticks_per_second():
    try:
        return os.sysconf("SC_CLK_TCK")
    except (ValueError, OSError):
        return 100


def fields(before, after, run_s, hz):
    """steal_s and other_s of a run ('' where /proc/stat could not be read). run_s: the
    CPU seconds the reaped process and its waited-for children used. Other time below
    zero is what tick counting loses against rusage's finer clock: none was taken."""
    if before is None or after is None:
        return {"steal_s": "", "other_s": ""}
    busy_s = (after.busy - before.busy) / hz
    own_s = after.own_s - before.own_s
    return {"steal_s": round((after.steal - before.steal) / hz, 3),
            "other_s": round(max(0.0, busy_s - run_s - own_s), 3)}


def over(share):
    return share is not None and share > WARNING


def flagged(s):
    """Whether a summary row's CPUs were partly taken, by steal or other processes."""
    return over(s.get("steal_share")) or over(s.get("other_share"))


def other_warnings(summary):
    """A line for each point whose CPUs other processes partly took."""
    return ["%s lost %.0f %% of its CPUs' time to other processes (the machine was busy): "
            "its figures measure them too; run it again when the machine is quiet, or on "
            "CPUs nothing else uses" % (point_of(s).label(), s["other_share"] * 100)
            for s in summary if over(s.get("other_share"))]
