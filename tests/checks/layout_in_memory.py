#!/usr/bin/env python3
"""Checks the cache-line placement of a finished run's memory against fixed facts, not
against the source's own constants.

Usage: layout_in_memory.py BIN mutex|spin

gdb runs BIN, records the address the timed loop locks, and at exit reads the whole run
state (the symbol 'state'). The words are then found by their values alone: each
worker's counter holds exactly the increments of its own rand_r sequence, the loop's
parameters hold the iteration count and the two scales of the run, and the elapsed-time
slots hold what the two printed figures imply. With 64-byte lines (128 on aarch64, whose
server cores fetch lines in pairs):
  - no line holding a byte of the lock holds a counter, a parameter or an elapsed time;
  - no two workers' counters share a line;
  - no counter and no elapsed time shares a line with the parameters every worker reads
    in every iteration.
An aarch64 executable runs under qemu user-mode (qemu-aarch64-static), read by
gdb-multiarch through the emulator's gdb stub.
Exits 77 (skipped) without gdb; under CI, 1.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# tests/, for its helpers.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from helpers.binary_code import is_aarch64, line_size, tool  # noqa: E402
from helpers.glibc_rand import rand_r  # noqa: E402
from helpers.needs import script_missing_tool  # noqa: E402
LINE = 64
# glibc's ABI: sizeof(pthread_mutex_t) and sizeof(pthread_spinlock_t) (x86-64; aarch64).
LOCK_SIZES = {False: {"mutex": 40, "spin": 4}, True: {"mutex": 48, "spin": 4}}
LOCK_SIZE = LOCK_SIZES[False]
EMULATOR = "qemu-aarch64-static"
LOCK_FUNCTION = {"mutex": "pthread_mutex_lock", "spin": "pthread_spin_lock"}
WORKERS, ITERS, HOLD, WAIT = 4, 4099, 97, 89
SCALE_BASE = 1073741823

GDB_SCRIPT = r'''
import gdb
seen = {}
class LockCalls(gdb.Breakpoint):
    def stop(self):
        rdi = int(gdb.parse_and_eval("%(first_argument)s"))
        seen[rdi] = seen.get(rdi, 0) + 1
        if sum(seen.values()) >= 200:
            self.enabled = False
        return False
gdb.execute("set pagination off")
if %(watch_locks)s:
    LockCalls("%(lock_location)s", internal=True)
gdb.execute("break exit")
gdb.execute(%(start)r)
memory = gdb.selected_inferior().read_memory(%(address)d, %(size)d)
with open("%(dump)s", "wb") as f:
    f.write(bytes(memory))
print("LOCKS", " ".join("%%d:%%d" %% kv for kv in seen.items()))
gdb.execute("continue")
'''


def expected_increments(worker):
    seed, total = worker * 100, 0
    wait_scale, hold_scale = SCALE_BASE // WAIT, SCALE_BASE // HOLD
    for _ in range(ITERS):
        draw, seed = rand_r(seed)
        total += draw // wait_scale
        draw, seed = rand_r(seed)
        total += draw // hold_scale
    return total


def state_symbol(binary):
    out = subprocess.run([tool("nm", binary), "-S", binary], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4 and f[3] == "state" and f[2] in "Bb" and int(f[1], 16) > LINE:
            return int(f[0], 16), int(f[1], 16)
    return None


def words(dump, width):
    return [(offset, int.from_bytes(dump[offset:offset + width], "little"))
            for offset in range(0, len(dump) - width + 1, width)]


def find(dump, width, accept):
    return [offset for offset, value in words(dump, width) if accept(value)]


def lines(start, size):
    return set(range(start // LINE, (start + size - 1) // LINE + 1))


def run_gdb(binary, script, args, out_path, tmp):
    """gdb runs SCRIPT on BINARY started with ARGS, its stdout to OUT_PATH. An aarch64
    executable is started by the emulator, which waits for gdb on a socket."""
    if not is_aarch64(binary):
        return subprocess.run(["gdb", "-q", "-batch", "-x", script, binary],
                              capture_output=True, text=True, timeout=120)
    socket = os.path.join(tmp, "stub")
    with open(out_path, "w") as out:
        emulator = subprocess.Popen([EMULATOR, "-g", socket, binary] + args.split(),
                                    stdout=out, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(socket) and emulator.poll() is None:
            time.sleep(0.05)
        return subprocess.run(["gdb-multiarch", "-q", "-batch", "-ex", "target remote " + socket,
                               "-x", script, binary],
                              capture_output=True, text=True, timeout=120)
    finally:
        emulator.kill()
        emulator.wait()


def main():
    global LINE, LOCK_SIZE
    if len(sys.argv) != 3 or sys.argv[2] not in LOCK_SIZE:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary, lock = sys.argv[1], sys.argv[2]
    aarch64 = is_aarch64(binary)
    LINE, LOCK_SIZE = line_size(binary), LOCK_SIZES[aarch64]
    debugger = "gdb-multiarch" if aarch64 else "gdb"
    if not shutil.which(debugger):
        return script_missing_tool(debugger + " not installed")
    if aarch64 and not shutil.which(EMULATOR):
        return script_missing_tool(EMULATOR + " not installed")
    symbol = state_symbol(binary)
    if symbol is None:
        print("%s: no run state symbol 'state'" % binary)
        return 1
    address, size = symbol
    with tempfile.TemporaryDirectory() as tmp:
        script, dump_path, out_path = (os.path.join(tmp, n) for n in ("s.py", "dump", "out"))

        def session(workers, watch_locks):
            """The lock addresses gdb saw, or None; the dump and the figures are left in
            their files."""
            args = "%d %d %d %d" % (workers, ITERS, HOLD, WAIT)
            # Natively gdb starts the run; the emulator's run is already started and waits.
            start = "continue" if aarch64 else "run %s > %s 2>/dev/null" % (args, out_path)
            with open(script, "w") as f:
                f.write(GDB_SCRIPT % {
                    # At the very entry on aarch64: past gdb's prologue analysis x0 is reused.
                    "lock_location": ("*" if aarch64 else "") + LOCK_FUNCTION[lock],
                    "first_argument": "$x0" if aarch64 else "$rdi", "start": start,
                    "watch_locks": watch_locks,
                    "address": address, "size": size, "dump": dump_path})
            gdb = run_gdb(binary, script, args, out_path, tmp)
            m = re.search(r"^LOCKS (.*)$", gdb.stdout, re.M)
            if not m or not os.path.exists(dump_path):
                print("gdb did not read the run:\n" + (gdb.stdout + gdb.stderr)[-1500:])
                return None
            return dict(tuple(int(x) for x in kv.split(":")) for kv in m.group(1).split())

        # qemu's user-mode gdb stub loses or hangs on breakpoint hits of threads running at
        # once: there the lock is found in a run of one worker (the executable is static
        # and the emulator places it alike every time), and the run with all the workers
        # is read with no breakpoint but the one at exit.
        calls = session(1 if aarch64 else WORKERS, True)
        if calls is not None and aarch64:
            os.unlink(dump_path)
            calls = calls if session(WORKERS, False) is not None else None
        if not calls:
            print("%s: no lock call seen" % binary)
            return 1
        with open(dump_path, "rb") as f:
            dump = f.read()
        with open(out_path) as f:
            figures = [float(x) for x in f.read().split()]
    lock_at = max(calls, key=calls.get) - address

    problems = []
    if not 0 <= lock_at < size:
        return print("the loop locks %#x, outside the run state" % (lock_at + address)) or 1
    counters = []
    for worker in range(WORKERS):
        want = expected_increments(worker)
        found = find(dump, 8, lambda v, want=want: v == want)
        if len(found) != 1:
            problems.append("worker %d's counter (%d) found %d times"
                            % (worker, want, len(found)))
        counters += found
    params = []
    for name, value in (("num_iters", ITERS), ("hold_scale", SCALE_BASE // HOLD),
                        ("wait_scale", SCALE_BASE // WAIT)):
        found = find(dump, 4, lambda v, value=value: v == value)
        if len(found) != 1:
            problems.append("%s (%d) found %d times" % (name, value, len(found)))
        params += found
    incrs = (HOLD + WAIT) * ITERS
    elapsed = [o for o, v in words(dump, 8)
               if v and any(abs(v / incrs - fig) <= 0.0051 for fig in figures)]
    if not elapsed:
        problems.append("no elapsed time matching the figures %s" % figures)
    if problems:
        print("\n".join(problems))
        return 1

    lock_lines = lines(lock_at, LOCK_SIZE[lock])
    for what, offsets, width in (("a counter", counters, 8), ("a parameter", params, 4),
                                 ("an elapsed time", elapsed, 8)):
        for o in offsets:
            if lines(o, width) & lock_lines:
                problems.append("%s at state+%#x shares a line with the lock at state+%#x"
                                % (what, o, lock_at))
    counter_lines = [o // LINE for o in counters]
    if len(set(counter_lines)) != len(counter_lines):
        problems.append("workers' counters share lines: %s" % [hex(o) for o in counters])
    param_lines = {o // LINE for o in params}
    for what, offsets in (("a counter", counters), ("an elapsed time", elapsed)):
        for o in offsets:
            if o // LINE in param_lines:
                problems.append("%s at state+%#x shares a line with the loop's parameters"
                                % (what, o))
    for p in problems:
        print("%s: %s" % (binary, p))
    if not problems:
        print("%s: lock at state+%#x (%d bytes), %d counters, %d parameters and %d elapsed "
              "times each on lines of their own" % (binary, lock_at, LOCK_SIZE[lock],
                                                    len(counters), len(params), len(elapsed)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
