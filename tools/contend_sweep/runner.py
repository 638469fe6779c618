"""Runs one contend process and turns what it did into a record.

A stop signal (stops.py) kills the run in progress; run_contend raises Stopped once that
run has returned, or before the next one starts, so a row is never half-made.
"""
import math
import os
import re
import subprocess
import tempfile
import threading
import time

from . import counters, interference, kinds
from .stops import check_stop, die_with_parent, kill_group, watching

RESULT_LINE = re.compile(r"^([0-9]+\.[0-9]{2}) ([0-9]+\.[0-9]{2})\n$")
# The one stderr line a completed run may print: a worker past the last usable CPU.
AFFINITY_LINE = "pthread_setaffinity_np: Invalid argument"


def run_contend(binary, threads, iters, hold, wait, timeout, kind=None, perf=None,
                tunables=""):
    """Runs `binary` once (never through a shell, in a process group of its own) and
    returns the measured facts. Raises Stopped if a stop signal ended it.

    The child's resource usage comes from wait4: voluntary context switches are the
    times a worker slept in the kernel, which contend's own figures cannot show. With
    `perf`, the run goes under 'perf stat', which counts its futex calls (the operations
    that fit `kind`) and CPU migrations. `tunables` is the GLIBC_TUNABLES text the run
    gets ('' leaves the environment as it is).
    """
    check_stop()
    args = [binary, str(threads), str(iters), str(hold), str(wait)]
    env = dict(os.environ, GLIBC_TUNABLES=tunables) if tunables else None
    if not perf:
        return _run(args, threads, iters, timeout, kind, None, env)
    args, perf_out = counters.wrap(perf, kind, args)
    try:
        return _run(args, threads, iters, timeout, kind, perf_out, env)
    finally:
        try:
            os.unlink(perf_out)
        except OSError:
            pass


def run_watched(args, timeout, stdin, out, err, env=None):
    """Runs args in a process group of its own that a stop signal or `timeout` kills
    whole: (exit status, resource usage, whether the timeout ended it)."""
    proc = subprocess.Popen(args, stdin=stdin or subprocess.DEVNULL, stdout=out, stderr=err,
                            preexec_fn=die_with_parent, process_group=0, env=env)
    # A sleeping timer, not polling: the sweep must not take CPU time from the run.
    expired = threading.Event()
    timer = threading.Timer(timeout, _expire, (proc.pid, expired))
    try:
        with watching(proc.pid):
            timer.start()
            _, status, usage = os.wait4(proc.pid, 0)
    finally:
        # Joined, not only cancelled: no thread may be alive at the next fork, which
        # runs die_with_parent in the child.
        timer.cancel()
        if timer.is_alive():
            timer.join()
        # A --bin script's own children die with its group, whatever ended the run.
        kill_group(proc.pid)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage, expired.is_set()


def _run(args, threads, iters, timeout, kind, perf_out, env):
    pinned = interference.cpus_worked_on(threads, os.sched_getaffinity(0))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        before = interference.sample(pinned)
        start = time.monotonic()
        try:
            returncode, usage, timed_out = run_watched(args, timeout, None, out, err, env)
        except OSError as e:
            return not_started(e, len(pinned))
        wall = time.monotonic() - start
        after = interference.sample(pinned)
        check_stop()
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")
    acquisitions = threads * iters
    record = make_record(stdout, stderr, returncode, timed_out, timeout, wall, usage,
                         acquisitions)
    record.update(counters.counted_fields(kind, perf_out, threads, iters))
    record["worker_cpus"] = len(pinned)
    record.update(interference.fields(before, after, usage.ru_utime + usage.ru_stime,
                                      interference.ticks_per_second()))
    return record


