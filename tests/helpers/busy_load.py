"""Busy processes that keep CPUs loaded for a test, and end with the test's process.

Each is a loop that watches its parent: once the process that started it has gone, however
it went (killed outright too, when no finally and no cleanup of the test runs), the loop
finds another parent and exits. One left spinning would load every later test on the
machine.
"""
import contextlib
import os
import subprocess
import sys

# argv: the parent's pid, then the CPU to bind to ("" for none). It says "running" once it
# is bound; it ends when its parent is no longer the one it was started by.
LOOP = """import os, sys
parent, cpu = int(sys.argv[1]), sys.argv[2]
if cpu:
    os.sched_setaffinity(0, {int(cpu)})
print("running", flush=True)
while os.getppid() == parent:
    pass
"""


class NotStarted(Exception):
    """A busy process did not start (or could not be bound to its CPU)."""


def start(count, cpu=None):
    """`count` busy processes, each bound to `cpu` where one is given, all running once
    this returns. Raises NotStarted (after ending those it started) where one fails."""
    loops = []
    try:
        for _ in range(count):
            argv = [sys.executable, "-c", LOOP, str(os.getpid()), "" if cpu is None else str(cpu)]
            loop = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
            loops.append(loop)
            said = loop.stdout.readline()
            loop.stdout.close()
            if said != "running\n":
                raise NotStarted("a busy process could not be started"
                                 + ("" if cpu is None else " on CPU %d" % cpu))
    except BaseException:
        stop(loops)
        raise
    return loops


def stop(loops):
    for loop in loops:
        loop.kill()
        loop.wait()


@contextlib.contextmanager
def running(count, cpu=None):
    """start() for the length of a with block; they are ended when it is left."""
    loops = start(count, cpu)
    try:
        yield loops
    finally:
        stop(loops)
