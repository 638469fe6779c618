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


def cpus_worked_on(threads, usable):
    """The CPUs a contend run's workers work on, whose time is sampled: worker i on CPU
    i where this process may use it; a worker that cannot be bound there runs unpinned,
    anywhere in `usable` (a cpuset without CPU 0, a narrowed mask), so all of those
    count then. Where nothing says what may be used, CPU i for worker i."""
    usable = set(usable)
    if not usable:
        return set(range(threads))
    bound = {i for i in range(threads) if i in usable}
    return bound if len(bound) == threads else bound | usable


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
    zero is what tick counting loses against rusage's finer clock; it is kept, not
    raised to 0, so that over a point's runs the ticks' roundings cancel (lost_shares)
    rather than add up to time nobody took."""
    if before is None or after is None:
        return {"steal_s": "", "other_s": ""}
    busy_s = (after.busy - before.busy) / hz
    own_s = after.own_s - before.own_s
    return {"steal_s": round((after.steal - before.steal) / hz, 3),
            "other_s": round(busy_s - run_s - own_s, 3)}


# The least CPU time (wall time times CPUs, over a point's good runs) whose lost share is
# told: the kernel counts busy time in ticks of 1/100 s, so each CPU's count of a run is
# off by up to a tick either way, about 0.4 tick on average; over 1 CPU second of runs
# of 0.2 s that is about 1 % (and less with more runs). Less (a stand-in that prints at
# once) would show other processes in the ticks' rounding.
MEASURABLE_CPU_S = 1.0
# What the two reads of a run may round off a CPU's count: a tick (USER_HZ, 1/100 s on
# Linux) each.
ROUNDING_S = 0.02


def worker_cpus(row, machine_cpus):
    """The CPUs a run's workers were pinned to: as the run recorded it, or, for a run
    recorded before that, as many as the workers on the machine that ran it (the CPU
    count meta.json recorded; None where that is unknown too). Never the CPUs of the
    machine reading the sweep: the same file must say the same everywhere."""
    if row.get("worker_cpus"):
        return row["worker_cpus"]
    return min(row["threads"], machine_cpus) if machine_cpus else None


def lost_shares(rows, machine_cpus):
    """(other processes' share, steal share) of the pinned CPU time of a point's good
    runs, taken over all of them together (None where they hold less than
    MEASURABLE_CPU_S): the one rule every output uses, run's table and summary.csv as
    compare, the page and the gate. Every good run counts, whatever its length: leaving
    out the short ones would keep the runs that others made longer. A run counts at
    most all of its time and at least minus the ticks its two reads may round off, and
    the share is from 0 to 1: the ticks' roundings are none's."""
    found = []
    for column in ("other_s", "steal_s"):
        taken = total = 0.0
        for r in rows:
            cpus = worker_cpus(r, machine_cpus)
            if (r["status"] == "ok" and (r.get("wall_s") or 0) > 0 and cpus
                    and r.get(column) is not None):
                taken += min(max(r[column], -ROUNDING_S * cpus), r["wall_s"] * cpus)
                total += r["wall_s"] * cpus
        found.append(min(1.0, max(0.0, taken / total)) if total >= MEASURABLE_CPU_S
                     else None)
    return tuple(found)


def lost(other, steal):
    """The share of the workers' CPU time lost, to other processes and steal together:
    the figure that WARNING and the gate's --busy-limit are two levels of. None where
    neither was measured."""
    if other is None and steal is None:
        return None
    return (other or 0.0) + (steal or 0.0)


def lost_of(s):
    """lost() of a summary row or a compared figure (its other_share and steal_share)."""
    get = s.get if isinstance(s, dict) else (lambda name: getattr(s, name, None))
    return lost(get("other_share"), get("steal_share"))


def over(share):
    return share is not None and share > WARNING


def flagged(s):
    """Whether a summary row's CPUs were partly taken, by steal and other processes."""
    return over(lost_of(s))


# A cause named in a warning: a share that shows as at least 1 % when rounded.
NAMED = 0.005


def lost_warnings(summary):
    """A line for each point that lost more than WARNING of its CPUs' time, saying to
    what: other processes (the machine was busy), steal (another guest), or both."""
    lines = []
    for s in summary:
        if not flagged(s):
            continue
        other, steal = s.get("other_share") or 0.0, s.get("steal_share") or 0.0
        where = "%s lost %.0f %% of its CPUs' time" % (point_of(s).label(), lost_of(s) * 100)
        if steal < NAMED:
            lines.append("%s to other processes (the machine was busy): its figures "
                         "measure them too; run it again when the machine is quiet, or on "
                         "CPUs nothing else uses" % where)
        elif other < NAMED:
            lines.append("%s to steal (another guest ran on them): its figures measure the "
                         "neighbour too; run it again when the host is quiet, or on "
                         "dedicated CPUs" % where)
        else:
            lines.append("%s, %.0f %% to other processes and %.0f %% to steal (another "
                         "guest): its figures measure them too; run it again when the "
                         "machine and its host are quiet, or on dedicated CPUs"
                         % (where, other * 100, steal * 100))
    return lines
