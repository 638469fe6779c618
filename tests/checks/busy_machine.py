#!/usr/bin/env python3
"""A run whose every worker shares its CPU with a busy process still completes, in a time
in proportion to its work, and prints one well-formed line. The busy processes are ended
by this test, whatever happens.

Usage: busy_machine.py BIN
Up to WORKERS workers, bound to CPUs 0, 1, ..., each beside a busy process bound to the
same CPU, with TOTAL_ITERATIONS shared among them: the same work on 2 CPUs as on 128 (one
worker per CPU of a large machine would grow the work with it, and a contended PI mutex's
handover costs more the more waiters it has). Exits 77 (skipped) where CPU 0 cannot be
used, so that no worker would be bound.

Its time: a twentieth of the run first, under the same load, says what this machine (and
build: a sanitizer's) takes; the whole run must end within LIMIT_FACTOR times that (never
under MIN_LIMIT_S), so that a hang, or a handover that stalls on every busy CPU, fails it
on a fast machine and a slow one alike.
"""
import contextlib
import re
import subprocess
import sys
import time
from pathlib import Path

# tests/, for its helpers.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from helpers import busy_load  # noqa: E402
from helpers.cpus import bindable_prefix  # noqa: E402
from helpers.needs import script_skip  # noqa: E402

# More than two, so that a lock handed over among several waiters is seen; few enough that
# a 2-CPU machine runs the same test.
WORKERS = 4
TOTAL_ITERATIONS = 240_000
PROBE_SHARE = 20
# The probe is a twentieth of the work: a contended PI mutex's takes about half a second on
# 2 CPUs. Past this it is a hang, not a slow machine.
PROBE_LIMIT_S = 120
# The whole run is twenty probes' work; the rest is room for the scheduler's moods, which
# make two runs of a contended PI mutex beside busy processes differ severalfold.
LIMIT_FACTOR = 10 * PROBE_SHARE
MIN_LIMIT_S = 60
FIGURES = r"[0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2}\n"


def timed_run(binary, workers, iterations, limit):
    """(the finished process, its seconds), or (None, limit) where it outlived `limit`."""
    began = time.monotonic()
    try:
        run = subprocess.run([binary, str(workers), str(iterations), "100", "100"],
                             capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return None, limit
    return run, time.monotonic() - began


def well_formed(run):
    return run.returncode == 0 and run.stderr == "" and re.fullmatch(FIGURES, run.stdout)


def main():
    binary = sys.argv[1]
    workers = bindable_prefix(WORKERS)
    if workers == 0:
        return script_skip("CPU 0 cannot be used here, so no worker can be bound")
    iterations = TOTAL_ITERATIONS // workers
    # The busy processes end with this one, even one killed outright (busy_load.py).
    with contextlib.ExitStack() as busy:
        for cpu in range(workers):
            busy.enter_context(busy_load.running(1, cpu=cpu))
        probe, probe_s = timed_run(binary, workers, iterations // PROBE_SHARE, PROBE_LIMIT_S)
        if probe is None:
            print("a twentieth of the run (%d workers, %d iterations each) was not done "
                  "within %d s" % (workers, iterations // PROBE_SHARE, PROBE_LIMIT_S))
            return 1
        limit = max(MIN_LIMIT_S, LIMIT_FACTOR * probe_s)
        run, run_s = timed_run(binary, workers, iterations, limit)
    print("workers: %d, iterations each: %d, each worker beside a busy process on its CPU; "
          "a twentieth took %.2f s, the run %s" % (
              workers, iterations, probe_s, "%.2f s" % run_s if run else "over %.0f s" % limit))
    for name, done in (("the twentieth", probe), ("the run", run)):
        if done is None:
            return 1
        print("%s: status %d, stdout %r, stderr %r"
              % (name, done.returncode, done.stdout, done.stderr))
        if not well_formed(done):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
