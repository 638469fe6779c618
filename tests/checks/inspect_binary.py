#!/usr/bin/env python3
"""Checks a built benchmark executable for what the measurement relies on.

  inspect_binary.py static BIN   no program interpreter, no dynamic section
  inspect_binary.py loop BIN [mutex|spin]
                                 the timed loop holds only the increments (volatile load,
                                 add 1, store) and calls to rand_r, lock and unlock (of a
                                 mutex or of a spinlock, when named), both draws come
                                 before the lock and nothing between lock and unlock; the
                                 worker binds itself, then waits at the barrier, then reads
                                 CLOCK_MONOTONIC
  inspect_binary.py loop-detail BIN [mutex|spin]
                                 a contend-detail executable: the same loop, with the in-loop
                                 clock read twice an iteration, just before the lock call
                                 and as the first thing after it returns (rdtscp; isb and
                                 mrs cntvct_el0 on aarch64), and nowhere else
  inspect_binary.py layout BIN   the run state starts on a cache line (a pair of lines, 128
                                 bytes, on aarch64)
  inspect_binary.py kind BIN KIND
                                 the executable carries its lock kind (the section
                                 .contend_lock_kind, as readelf shows it), not loaded
                                 into memory, and contend-sweep reads it from a stripped
                                 copy whose file name says nothing
  inspect_binary.py code-placement BIN BIN...
                                 the timed loop's code sits at the same offset modulo 64
                                 in every executable: the worker's start, each of its loop
                                 heads (the targets of its backward branches) and rand_r,
                                 which the loop calls. A figure that differs between
                                 builds then differs by more than where the linker put
                                 the code.

x86-64 and aarch64 executables are both read, each with its own architecture's binutils
(aarch64-linux-gnu-objdump and the like for aarch64) and instruction forms.
"""
import os
import re
import shutil
import sys
import tempfile

# tests/, for its helpers, and tools/, for contend_sweep.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [TESTS, os.path.join(os.path.dirname(TESTS), "tools")]
from contend_sweep import kinds  # noqa: E402
from helpers.binary_code import check_placement, is_aarch64, line_size, run, tool  # noqa: E402

ALLOWED_CALLS = {"rand_r", "pthread_mutex_lock", "pthread_mutex_unlock",
                 "pthread_spin_lock", "pthread_spin_unlock"}


def check_static(binary):
    problems = []
    if "INTERP" in run(tool("readelf", binary), "-lW", binary):
        problems.append("has a program interpreter (INTERP): not statically linked")
    if "There is no dynamic section" not in run(tool("readelf", binary), "-dW", binary):
        problems.append("has a dynamic section")
    return problems


def check_kind(binary, kind):
    problems = []
    shown = run(tool("readelf", binary), "-p", kinds.KIND_SECTION, binary)
    found = re.findall(r"^\s*\[\s*0\]\s+(\S+)$", shown, re.M)
    if found != [kind]:
        problems.append("section %s holds %s, not %r" % (kinds.KIND_SECTION, found, kind))
    sections = run(tool("readelf", binary), "-SW", binary)
    flags = re.search(r"\] %s\s+PROGBITS\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S*)\s+\d"
                      % re.escape(kinds.KIND_SECTION), sections)
    if not flags or "A" in flags.group(1):
        problems.append("section %s is loaded into memory (flags %s)"
                        % (kinds.KIND_SECTION, flags and flags.group(1)))
    with tempfile.TemporaryDirectory() as tmp:
        copy = shutil.copy(binary, os.path.join(tmp, "mybuild"))
        run(tool("strip", binary), copy)
        if kinds.kind_in(copy) != kind:
            problems.append("contend-sweep reads kind %r from a stripped, renamed copy"
                            % kinds.kind_in(copy))
    return problems


def function_body(binary, symbol):
    text = run(tool("objdump", binary), "-d", "--no-show-raw-insn", binary)
    match = re.search(r"^[0-9a-f]+ <%s>:\n(.*?)(?:\n\n|\Z)" % re.escape(symbol), text,
                      re.S | re.M)
    if not match:
        return None
    body = []
    for line in match.group(1).splitlines():
        parts = line.split("\t", 1)
        if len(parts) == 2:
            body.append(parts[1].strip())
    return body


def is_call(insn):
    return re.match(r"(call|bl)\s", insn) is not None


