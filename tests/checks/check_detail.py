#!/usr/bin/env python3
"""Checks a contend-detail executable as a user meets it.

  check_detail.py BIN KIND

Its refusals (a wrong argument count, too few CPUs listed, a CPU the process cannot run
on, a malformed list, contend's own refusals), each one line on standard output and
status 255; and its record: every worker on the CPU listed for it, as many acquisitions
as iterations, the increments the generator's sequence gives, percentiles in order,
throughput and contend's two figures as they follow from the elapsed times. With
CONTEND_EMULATOR set (a cross build's tests), BIN runs through it. Exit 0 passed, 1 failed.
"""
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from helpers.glibc_rand import rand_r  # noqa: E402

SCALE_BASE = 1073741823
ITERS, HOLD, WAIT = 3000, 7, 5


def expected_increments(worker):
    seed, total = worker * 100, 0
    for _ in range(ITERS):
        draw, seed = rand_r(seed)
        total += draw // (SCALE_BASE // WAIT)
        draw, seed = rand_r(seed)
        total += draw // (SCALE_BASE // HOLD)
    return total


def single(value):
    """value rounded to single precision, as the figures are computed."""
    return struct.unpack("f", struct.pack("f", value))[0]


def run(binary, *args):
    emulator = os.environ.get("CONTEND_EMULATOR")
    cmd = ([emulator] if emulator else []) + [binary] + [str(a) for a in args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


def check_refusals(binary):
    usable = sorted(os.sched_getaffinity(0))
    outside = next(c for c in range(1025) if c not in usable)
    first = usable[0]
    cases = [
        ((1, 10, 1, 1), "Usage: %s <num_threads> <num_iters> <hold_count> <wait_count> <cpus>"
         % binary),
        ((1, 10, 1, 1, first, first), None),
        ((3, 10, 1, 1, "%d,%d" % (first, first)), "Too few CPUs listed (2 for 3 workers)"),
        ((1, 10, 1, 1, ""), "Too few CPUs listed (0 for 1 workers)"),
        ((1, 10, 1, 1, "%d,%d" % (first, outside)),
         "CPU %d is not one this process can run on" % outside),
        ((1, 10, 1, 1, "1024"), "CPU 1024 is not one this process can run on"),
        ((1, 10, 1, 1, "%d," % first), "Bad CPU list: %d, (expected e.g. 0,2,4-7)" % first),
        ((1, 10, 1, 1, "2-1"), "Bad CPU list: 2-1 (expected e.g. 0,2,4-7)"),
        ((129, 10, 1, 1, "0"), "Too many threads (max 128)"),
        ((1, 10, 1073741824, 1, "0"), "hold_count out of range (max 1073741823)"),
    ]
    problems = []
    for args, line in cases:
        r = run(binary, *args)
        if line is None:  # the usage line again, for too many arguments
            line = cases[0][1]
        if (r.returncode, r.stdout, r.stderr) != (255, line + "\n", ""):
            problems.append("%s: status %d, stdout %r, stderr %r; expected 255 and %r"
                            % (" ".join(map(str, args)), r.returncode, r.stdout, r.stderr,
                               line))
    return problems


def check_record(binary, kind):
    usable = sorted(os.sched_getaffinity(0))
    # Listed backwards, so that worker 0 is not simply on CPU 0.
    cpus = [usable[-1], usable[0]] if len(usable) > 1 else usable * 2
    r = run(binary, 2, ITERS, HOLD, WAIT, "%d,%d" % tuple(cpus))
    if r.returncode != 0 or r.stderr:
        return ["the run failed: status %d, %s" % (r.returncode, r.stderr.strip())]
    lines = r.stdout.splitlines()
    try:
        record = json.loads(lines[0])
    except (IndexError, ValueError) as e:
        return ["the record is not one line of JSON (%s): %r" % (e, r.stdout[:200])]
    problems = []

    def expect(what, found, wanted):
        if found != wanted:
            problems.append("%s: %r, expected %r" % (what, found, wanted))

    expect("lines", len(lines), 1)
    expect("format", record["format"], "contend-detail 1")
    expect("kind", record["kind"], kind)
    expect("parameters", [record[k] for k in ("num_threads", "num_iters", "hold_count",
                                              "wait_count")], [2, ITERS, HOLD, WAIT])
    workers = record["workers"]
    expect("workers", [w["worker"] for w in workers], [0, 1])
    for i, w in enumerate(workers):
        expect("worker %d's cpu" % i, w["cpu"], cpus[i])
        expect("worker %d ran on" % i, w["ran_on"], cpus[i])
        expect("worker %d's acquisitions" % i, w["acquisitions"], ITERS)
        expect("worker %d's increments" % i, w["increments"], expected_increments(i))
    for where, waits in [("all", record["wait_ns"])] + [
            ("worker %d" % w["worker"], w["wait_ns"]) for w in workers]:
        order = [waits[k] for k in ("p50", "p90", "p99", "p99.9", "max")]
        # A wait shorter than one tick reads 0 (aarch64's counter may tick at 16 ns or more).
        if order != sorted(order) or order[0] < 0 or order[-1] <= 0:
            problems.append("%s: waits not in order, or no wait seen: %s" % (where, order))
    expect("longest wait", record["wait_ns"]["max"], max(w["wait_ns"]["max"] for w in workers))
    expect("acquisitions", record["acquisitions"], 2 * ITERS)
    elapsed = [w["elapsed_ns"] for w in workers]
    expect("elapsed_ns", record["elapsed_ns"], max(elapsed))
    per_second = 2 * ITERS * 1e9 / max(elapsed)
    if abs(record["acquisitions_per_s"] - per_second) > 0.1:
        problems.append("acquisitions_per_s %r, expected %r"
                        % (record["acquisitions_per_s"], per_second))
    incrs = single((HOLD + WAIT) * ITERS)
    expect("figures", record["figures"],
           [round(single(single(e) / incrs), 2) for e in (min(elapsed), max(elapsed))])
    if not record["clock"]["hz"] > 0 or not record["clock"]["measured_hz"] > 0:
        problems.append("clock rate not found: %s" % record["clock"])
    return problems


def check_empty_runs(binary):
    """No iterations: no acquisition, no wait, figures null; no workers: no record rows.
    The worker goes to a CPU this process may use: CPU 0 is not always one (a cpuset)."""
    problems = []
    first = min(os.sched_getaffinity(0))
    for args, workers, figures in (((1, 0, 1, 1, str(first)), 1, [None, None]),
                                   ((0, 10, 1, 1, ""), 0, [0.0, 0.0])):
        r = run(binary, *args)
        try:
            record = json.loads(r.stdout)
        except ValueError:
            problems.append("%s: not JSON: %r" % (args, r.stdout[:200]))
            continue
        found = (len(record["workers"]), record["acquisitions"], record["wait_ns"]["max"],
                 record["figures"])
        if r.returncode != 0 or found != (workers, 0, 0.0, figures):
            problems.append("%s: status %d, workers/acquisitions/longest/figures %s"
                            % (args, r.returncode, found))
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary, kind = sys.argv[1:]
    problems = check_refusals(binary) + check_record(binary, kind) + check_empty_runs(binary)
    for p in problems:
        print("%s: %s" % (binary, p))
    if not problems:
        print("%s: detail check passed" % binary)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
