"""Runs one contend process and turns what it did into a record."""
import ctypes
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

RESULT_LINE = re.compile(r"^([0-9]+\.[0-9]{2}) ([0-9]+\.[0-9]{2})\n$")
# The one stderr line a completed run may print: a worker past the last usable CPU.
AFFINITY_LINE = "pthread_setaffinity_np: Invalid argument"


def run_contend(binary, threads, iters, hold, wait, timeout):
    """Runs `binary` once (never through a shell) and returns the measured facts.

    The child's resource usage comes from wait4: voluntary context switches are the
    times a worker slept in the kernel, which contend's own figures cannot show.
    """
    args = [binary, str(threads), str(iters), str(hold), str(wait)]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=die_with_parent)
        # A sleeping timer, not polling: the sweep must not take CPU time from the run.
        expired = threading.Event()
        timer = threading.Timer(timeout, kill_child, (proc.pid, expired))
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        except BaseException:
            # Interrupted: the child must not outlive the sweep.
            try:
                os.kill(proc.pid, signal.SIGKILL)
                os.wait4(proc.pid, 0)
            except OSError:
                pass
            proc.returncode = -signal.SIGKILL
            raise
        finally:
            # Joined, not only cancelled: no thread may be alive at the next fork, which
            # runs die_with_parent in the child.
            timer.cancel()
            timer.join()
        timed_out = expired.is_set()
        proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")

    record = {"exit_status": proc.returncode, "wall_s": round(wall, 6),
              "user_s": round(usage.ru_utime, 6), "sys_s": round(usage.ru_stime, 6),
              "voluntary_switches": usage.ru_nvcsw, "involuntary_switches": usage.ru_nivcsw,
              "fastest_ns": "", "slowest_ns": "", "unpinned_workers": 0, "error": ""}
    stderr_lines = stderr.splitlines()
    unexpected = [l for l in stderr_lines if l != AFFINITY_LINE]
    match = RESULT_LINE.match(stdout)
    if timed_out:
        record["error"] = "no result within %g s" % timeout
    elif proc.returncode != 0:
        record["error"] = "exit status %d" % proc.returncode
    elif not match:
        record["error"] = "unexpected output %r" % stdout[:200]
    elif unexpected:
        record["error"] = "unexpected stderr"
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
    acquisitions = threads * iters
    record["sleeps_per_acquisition"] = (round(usage.ru_nvcsw / acquisitions, 6)
                                        if acquisitions > 0 else "")
    return record


def kill_child(pid, expired):
    expired.set()
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


# Looked up once, in the parent: between fork and exec the child may only make the call,
# not load or resolve anything.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """In the child, before exec: a sweep killed outright (kill -9) takes its run with it,
    so no orphaned contend disturbs the runs of a resumed sweep."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def calibrate_iters(binary, threads, hold, wait, target_s, timeout):
    """Iterations for which one run of this point takes about `target_s` seconds.

    Doubles a short run until it lasts long enough to time (a tenth of the target), then
    scales: process start-up does not distort a run of that length.
    """
    iters = 1000
    while True:
        rec = run_contend(binary, threads, iters, hold, wait, timeout)
        if rec["status"] != "ok":
            return None, rec
        if rec["wall_s"] >= target_s / 10 or iters >= 1 << 30:
            return max(1, min(int(iters * target_s / rec["wall_s"]), 2 ** 31 - 1)), rec
        iters *= 4 if rec["wall_s"] < target_s / 100 else 2