def call_target(insn):
    m = re.match(r"(?:call|bl)\s+[0-9a-f]+ <([^>+]+)", insn)
    return m.group(1).lstrip("_") if m else None


CLOCK_MONOTONIC = 1


def clock_id(before):
    """The clock id a clock_gettime call is given: the last value put into the first
    argument register (%edi, w0) before it."""
    for insn in reversed(before):
        m = re.match(r"mov\s+\$0x([0-9a-f]+),%edi$", insn) or \
            re.match(r"mov\s+w0, #0x([0-9a-f]+)(\s|$)", insn)
        if m:
            return int(m.group(1), 16)
        if re.match(r"xor\s+%edi,%edi$", insn) or re.match(r"mov\s+w0, wzr$", insn):
            return 0
        if re.search(r",%[er]?di$", insn) or re.match(r"\w+\s+[wx]0,", insn):
            return None  # set from elsewhere: not a constant
    return None


def check_order(body, clock_calls):
    """Before the first clock read: the binding, then the start barrier. Inside the loop:
    both draws before the lock is taken, and no call between lock and unlock, so the
    critical section holds nothing but the increments."""
    problems = []
    for i in clock_calls:
        if clock_id(body[:i]) != CLOCK_MONOTONIC:
            problems.append("clock_gettime at %s is not given CLOCK_MONOTONIC" % body[i])
    before = [call_target(x) or "" for x in body[:clock_calls[0]] if is_call(x)]
    binding = [n for n, c in enumerate(before) if "set_affinity" in c or "setaffinity" in c]
    barrier = [n for n, c in enumerate(before) if c.endswith("pthread_barrier_wait")]
    if not barrier:
        problems.append("no start barrier before the first clock read")
    elif not binding or binding[0] > barrier[0]:
        problems.append("the worker is not bound to its CPU before the start barrier")
    timed = [call_target(x) or "" for x in body[clock_calls[0] + 1:clock_calls[1]]
             if is_call(x)]
    locks = [n for n, c in enumerate(timed) if c.endswith("_lock")]
    unlocks = [n for n, c in enumerate(timed) if c.endswith("_unlock")]
    if len(locks) == 1 and len(unlocks) == 1:
        if unlocks[0] != locks[0] + 1:
            problems.append("calls inside the critical section: %s"
                            % timed[locks[0] + 1:unlocks[0]])
        if timed[:locks[0]].count("rand_r") != 2:
            problems.append("expected both draws before the lock is taken: %s" % timed)
    else:
        problems.append("expected one lock and one unlock call in the loop: %s" % timed)
    return problems


# An increment: load the word into a register, add 1 to it, store it back to the same
# address; plain loads and stores, by architecture.
INCREMENT_FORMS = {
    "x86-64": {"add": r"add\s+\$0x1,(%r\w+)$", "load": r"mov\s+(\S*\(\S*\)),%s$",
               "store": r"mov\s+%s,(\S*\(\S*\))$"},
    "aarch64": {"add": r"add\s+(x\d+), \1, #0x1$", "load": r"ldr\s+%s, (\[.*\])$",
                "store": r"str\s+%s, (\[.*\])$"},
}
# aarch64's atomic and ordered accesses and barriers: exclusive pairs, the LSE atomics,
# load-acquire/store-release and the barriers.
AARCH64_ORDERED = (r"(ld[a]?xr|st[l]?xr|ld[a]?xp|st[l]?xp|ldar|stlr|ldapr|cas|swp|ld(add|clr|eor|"
                   r"set|smax|smin|umax|umin)|st(add|clr|eor|set)|dmb|dsb|isb)\w*\s")


# The in-loop clock's reading, by architecture; the plain executables have none.
CLOCK_READ = r"(rdtscp?|mrs\s+x\d+, cntvct_el0)$"


