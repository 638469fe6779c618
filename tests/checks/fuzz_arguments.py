#!/usr/bin/env python3
"""Runs a benchmark executable with generated argument vectors and checks each outcome
against an oracle computed from the reading rules of the command line.

Usage: fuzz_arguments.py BIN [CASES] [SEED]

Each argument is read like C's atoi: leading white space, an optional sign, the longest run
of decimal digits, saturating at the 64-bit limits, of which the low 32 bits are kept as a
signed value. Iteration counts are kept small so that every run is quick.

With CONTEND_EMULATOR set (a cross build's tests: qemu-aarch64-static), BIN runs through it.
"""
import os
import random
import re
import subprocess
import sys
from pathlib import Path

# tests/, for its helpers, and tools/, for contend_sweep.
sys.path[:0] = [str(Path(__file__).resolve().parents[1]),
                str(Path(__file__).resolve().parents[2] / "tools")]
from contend_sweep.kinds import MAX_COUNT, MAX_THREADS  # noqa: E402
from helpers.cpus import unbindable  # noqa: E402

USAGE_TAIL = " <num_threads> <num_iters> <hold_count> <wait_count>\n"
FIGURE = r"([0-9]+\.[0-9]{2})"
BLANKS = " \t\n\v\f\r"
# Increments a run may do before the case is made cheaper: keeps each run well under 1 s.
MAX_WORK = 20_000_000


def read_number(text):
    i = 0
    while i < len(text) and text[i] in BLANKS:
        i += 1
    sign = 1
    if i < len(text) and text[i] in "+-":
        sign = -1 if text[i] == "-" else 1
        i += 1
    j = i
    while j < len(text) and text[j].isdigit() and text[j].isascii():
        j += 1
    value = sign * int(text[i:j]) if j > i else 0
    value = max(-(2 ** 63), min(2 ** 63 - 1, value))
    low = value & 0xFFFFFFFF
    return low - 2 ** 32 if low >= 2 ** 31 else low


# 0.0f / 0.0f is the FPU's default NaN, printed with its sign: x86-64's has it, aarch64's
# has not.
NAN = "nan" if os.environ.get("CONTEND_EMULATOR", "").endswith("aarch64-static") else "-nan"


def expected(args, unusable_cpus):
    """The outcome the reading rules demand: (stdout regex, stderr lines, status, kind)."""
    if len(args) != 4:
        return re.escape("Usage: contend" + USAGE_TAIL), [], 255, "usage"
    threads, iters, hold, wait = (read_number(a) for a in args)
    if threads > MAX_THREADS:
        return re.escape("Too many threads (max %d)\n" % MAX_THREADS), [], 255, "capacity"
    for name, count in (("hold_count", hold), ("wait_count", wait)):
        if abs(count) > MAX_COUNT:
            return re.escape("%s out of range (max %d)\n" % (name, MAX_COUNT)), [], 255, "range"
    incrs = ((wait + hold) * iters) % 2 ** 64
    if threads <= 0:
        figures = "%s %s\n" % (NAN, NAN) if incrs == 0 else "0.00 0.00\n"
        return re.escape(figures), [], 0, "no workers"
    errors = ["pthread_setaffinity_np: Invalid argument"] * sum(
        1 for i in range(threads) if i in unusable_cpus)
    if incrs == 0:
        return r"(inf|%s) (inf|%s)\n" % (NAN, NAN), errors, 0, "division by zero"
    return r"%s %s\n" % (FIGURE, FIGURE), errors, 0, "figures"


def random_number_text(rng):
    special = ["0", "1", "-1", "128", "129", "127", "1073741823", "1073741824",
               "-1073741823", "-1073741824", "2147483647", "2147483648", "-2147483648",
               "-2147483649", "4294967295", "4294967296", "4294967297", "4294967425",
               "9223372036854775807", "9223372036854775808", "-9223372036854775809"]
    digits = rng.choice(special) if rng.random() < 0.5 else "".join(
        rng.choice("0123456789") for _ in range(rng.choice([0, 1, 2, 3, 10, 15, 20, 25])))
    if digits.startswith("-"):
        sign, digits = "-", digits[1:]
    else:
        sign = rng.choice(["", "", "+", "-", "+-", "--"])
    blanks = rng.choice(["", "", " ", "\t", " \n ", "\v\f"])
    junk = rng.choice(["", "", "", "x", "8", " 5", ".5", "e3", "\u00e9", "0x1f"])
    return blanks + sign + digits + junk


def cheap_iterations(rng):
    return rng.choice(["0", "-1", "", "x", "-2147483648", "4294967296", "99999999999999999999"])


def make_case(rng):
    count = rng.choices([4, 0, 1, 3, 5, 6], weights=[12, 1, 1, 1, 1, 1])[0]
    args = [random_number_text(rng) for _ in range(count)]
    if count == 4:
        if rng.random() < 0.4:
            args[0] = rng.choice(["1", "2", "3", " +2", "8x", "128", "129"])
        if rng.random() < 0.5:
            args[1] = rng.choice(["1", "10", "100", "0", "-5"])
        threads, iters, hold, wait = (read_number(a) for a in args)
        work = max(threads, 1) * max(iters, 0) * (max(hold, 0) + max(wait, 0)) * 2
        if work > MAX_WORK:
            args[1] = cheap_iterations(rng)
    return args


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary = sys.argv[1]
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261215
    rng = random.Random(seed)
    emulator = os.environ.get("CONTEND_EMULATOR")
    # argv[0] is "contend" either way: the emulator's -0 sets the program's.
    command, executable = (([emulator, "-0", "contend", binary], emulator) if emulator
                           else (["contend"], binary))
    unusable = unbindable(MAX_THREADS)
    failures = 0
    kinds = {}
    for n in range(cases):
        args = make_case(rng)
        out_pattern, err_lines, status, kind = expected(args, unusable)
        kinds[kind] = kinds.get(kind, 0) + 1
        try:
            run = subprocess.run(command + args, executable=executable, capture_output=True,
                                 timeout=30)
        except subprocess.TimeoutExpired:
            print("case %d %r: no answer within 30 s" % (n, args))
            failures += 1
            continue
        out = run.stdout.decode(errors="replace")
        err = run.stderr.decode(errors="replace").splitlines()
        problems = []
        if run.returncode != status:
            problems.append("status %d, expected %d" % (run.returncode, status))
        match = re.fullmatch(out_pattern, out)
        if not match:
            problems.append("stdout %r does not match %r" % (out, out_pattern))
        elif kind == "figures" and float(match.group(1)) > float(match.group(2)):
            problems.append("fastest figure above the slowest: %r" % out)
        if err != err_lines:
            problems.append("stderr %r, expected %d binding errors" % (err[:3], len(err_lines)))
        if problems:
            failures += 1
            print("case %d %r: %s" % (n, args, "; ".join(problems)))
    print("outcomes: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
    print("%d cases run with seed %d: %d passed, %d failed"
          % (cases, seed, cases - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
