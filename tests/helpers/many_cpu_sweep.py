"""A finished sweep directory (runs.csv and meta.json) as a run on a machine of many CPUs
would leave it, written without running anything: what the page must show for a machine
this one is not. Two sockets with SMT, worker i on CPU i: the first socket's cores, then
the second socket's, then their SMT siblings in the same order.
"""
import csv
import json
import math
import os
import random

from .sweep_helpers import RUNS_CSV_COLUMNS

THREADS = [1, 2, 4, 8, 16, 32, 64, 96, 128]
HOLDS = [0, 100, 1000]
WAITS = [100]
BUILDS = ["base", "new"]


def machine(cpus):
    half, quarter = cpus // 2, cpus // 4
    socket = [(cpu % half) // quarter for cpu in range(cpus)]
    return {
        "host_name": "many-%d" % cpus, "cpu_model": "Synthetic %d-CPU server" % cpus,
        "usable_cpus": list(range(cpus)), "num_cpus": cpus,
        "smt_sibling_groups": [[cpu, cpu + half] for cpu in range(half)],
        "packages": socket,
        "numa_nodes": [[cpu for cpu in range(cpus) if socket[cpu] == n] for n in (0, 1)],
        "governors": ["performance"], "kernel": "6.1.0-synthetic", "machine": "x86_64",
        "glibc_tunables": "",
        "binaries": {b: {"path": "/opt/%s/contend" % b, "sha256": "%064x" % n,
                         "arch": "x86_64", "glibc": "2.36"} for n, b in enumerate(BUILDS)},
    }


def ns(threads, hold, build, rng):
    """A figure that grows with the workers and the hold, with 3 % noise a run; the second
    build 2 % slower."""
    base = (0.6 + 0.9 * threads ** 0.85) * (1 + hold / 400)
    return base * (1.02 if build != BUILDS[0] else 1.0) * math.exp(rng.gauss(0, 0.03))


def write(directory, cpus=128, rounds=5, seed=1):
    """The sweep, its builds run in rounds (each round every build at every point), in
    `directory`; returns it."""
    os.makedirs(directory)
    rng = random.Random(seed)
    with open(os.path.join(directory, "runs.csv"), "w", newline="") as f:
        out = csv.DictWriter(f, RUNS_CSV_COLUMNS, restval="", lineterminator="\n")
        out.writeheader()
        for rnd in range(rounds):
            for t in THREADS:
                for h in HOLDS:
                    for w in WAITS:
                        for b in BUILDS:
                            fast = ns(t, h, b, rng)
                            slow = fast * (1.05 + 0.004 * t) * math.exp(rng.gauss(0, 0.02))
                            out.writerow({
                                "run_id": "%s/t%d/h%d/w%d/r%d" % (b, t, h, w, rnd),
                                "kind": "default", "threads": t, "hold": h, "wait": w,
                                "iters": 100000, "rep": rnd, "status": "ok",
                                "exit_status": 0, "fastest_ns": "%.2f" % fast,
                                "slowest_ns": "%.2f" % slow, "wall_s": "1.000000",
                                "user_s": "%.6f" % t, "sys_s": "0.01",
                                "voluntary_switches": 0, "involuntary_switches": 0,
                                "sleeps_per_acquisition": "%.6f" % (0.01 * t),
                                "steal_s": "0.0", "other_s": "0.0", "unpinned_workers": 0,
                                "finished_at": "2026-01-01T00:%02d:00+00:00" % rnd,
                                "worker_cpus": t, "build": b, "round": rnd})
    facts = machine(cpus)
    plan = {"kinds": BUILDS, "binaries": {b: facts["binaries"][b]["path"] for b in BUILDS},
            "build_kinds": {b: "default" for b in BUILDS}, "order": "rounds",
            "threads": THREADS, "hold": HOLDS, "wait": WAITS, "repeat": rounds,
            "max_repeat": rounds, "iters_given": 100000, "seed": seed, "timeout": 600.0,
            "target_s": 1.0, "futex": False, "tunables": {},
            "iters": {"%d/%d" % (h, w): 100000 for h in HOLDS for w in WAITS}}
    with open(os.path.join(directory, "meta.json"), "w") as f:
        json.dump({"created": "2026-01-01T00:00:00+00:00",
                   "finished": "2026-01-01T01:00:00+00:00", "plan": plan, "machine": facts,
                   "last_machine": facts, "command_lines": []}, f, indent=1)
    return directory
