"""What the glibc round trips share: the tree tools/build-glibc builds, and the spin count
its patch changes."""
import os
import shutil
import struct
import sys

# contend-sweep's package, whichever test imports this first.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from contend_sweep import elf  # noqa: E402


def built_prefix(build, prefix, what):
    """Runs build(), tools/build-glibc into prefix (its CompletedProcess, output in stdout).
    What it refuses to build over (exit 2 or 3: an older build, one cut short, a work
    directory from before it marked its own) is the test's own: removed and built again.
    A build that fails fails the test, saying what failed and the output's tail."""
    done = build()
    if done.returncode in (2, 3):
        for path in (prefix, prefix + ".work"):
            shutil.rmtree(path, ignore_errors=True)
        done = build()
    if done.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (what, done.stdout[-3000:]))


def spin_count(executable):
    """The adaptive mutex's spin count as linked into the executable (the first field of
    glibc's __mutex_aconf, before any tunable changes it)."""
    with open(executable, "rb") as f:
        raw = elf.symbol_bytes(f.read(), "__mutex_aconf", 4)
    return struct.unpack("<i", raw)[0]