def not_started(error, worker_cpus):
    """The record of a run whose executable could not be started (a truncated file, a
    script whose interpreter is missing): a failed run like any other, so that one such
    build among several fails its own runs and the sweep goes on."""
    return {"exit_status": "", "wall_s": 0.0, "user_s": 0.0, "sys_s": 0.0,
            "voluntary_switches": 0, "involuntary_switches": 0, "fastest_ns": "",
            "slowest_ns": "", "unpinned_workers": 0, "status": "failed",
            "error": "cannot execute: %s" % (error.strerror or error), "stderr": "",
            "worker_cpus": worker_cpus, "steal_s": "", "other_s": ""}


def make_record(stdout, stderr, status, timed_out, timeout, wall, usage, acquisitions):
    record = {"exit_status": status, "wall_s": round(wall, 6),
              "user_s": round(usage.ru_utime, 6), "sys_s": round(usage.ru_stime, 6),
              "voluntary_switches": usage.ru_nvcsw, "involuntary_switches": usage.ru_nivcsw,
              "fastest_ns": "", "slowest_ns": "", "unpinned_workers": 0, "error": ""}
    stderr_lines = stderr.splitlines()
    unexpected = [line for line in stderr_lines if line != AFFINITY_LINE]
    match = RESULT_LINE.match(stdout)
    if timed_out:
        record["error"] = "no result within %g s" % timeout
    elif status != 0:
        record["error"] = "exit status %d" % status
    elif not match:
        record["error"] = "unexpected output %r" % stdout[:200]
    elif unexpected:
        record["error"] = "unexpected stderr"
    elif not (0 < float(match.group(1)) <= float(match.group(2))):
        # A figure of 0.00 is no measurement (a run that did nothing), and the fastest
        # worker cannot be slower than the slowest.
        record["error"] = "impossible figures %r" % stdout.strip()
    if record["error"]:
        record["status"] = "failed"
        record["stderr"] = stderr[-2000:]
        if stdout and not match:
            record["stderr"] += "\n[stdout] " + stdout[-500:]
        return record
    record["status"] = "ok"
    record["stderr"] = ""
    record["fastest_ns"] = float(match.group(1))
    record["slowest_ns"] = float(match.group(2))
    record["unpinned_workers"] = len(stderr_lines)
    record["sleeps_per_acquisition"] = (round(usage.ru_nvcsw / acquisitions, 6)
                                        if acquisitions > 0 else "")
    return record


def _expire(pgid, expired):
    expired.set()
    kill_group(pgid)


# The shortest calibration run scaled from: a tenth of a short target is mostly the
# process's start-up.
SHORTEST_PROBE_S = 0.1


def calibrate_iters(binary, threads, hold, wait, target_s, timeout, run=run_contend,
                    start=1000):
    """Iterations for which one run of this point takes about `target_s` seconds (runs
    made by `run`, as run_contend makes them), probing from `start` iterations.

    Doubles a short run until it lasts long enough to time (a tenth of the target, and at
    least SHORTEST_PROBE_S or the target itself), runs that length once more, then scales
    from the faster of the two: process start-up (a few milliseconds) does not distort a
    run of that length, and another process that took the CPUs during one probe does not
    shorten every run of the sweep. (The time other processes took from a probe's CPUs is
    not taken off: while a worker sleeps on the lock, others may use its CPU at no cost
    to the run, so it would lengthen the runs that sleep.)
    """
    iters = min(start, kinds.MAX_ITERS)
    long_enough = max(target_s / 10, min(target_s, SHORTEST_PROBE_S))
    while True:
        rec = run(binary, threads, iters, hold, wait, timeout)
        if rec["status"] != "ok":
            return None, rec
        if rec["wall_s"] >= long_enough or iters >= 1 << 30:
            again = run(binary, threads, iters, hold, wait, timeout)
            if again["status"] != "ok":
                return None, again
            wall = min(rec["wall_s"], again["wall_s"])
            scaled = iters * target_s / wall if wall > 0 else math.inf
            return max(1, int(min(scaled, kinds.MAX_ITERS))), rec
        iters = min(iters * (4 if rec["wall_s"] < target_s / 100 else 2), kinds.MAX_ITERS)