def check_clock_reads(timed, detail):
    """contend reads no counter in its loop; contend-detail reads it right before the lock
    call and right after, behind an isb on aarch64."""
    reads = [i for i, insn in enumerate(timed) if re.match(CLOCK_READ, insn)]
    if not detail:
        return ["a clock read in the timed loop: %s" % timed[i] for i in reads]
    locks = [i for i, insn in enumerate(timed) if (call_target(insn) or "").endswith("_lock")]
    if len(reads) != 2 or len(locks) != 1:
        return ["expected two clock reads around one lock call, found %d reads" % len(reads)]
    problems = []
    before, after, lock = reads[0], reads[1], locks[0]
    if not before < lock or any(is_call(x) for x in timed[before:lock]):
        problems.append("the first clock read is not just before the lock call")
    if timed[after - 1] == "isb":
        after -= 1
    if after != lock + 1:
        problems.append("the second clock read is not the first thing after the lock call")
    for i in reads:
        if timed[i].startswith("mrs") and timed[i - 1] != "isb":
            problems.append("cntvct_el0 read without an isb before it")
    return problems


def check_loop(binary, lock=None, detail=False):
    body = function_body(binary, "thread_func")
    if body is None:
        return ["thread_func not found"]
    clock_calls = [i for i, insn in enumerate(body)
                   if (call_target(insn) or "").endswith("clock_gettime")]
    if len(clock_calls) != 2:
        return ["expected two clock reads in thread_func, found %d" % len(clock_calls)]
    timed = body[clock_calls[0] + 1:clock_calls[1]]
    problems = check_order(body, clock_calls)
    calls = {call_target(insn) for insn in timed if is_call(insn)}
    allowed = ALLOWED_CALLS if lock is None else {
        "rand_r", "pthread_%s_lock" % lock, "pthread_%s_unlock" % lock}
    for name in sorted(calls - allowed):
        problems.append("unexpected call in the timed loop: %s" % name)
    if "rand_r" not in calls or not any(c.endswith("_lock") for c in calls) \
            or not any(c.endswith("_unlock") for c in calls):
        problems.append("timed loop lacks rand_r, lock or unlock: %s" % sorted(calls))
    problems += check_clock_reads(timed, detail)
    for n, insn in enumerate(timed):
        if detail and insn == "isb" and n + 1 < len(timed) and re.match(CLOCK_READ, timed[n + 1]):
            continue  # the clock read's own barrier, checked above
        if insn.startswith("lock") or insn in ("mfence", "lfence", "sfence") or \
                re.match(AARCH64_ORDERED, insn):
            problems.append("fence or locked instruction in the timed loop: %s" % insn)
    increments = 0
    form = INCREMENT_FORMS["aarch64" if is_aarch64(binary) else "x86-64"]
    for i, insn in enumerate(timed):
        m = re.match(form["add"], insn)
        if not m:
            continue
        reg = re.escape(m.group(1))
        loads = [re.match(form["load"] % reg, x) for x in timed[max(0, i - 2):i]]
        stores = [re.match(form["store"] % reg, x) for x in timed[i + 1:i + 3]]
        loads = [x.group(1) for x in loads if x]
        stores = [x.group(1) for x in stores if x]
        if loads and stores and loads[-1] == stores[0]:
            increments += 1
    if increments != 2:
        problems.append("expected two load/add/store increment loops, found %d" % increments)
    return problems


def check_layout(binary):
    size = line_size(binary)
    # The global one: libc.a's objects have local symbols of that name too.
    for line in run(tool("nm", binary), binary).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "state" and parts[1] == "B":
            address = int(parts[0], 16)
            return [] if address % size == 0 else [
                "state at %#x is not aligned to %d bytes" % (address, size)]
    return ["symbol 'state' not found"]


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "code-placement":
        problems, lines = check_placement(sys.argv[2:])
        print("\n".join(problems + lines) if problems else
              "\n".join(lines + ["code-placement check passed"]))
        return 1 if problems else 0
    if len(sys.argv) == 4 and sys.argv[1] == "kind":
        problems = check_kind(sys.argv[2], sys.argv[3])
    elif len(sys.argv) not in (3, 4) or sys.argv[1] not in (
            "static", "loop", "loop-detail", "layout") or (len(sys.argv) == 4 and (
                not sys.argv[1].startswith("loop") or sys.argv[3] not in ("mutex", "spin"))):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    elif sys.argv[1].startswith("loop"):
        problems = check_loop(sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None,
                              sys.argv[1] == "loop-detail")
    else:
        problems = {"static": check_static, "layout": check_layout}[sys.argv[1]](sys.argv[2])
    for p in problems:
        print("%s: %s" % (sys.argv[2], p))
    if not problems:
        print("%s: %s check passed" % (sys.argv[2], sys.argv[1]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
