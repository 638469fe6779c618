#!/usr/bin/env python3
"""A run on a machine whose every CPU is kept busy by other processes still completes and
prints one well-formed line. The busy processes are ended by this test, whatever happens.

Usage: busy_machine.py BIN
One worker per CPU it can be bound to (CPUs 0, 1, ...); exits 77 (skipped) where CPU 0
cannot be used, so that no worker would be bound.
"""
import re
import subprocess
import sys
from pathlib import Path

# tests/, for its helpers, and tools/, for contend_sweep.
sys.path[:0] = [str(Path(__file__).resolve().parents[1]),
                str(Path(__file__).resolve().parents[2] / "tools")]
from contend_sweep.kinds import MAX_THREADS  # noqa: E402
from helpers import busy_load  # noqa: E402
from helpers.cpus import bindable_prefix  # noqa: E402
from helpers.needs import script_skip  # noqa: E402


def main():
    binary = sys.argv[1]
    cpus = bindable_prefix(MAX_THREADS)
    if cpus == 0:
        return script_skip("CPU 0 cannot be used here, so no worker can be bound")
    # The busy processes end with this one, even one killed outright (busy_load.py).
    with busy_load.running(cpus):
        run = subprocess.run([binary, str(cpus), "300000", "100", "100"], capture_output=True,
                             text=True, timeout=120)
    ok = (run.returncode == 0 and run.stderr == ""
          and re.fullmatch(r"[0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2}\n", run.stdout))
    print("%d workers beside %d busy processes: status %d, stdout %r, stderr %r"
          % (cpus, cpus, run.returncode, run.stdout, run.stderr))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
