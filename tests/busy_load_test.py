#!/usr/bin/env python3
"""The busy processes of busy_load.py end with the test that started them: when it leaves
them, and when it is killed outright and nothing of it runs any more."""
import os
import signal
import subprocess
import sys
import time
import unittest

from helpers import busy_load

HERE = os.path.dirname(os.path.abspath(__file__))
# A test's process as the tests start them: two busy processes, their pids on stdout, then
# it waits to be killed.
TEST_PROCESS = """import sys, time
sys.path.insert(0, sys.argv[1])
from helpers import busy_load
loops = busy_load.start(2)
print(*[loop.pid for loop in loops], flush=True)
time.sleep(600)
"""
# Each busy process sees its parent gone within one turn of its loop; a loaded machine may
# keep it from the CPU for a while, never for this long.
DEADLINE_S = 60


def start_time(pid):
    """The process's start time (its identity beside the pid, which is reused), or None
    where no such process runs any more (gone, or a zombie: it no longer spins)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def spinning(loops):
    """Of {pid: start time}, those still running."""
    return {pid for pid, started in loops.items() if start_time(pid) == started}


class BusyLoad(unittest.TestCase):
    def end_leftovers(self, loops):
        # Should the check fail, the loops are not left to load the machine.
        for pid in spinning(loops):
            os.kill(pid, signal.SIGKILL)

    def wait_until_gone(self, loops):
        deadline = time.monotonic() + DEADLINE_S
        while spinning(loops) and time.monotonic() < deadline:
            time.sleep(0.05)
        return spinning(loops)

    def test_a_test_process_killed_outright_leaves_no_loop(self):
        test = subprocess.Popen([sys.executable, "-c", TEST_PROCESS, HERE],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(test.stdout.close)
        pids = [int(p) for p in test.stdout.readline().split()]
        loops = {pid: start_time(pid) for pid in pids}
        self.addCleanup(self.end_leftovers, loops)
        self.assertEqual(len(pids), 2)
        self.assertEqual(spinning(loops), set(pids), "the loops run before the kill")
        test.kill()
        test.wait()
        self.assertEqual(self.wait_until_gone(loops), set(),
                         "busy processes still running after their test was killed")

    def test_the_loops_end_when_the_with_block_is_left(self):
        with busy_load.running(2) as started:
            loops = {loop.pid: start_time(loop.pid) for loop in started}
            self.addCleanup(self.end_leftovers, loops)
            self.assertEqual(spinning(loops), set(loops))
        self.assertEqual(spinning(loops), set())

    def test_a_loop_that_cannot_be_bound_is_refused(self):
        # No machine has a CPU numbered this high.
        with self.assertRaises(busy_load.NotStarted):
            busy_load.start(1, cpu=1 << 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
