#!/usr/bin/env python3
"""Shows that a benchmark executable really measures the lock kind it is named for.

Usage: check_lock_kind.py KIND BIN     (KIND: one of contend_sweep.kinds.KINDS)

What a kind must show comes from its entry in contend_sweep.kinds.TABLE:
- gdb stops at the lock's initialisation and reads the glibc mutex's kind field
  (mutex_type: 0 normal, 3 adaptive, 32 priority-inheriting); a spin build must
  initialise no mutex.
- gdb makes the lock's initialisation fail: the run must end with one line and status
  255 before any worker starts.
- strace watches the futex calls of a contended run: sleeping mutexes wait and wake on
  private futexes, a PI mutex goes through FUTEX_LOCK_PI/FUTEX_UNLOCK_PI, and a spinlock
  makes no futex calls beyond the barrier's and the joins'.
Exits 77 (skipped) when neither gdb nor strace is available; under CI, 1.
"""
import os
from collections import Counter
import re
import shutil
import subprocess
import sys
import tempfile

# tests/, for its helpers, and tools/, for contend_sweep.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [TESTS, os.path.join(os.path.dirname(TESTS), "tools")]
from contend_sweep import kinds  # noqa: E402
from helpers.cpus import bindable_prefix  # noqa: E402
from helpers.needs import script_missing_tool  # noqa: E402

PI_WORDS = ("lock_pi", "unlock_pi")


def gdb_check(kind, binary):
    expected = kinds.BY_NAME[kind].mutex_type
    if kinds.BY_NAME[kind].lock == "spin":
        # glibc's spin init shares its code with unlock, so gdb cannot name it; what
        # shows the kind is that no mutex is ever initialised.
        out = subprocess.run(
            ["gdb", "-q", "-batch", "-ex", "set breakpoint pending on",
             "-ex", "break pthread_mutex_init", "-ex", "run 1 1 1 1 >/dev/null", binary],
            capture_output=True, text=True, timeout=60).stdout
        if "Breakpoint 1," in out or "exited normally" not in out:
            return ["a mutex was initialised:\n" + out[-600:]]
        return []
    out = subprocess.run(
        ["gdb", "-q", "-batch", "-ex", "break pthread_mutex_init",
         "-ex", "run 1 1 1 1 >/dev/null", "-ex", "set $m = (int *)$rdi", "-ex", "finish",
         "-ex", 'printf "KIND %d\\n", $m[4]', binary],
        capture_output=True, text=True, timeout=60).stdout
    m = re.search(r"^KIND (\d+)$", out, re.M)
    if not m:
        return ["gdb could not read the mutex kind:\n" + out[-600:]]
    if int(m.group(1)) != expected:
        return ["mutex kind field is %s, expected %d" % (m.group(1), expected)]
    return []


def init_failure_check(kind, binary):
    """A lock that cannot be made ends the run before any worker starts: gdb makes the
    initialisation return ENOTSUP, as a kernel without PI futexes makes it do for PI."""
    call = "pthread_%s_init" % kinds.BY_NAME[kind].lock
    with tempfile.TemporaryDirectory() as tmp:
        out, err = os.path.join(tmp, "out"), os.path.join(tmp, "err")
        trace = subprocess.run(
            ["gdb", "-q", "-batch", "-ex", "break " + call,
             "-ex", "run 2 1000 10 10 >%s 2>%s" % (out, err), "-ex", "finish",
             "-ex", "set $rax = 95", "-ex", "continue", binary],
            capture_output=True, text=True, timeout=60).stdout
        with open(out) as f_out, open(err) as f_err:
            printed, errors = f_out.read(), f_err.read()
    problems = []
    if "exited with code 0377" not in trace:
        problems.append("a failed %s did not end the run with status 255:\n%s"
                        % (call, trace[-600:]))
    if errors != "%s: Operation not supported\n" % call or printed:
        problems.append("a failed %s printed stdout %r, stderr %r" % (call, printed, errors))
    if re.search(r"New (Thread|LWP)", trace):
        problems.append("workers were started after %s failed" % call)
    return problems


def traced_run(binary, workers):
    """The futex calls of one contended run, as strace saw them: (calls, PI, waits by
    address). The lock's waits are told from the barrier's by their address, which a
    static executable keeps from run to run."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as trace:
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=futex", "-o", trace.name, binary,
                        str(workers), "200000", "100", "100"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                       check=True)
        text = trace.read()
    return (len(re.findall(r"futex\(", text)),
            len(re.findall(r"FUTEX_(?:LOCK|UNLOCK|TRYLOCK)_PI", text)),
            Counter(re.findall(r"futex\((0x[0-9a-f]+), FUTEX_WAIT_PRIVATE", text)))


# On a busy machine a pinned worker shares its CPU, and the two workers run at the same
# time only now and then: the sleeping kinds' calls are added up over runs until they
# show, for at most this many runs. A spinlock's bound holds for every run.
MOST_RUNS = 10


def strace_check(kind, binary):
    workers = 2
    calls, pi, by_address = 0, 0, Counter()
    pi_kind = kinds.futex_words(kind) == PI_WORDS
    for _ in range(1 if kinds.never_sleeps(kind) else MOST_RUNS):
        more = traced_run(binary, workers)
        calls, pi = calls + more[0], pi + more[1]
        by_address.update(more[2])
        # The barrier's address takes at most a wait per worker and run.
        waits = max(by_address.values(), default=0)
        if (pi_kind and pi > 0) or (not pi_kind and waits > 20):
            break
    summary = "%d futex calls, %d PI, %d private waits on the busiest address" % (
        calls, pi, waits)
    if pi_kind:
        return [] if pi > 0 else ["no PI futex operation in a contended run: " + summary]
    if pi > 0:
        return ["PI futex operations from a %s lock: %s" % (kind, summary)]
    if kinds.never_sleeps(kind):
        # Barrier and joins need a handful; a sleeping lock under this contention, hundreds.
        return [] if calls <= 4 * workers + 10 else ["a spinlock slept in the kernel: " + summary]
    return [] if waits > 20 else ["the mutex never slept in the kernel: " + summary]


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in kinds.KINDS:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    kind, binary = sys.argv[1], sys.argv[2]
    checks = []
    if shutil.which("gdb"):
        checks.append(("gdb", gdb_check))
        checks.append(("gdb, failing init", init_failure_check))
    # Two workers contend only on CPUs of their own (helpers/cpus.py: the mask is not it).
    if shutil.which("strace") and bindable_prefix(2) == 2:
        checks.append(("strace", strace_check))
    if not checks:
        return script_missing_tool("gdb not installed, and strace needs 2 usable CPUs")
    problems = []
    for name, check in checks:
        found = check(kind, binary)
        problems += ["%s: %s" % (name, p) for p in found]
        if not found and check is init_failure_check:
            print("%s: %s ends the run before any worker" % (name, os.path.basename(binary)))
        elif not found:
            print("%s: %s is a %s lock" % (name, os.path.basename(binary), kind))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
