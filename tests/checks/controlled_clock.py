#!/usr/bin/env python3
"""The figures follow exactly from the workers' clock readings: gdb hands every worker
clock readings chosen by this test, and the printed line must be the fastest and the
slowest of the elapsed times so made, each divided by the nominal increments in single
precision.

Usage: controlled_clock.py BIN

gdb lets each worker's two clock_gettime calls run, then overwrites what they wrote with
a start and an end of the test's choosing (the end's nanoseconds below the start's, so
the conversion must borrow a second). The cases put the fastest and the slowest worker
first, last and in between. Exits 77 (skipped) without gdb; under CI, 1.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# tests/, for its helpers.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from helpers.needs import script_missing_tool  # noqa: E402
START = (1000, 900_000_000)  # seconds, nanoseconds of every worker's first reading

GDB_SCRIPT = r'''
import gdb
ELAPSED = %(elapsed)r
START = %(start)r
buffers = {}
readings = {}

def worker():
    # gdb numbers threads as they appear: 1 is the entry thread, workers follow in order.
    return gdb.selected_thread().num - 2

class ClockEntry(gdb.Breakpoint):
    def stop(self):
        buffers[worker()] = int(gdb.parse_and_eval("$rsi"))
        return False

class AfterClock(gdb.Breakpoint):
    def stop(self):
        w = worker()
        n = readings[w] = readings.get(w, 0) + 1
        if n == 1:
            sec, nsec = START
        else:
            total = START[0] * 10**9 + START[1] + ELAPSED[w]
            sec, nsec = divmod(total, 10**9)
        gdb.selected_inferior().write_memory(buffers[w], sec.to_bytes(8, "little")
                                              + nsec.to_bytes(8, "little"))
        return False

gdb.execute("set pagination off")
listing = gdb.execute("disassemble thread_func", to_string=True).splitlines()
after = [listing[i + 1].split()[0] for i, line in enumerate(listing)
         if "call" in line and "clock_gettime" in line]
ClockEntry("clock_gettime", internal=True)
for address in after:
    AfterClock("*" + address, internal=True)
gdb.execute("run %(args)s > %(out)s 2>/dev/null")
print("READINGS", sorted(readings.items()))
'''


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def expected_line(elapsed, incrs):
    """What the figures must be: single-precision quotients, printed with two decimals."""
    fastest, slowest = min(elapsed), max(elapsed)
    return "%.2f %.2f\n" % (f32(f32(fastest) / f32(incrs)), f32(f32(slowest) / f32(incrs)))


CASES = [
    # elapsed ns per worker, iterations, hold, wait
    ([2_500_000_000], 1000, 50, 50),
    ([5_000_000_000, 2_000_000_000, 9_000_000_000, 1_000_000_000], 1000, 50, 50),
    ([4_000_000_000, 1_234_567_000, 8_765_432_000], 700, 30, 70),
    ([7_100_000_000, 3_000_000_000, 2_900_000_001], 500, 0, 64),
    # Single precision shows: 1000000033 is 1000000000 as a float.
    ([1_000_000_033, 2_000_000_077], 1, 50, 50),
]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary = sys.argv[1]
    if not shutil.which("gdb"):
        return script_missing_tool("gdb not installed")
    failures = 0
    for elapsed, iters, hold, wait in CASES:
        args = "%d %d %d %d" % (len(elapsed), iters, hold, wait)
        with tempfile.TemporaryDirectory() as tmp:
            script, out_path = os.path.join(tmp, "s.py"), os.path.join(tmp, "out")
            with open(script, "w") as f:
                f.write(GDB_SCRIPT % {"elapsed": elapsed, "start": START, "args": args,
                                      "out": out_path})
            gdb = subprocess.run(["gdb", "-q", "-batch", "-x", script, binary],
                                 capture_output=True, text=True, timeout=120)
            printed = open(out_path).read() if os.path.exists(out_path) else ""
        readings = re.search(r"^READINGS (.*)$", gdb.stdout, re.M)
        want_readings = str([(w, 2) for w in range(len(elapsed))])
        want = expected_line(elapsed, (hold + wait) * iters)
        if not readings or readings.group(1) != want_readings:
            failures += 1
            print("contend %s: expected two clock readings per worker, gdb saw %s\n%s"
                  % (args, readings.group(1) if readings else "none",
                     (gdb.stdout + gdb.stderr)[-1000:]))
        elif printed != want:
            failures += 1
            print("contend %s with elapsed %s: printed %r, expected %r"
                  % (args, elapsed, printed, want))
        else:
            print("contend %s with elapsed %s: %s" % (args, elapsed, printed.strip()))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
