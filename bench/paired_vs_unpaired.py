#!/usr/bin/env python3
"""Paired against unpaired comparison, measured on this machine (prints figures; not a test).

1. The A/A false-positive rate: REPS short sweeps of two copies of the same contend in one
   sweep (run --bin a=COPY --bin b=COPY), each compared with 'compare DIR --base a' at the
   default alpha; a repetition is a false positive where any figure differs. Reported with
   its Clopper-Pearson 95 % interval, overall and per worker count.
2. The runs needed to call a small real difference (--pair spin: contend-adaptive with
   glibc.pthread.mutex_spin_count 0 against 100; --pair adaptive: contend against
   contend-adaptive), ROUNDS rounds of both in one sweep (paired t-test on the first n
   rounds) against two sweeps run one after the other (Mann-Whitney U on the first n runs
   of each), per worker count: the first n at which the figures at that worker count
   differ, as compare reports them. TRIES times. Beside it, how much of the noise the
   runs of one round share: the variance of the two sides' log figures over rounds,
   added, against the variance of their log ratio (above 1: pairing removes noise).
3. The wall time of each sweep.

Usage: bench/paired_vs_unpaired.py [--reps 100] [--rounds 20] [--tries 5] [--iters 50000]
                                   [--hold 100] [--wait 100] [--build DIR]
                                   [--pair spin|adaptive] [--only aa|runs]
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOL = os.path.join(ROOT, "tools", "contend-sweep")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from contend_sweep import compare, paired, results, stats  # noqa: E402

SPIN = "glibc.pthread.mutex_spin_count"
THREADS = (1, 2)


def sweep(out, args, *extra):
    """One contend-sweep run; its wall time in seconds."""
    start = time.monotonic()
    subprocess.run([sys.executable, TOOL, "run", "--threads", ",".join(map(str, THREADS)),
                    "--hold", str(args.hold), "--wait", str(args.wait), "--iters",
                    str(args.iters), "--no-plot", "--out", out, *extra], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def called_at(comparison):
    """{worker count: whether any figure there differs}."""
    found = {t: False for t in THREADS}
    for p in comparison.points:
        found[p.point.threads] |= any(f.differs for f in p.figures)
    return found


def beta_quantile(q, a, b):
    """The x with I_x(a, b) = q, by bisection."""
    low, high = 0.0, 1.0
    for _ in range(100):
        middle = (low + high) / 2
        if stats.incomplete_beta(a, b, middle) < q:
            low = middle
        else:
            high = middle
    return (low + high) / 2


def binomial_interval(x, n):
    """Clopper-Pearson 95 % interval of a rate of x in n."""
    low = 0.0 if x == 0 else beta_quantile(0.025, x, n - x + 1)
    high = 1.0 if x == n else beta_quantile(0.975, x + 1, n - x)
    return low, high


def a_a(args, tmp):
    copies = []
    for name in ("a", "b"):
        copies.append(os.path.join(tmp, "copy-" + name))
        shutil.copy2(os.path.join(args.build, "contend"), copies[-1])
    hits = {t: 0 for t in THREADS}
    any_hits, walls = 0, []
    for rep in range(args.reps):
        out = os.path.join(tmp, "aa")
        walls.append(sweep(out, args, "--bin", "a=" + copies[0], "--bin", "b=" + copies[1],
                           "--repeat", "5", "--seed", str(rep)))
        called = called_at(paired.compare_builds(results.load_sweep(out), "a"))
        any_hits += any(called.values())
        for t in THREADS:
            hits[t] += called[t]
        shutil.rmtree(out)
    print("A/A: %d sweeps of two copies of contend, 5 rounds, --iters %d, hold %d wait %d, "
          "alpha %g" % (args.reps, args.iters, args.hold, args.wait, compare.DEFAULT_ALPHA))
    print("| figures | false positives | rate | 95 % interval |")
    print("|---|---|---|---|")
    for label, x in [("any (both worker counts)", any_hits)] + [
            ("t=%d" % t, hits[t]) for t in THREADS]:
        low, high = binomial_interval(x, args.reps)
        print("| %s | %d / %d | %.3f | [%.3f, %.3f] |" % (label, x, args.reps,
                                                          x / args.reps, low, high))
    print("wall time per sweep: median %.2f s\n" % statistics.median(walls))


def first_called(comparisons):
    """{worker count: the first n (of the comparisons of n = 2, 3, ...) that calls it}."""
    found = {t: None for t in THREADS}
    for n, c in comparisons:
        for t, called in called_at(c).items():
            if called and found[t] is None:
                found[t] = n
    return found


def variance_gain(sweep_, base):
    """{worker count: (var log base + var log other) / var log ratio of one round}: how
    much of the noise the runs of one round share (1: none; the fastest figure)."""
    by = {}
    for r in sweep_.runs:
        if r["status"] == "ok":
            side = "base" if base in (r["build"], r["tunables"]) else "other"
            by.setdefault(r["threads"], {}).setdefault(r["round"], {})[side] = math.log(
                r["fastest_ns"])
    gains = {}
    for t, rounds in by.items():
        both = [v for v in rounds.values() if len(v) == 2]
        if len(both) > 2:
            apart = sum(statistics.variance([v[k] for v in both]) for k in ("base", "other"))
            gains[t] = apart / statistics.variance([v["other"] - v["base"] for v in both])
    return gains


def truncated(sweep_, keep):
    return sweep_._replace(runs=[r for r in sweep_.runs if keep(r)])


def without_tunables(sweep_):
    """Two sweeps of one setting each are matched as sweeps apart: the setting is what
    differs between them, as a build would."""
    return sweep_._replace(runs=[dict(r, tunables="") for r in sweep_.runs])


def treatments(args):
    """(what is compared, the base's name, run's arguments for both in one sweep, and for
    each of the two sweeps apart)."""
    adaptive = os.path.join(args.build, "contend-adaptive")
    if args.pair == "spin":
        return ("%s 100 against 0 (contend-adaptive)" % SPIN, SPIN + "=0",
                ["--bin", adaptive, "--tunable", SPIN + "=0,100"],
                [["--bin", adaptive, "--tunable", SPIN + "=" + v] for v in ("0", "100")])
    default = os.path.join(args.build, "contend")
    return ("contend-adaptive against contend", "default",
            ["--bin", "default=" + default, "--bin", "adaptive=" + adaptive],
            [["--bin", "default=" + default], ["--bin", "adaptive=" + adaptive]])


def runs_needed(args, tmp):
    what, base, together, alone_args = treatments(args)
    rows, walls = [], {"paired": [], "unpaired": []}
    for attempt in range(args.tries):
        both = os.path.join(tmp, "both")
        walls["paired"].append(sweep(both, args, *together, "--repeat", str(args.rounds)))
        apart = []
        wall = 0.0
        for number, extra in enumerate(alone_args):
            apart.append(os.path.join(tmp, "apart-%d" % number))
            wall += sweep(apart[-1], args, *extra, "--repeat", str(args.rounds))
        walls["unpaired"].append(wall)
        s = results.load_sweep(both)
        pairs = [(n, paired.compare_builds(truncated(s, lambda r: r["round"] < n), base))
                 for n in range(2, args.rounds + 1)]
        s0, s100 = (without_tunables(results.load_sweep(d)) for d in apart)
        alone = [(n, compare.compare([truncated(s0, lambda r: r["rep"] < n),
                                      truncated(s100, lambda r: r["rep"] < n)]))
                 for n in range(2, args.rounds + 1)]
        full = {p.point.threads: p.figures[0].ratio for p in pairs[-1][1].points}
        rows.append((first_called(pairs), first_called(alone), full, variance_gain(s, base)))
        for d in [both] + apart:
            shutil.rmtree(d)
    print("Runs needed to call %s (hold %d wait %d, --iters %d), first n of %d runs a "
          "side, %d tries:" % (what, args.hold, args.wait, args.iters, args.rounds,
                               args.tries))
    print("| workers | paired (one sweep) | unpaired (two sweeps) | ratio (fastest) "
          "| variance apart / paired |")
    print("|---|---|---|---|---|")
    for t in THREADS:
        def shown(values):
            return ", ".join("-" if v is None else str(v) for v in values)
        print("| %d | %s | %s | %s | %s |" % (
            t, shown(r[0][t] for r in rows), shown(r[1][t] for r in rows),
            ", ".join("%.3f" % r[2].get(t, math.nan) for r in rows),
            ", ".join("%.1f" % r[3].get(t, math.nan) for r in rows)))
    print("(-: not called within %d runs a side)" % args.rounds)
    print("wall time of %d runs a side, both worker counts: paired one sweep median %.1f s, "
          "unpaired two sweeps median %.1f s\n" % (
              args.rounds, statistics.median(walls["paired"]),
              statistics.median(walls["unpaired"])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reps", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--iters", type=int, default=50000)
    parser.add_argument("--hold", type=int, default=100)
    parser.add_argument("--pair", choices=("spin", "adaptive"), default="adaptive")
    parser.add_argument("--only", choices=("aa", "runs"))
    parser.add_argument("--wait", type=int, default=100)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        print("load average at the start: " + " ".join(f.read().split()[:3]))
    with tempfile.TemporaryDirectory(prefix="paired-bench-") as tmp:
        start = time.monotonic()
        if args.only != "aa":
            runs_needed(args, tmp)
        if args.only != "runs":
            a_a(args, tmp)
    with open("/proc/loadavg") as f:
        print("load average at the end: %s; %.0f s in all" % (
            " ".join(f.read().split()[:3]), time.monotonic() - start))


if __name__ == "__main__":
    main()
