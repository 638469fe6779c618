#!/usr/bin/env python3
"""The verdict's error rates, power and replication, measured on this machine (prints
figures; not a test).

1. A/A (--only aa): SWEEPS sweeps of two copies of contend in one sweep, quiet (as the
   machine is) and under load (a busy shell loop per CPU), each gated with
   'compare DIR --base a --threshold T'. Counted apart: passed (status 0), false failures
   (status 1: a regression claimed), undecided (status 3), and why they were undecided
   (cannot tell yet, busy). The false-failure rate with its Clopper-Pearson 95 % interval.
2. Power (--only power): a real, known difference: a build that runs contend with the
   hold count (the work inside the lock) raised by a factor and reports its figures per
   increment of the nominal work, so that it does that much more work inside the lock
   for the same figure's denominator. At one worker the run does (F*hold + wait) / (hold +
   wait) the work; at two contended workers up to F. Per factor and worker count: how
   often the gate at --threshold 0 says slower with 5 rounds, and with --until-decided 0
   (up to --max-repeat rounds), with the rounds and wall time taken.
3. Replication (--only replication): REPLICAS sweeps of the same pair (factor
   --replica-factor); per sweep the ratio and 95 % interval at each worker count; how often
   the verdicts agree, how often one sweep's interval covers another's estimate (about 83 %
   if the sweeps varied only as much as their intervals say), and the spread of the
   estimates between sweeps against the one-sweep standard error.

4. The gate on synthetic sweeps (--only synthetic; no executable, no machine in it):
   paired sweeps of two builds of known truth at 4, 16, 64 and 512 grid points (identical;
   2 % slower; 10 % slower; the same for the first half of the rounds, 8 % slower in the
   last), each run's figures drawn with lognormal noise of --noise (3 %) on a weather
   every run of a round shares, --seeds (10) sweeps each, gated at --threshold (5): how
   many pass (0), fail (1) or stay undecided (3); and the fewest rounds (of 5, 10, 15, 20,
   30, 40, 60, 80) at which identical builds pass in at least 8 of 10 sweeps, per size.
5. compare's cost (--only cost): the paired comparison, its table and the gate of a
   synthetic sweep of 512 points and 10 rounds (1,024 figures), and the same as two
   sweeps apart; the median of 5 of each, in seconds (target: under 1 s).

Usage: bench/verdict_rates.py [--sweeps 30] [--replicas 5] [--iters 20000] [--hold 100]
                              [--wait 100] [--threshold 5] [--factors 1.03,1.1]
                              [--build DIR] [--seeds 10] [--noise 0.03] [--no-load]
                              [--only aa|power|replication|synthetic|cost]
"""
import argparse
import json
import math
import os
import random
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
sys.path.insert(0, HERE)

from paired_vs_unpaired import binomial_interval  # noqa: E402
from contend_sweep import compare, paired, results  # noqa: E402
from contend_sweep import gate as the_gate  # noqa: E402

THREADS = (1, 2)
# The build with more work inside the lock: contend with hold * factor, its figures set
# back to the nominal increments (hold + wait), as the base's are.
MORE_WORK = """#!/usr/bin/env python3
import subprocess, sys
threads, iters, hold, wait = sys.argv[1:5]
more = round(int(hold) * %r)
done = subprocess.run([%r, threads, iters, str(more), wait], capture_output=True, text=True)
if done.returncode != 0 or done.stderr:
    sys.stderr.write(done.stderr)
    sys.exit(done.returncode or 1)
scale = (more + int(wait)) / (int(hold) + int(wait))
print(" ".join("%%.2f" %% (float(v) * scale) for v in done.stdout.split()))
"""


def run_sweep(out, args, bins, *extra):
    """One contend-sweep run of `bins` ([NAME=PATH]); its wall time in seconds."""
    start = time.monotonic()
    command = [sys.executable, TOOL, "run", "--threads", ",".join(map(str, THREADS)),
               "--hold", str(args.hold), "--wait", str(args.wait), "--iters", str(args.iters),
               "--no-plot", "--out", out]
    for b in bins:
        command += ["--bin", b]
    subprocess.run(command + list(extra), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def gate(out, threshold, *extra):
    """(status, the JSON of compare --base a --threshold)."""
    data = out + ".json"
    done = subprocess.run([sys.executable, TOOL, "compare", out, "--base", "a", "--threshold",
                           str(threshold), "--json", data, "--no-plot", *extra],
                          capture_output=True, text=True)
    with open(data) as f:
        found = json.load(f)
    os.unlink(data)
    return done.returncode, found


def copies(args, tmp):
    made = []
    for name in ("a", "b"):
        made.append(os.path.join(tmp, "copy-" + name))
        shutil.copy2(os.path.join(args.build, "contend"), made[-1])
    return made


def more_work(args, tmp, factor):
    path = os.path.join(tmp, "more-%g" % factor)
    with open(path, "w") as f:
        f.write(MORE_WORK % (factor, os.path.join(args.build, "contend")))
    os.chmod(path, 0o755)
    return path


class Load:
    """A busy shell loop per CPU while it is open: other processes on every CPU."""

    def __enter__(self):
        hog = "while kill -0 %d 2>/dev/null; do :; done" % os.getpid()
        self.hogs = [subprocess.Popen(["sh", "-c", hog]) for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *exc):
        for h in self.hogs:
            h.kill()
            h.wait()


def rate_line(label, x, n):
    low, high = binomial_interval(x, n) if n else (math.nan, math.nan)
    return "| %s | %d / %d | %.3f | [%.3f, %.3f] |" % (label, x, n, x / n if n else math.nan,
                                                       low, high)


def a_a(args, tmp):
    a, b = copies(args, tmp)
    for loaded in (False,) if args.no_load else (False, True):
        counts = {0: 0, 1: 0, 3: 0}
        reasons = {"cannot tell": 0, "busy": 0, "other": 0}
        walls = []
        for rep in range(args.sweeps):
            out = os.path.join(tmp, "aa")
            if loaded:
                with Load():
                    walls.append(run_sweep(out, args, ["a=" + a, "b=" + b], "--repeat", "5",
                                           "--seed", str(rep)))
            else:
                walls.append(run_sweep(out, args, ["a=" + a, "b=" + b], "--repeat", "5",
                                       "--seed", str(rep)))
            status, data = gate(out, args.threshold)
            counts[status] = counts.get(status, 0) + 1
            for line in data["gate"]["lines"]:
                if line.startswith("gate: undecided"):
                    key = ("cannot tell" if "cannot tell" in line else
                           "busy" if "took" in line else "other")
                    reasons[key] += 1
            shutil.rmtree(out)
        n = args.sweeps
        print("A/A %s: %d sweeps of two copies of contend, 5 rounds, threads %s, --iters %d, "
              "hold %d wait %d, --threshold %g; wall time per sweep median %.1f s"
              % ("under load" if loaded else "as the machine is", n,
                 ",".join(map(str, THREADS)), args.iters, args.hold, args.wait,
                 args.threshold, statistics.median(walls)))
        print("| gate | sweeps | rate | 95 % interval |\n|---|---|---|---|")
        print(rate_line("false failure (status 1)", counts.get(1, 0), n))
        print(rate_line("undecided (status 3)", counts.get(3, 0), n))
        print(rate_line("passed (status 0)", counts.get(0, 0), n))
        print("undecided point lines: %s\n" % ", ".join("%s %d" % kv for kv in reasons.items()))


def slower_at(data):
    """{workers: whether the fastest or slowest figure there is slower}."""
    found = {t: False for t in THREADS}
    for r in data["figures"]:
        found[r["threads"]] |= r["outcome"] == "slower"
    return found


def power(args, tmp):
    a = copies(args, tmp)[0]
    print("Power: the gate at --threshold 0 (a difference shown), %d sweeps per row; "
          "hold %d wait %d, --iters %d" % (args.tries, args.hold, args.wait, args.iters))
    print("| work inside the lock | expected at t=1 | mode | told at t=1 | told at t=2 | "
          "rounds (median) | wall s (median) |\n|---|---|---|---|---|---|---|")
    for factor in args.factors:
        b = more_work(args, tmp, factor)
        expected = (factor * args.hold + args.wait) / (args.hold + args.wait)
        for mode, extra in (("5 rounds", ["--repeat", "5"]),
                            ("until decided", ["--repeat", "5", "--until-decided", "0",
                                               "--max-repeat", str(args.max_repeat)])):
            told = {t: 0 for t in THREADS}
            rounds, walls = [], []
            for rep in range(args.tries):
                out = os.path.join(tmp, "power")
                walls.append(run_sweep(out, args, ["a=" + a, "b=" + b], "--seed", str(rep),
                                       *extra))
                _, data = gate(out, 0)
                for t, hit in slower_at(data).items():
                    told[t] += hit
                rounds.append(max(r["pairs"] + r["dropped"] for r in data["figures"]))
                shutil.rmtree(out)
            print("| +%.0f %% | %.3f | %s | %d / %d | %d / %d | %g | %.1f |" % (
                (factor - 1) * 100, expected, mode, told[1], args.tries, told[2], args.tries,
                statistics.median(rounds), statistics.median(walls)))
    print()


def replication(args, tmp):
    a = copies(args, tmp)[0]
    b = more_work(args, tmp, args.replica_factor)
    found = {t: [] for t in THREADS}  # (ratio, low, high, outcome) per sweep
    for rep in range(args.replicas):
        out = os.path.join(tmp, "rep")
        run_sweep(out, args, ["a=" + a, "b=" + b], "--repeat", "5", "--seed", str(rep))
        _, data = gate(out, args.threshold)
        for r in data["figures"]:
            if r["figure"] == "slowest" and r["ratio"] is not None:
                found[r["threads"]].append((r["ratio"], r["ci_low"], r["ci_high"],
                                            r["outcome"]))
        shutil.rmtree(out)
    print("Replication: %d sweeps of contend against +%.0f %% work inside the lock, 5 rounds "
          "each, the slowest figure, --threshold %g" % (args.replicas,
                                                        (args.replica_factor - 1) * 100,
                                                        args.threshold))
    print("| workers | ratios | outcomes agree | covered by another's interval | "
          "between-sweep sd of log ratio | one sweep's se (median) |\n|---|---|---|---|---|---|")
    for t, rows in found.items():
        if len(rows) < 2:
            continue
        covered = sum(lo is not None and lo <= other[0] <= hi
                      for i, (_, lo, hi, _) in enumerate(rows)
                      for j, other in enumerate(rows) if i != j)
        pairs = len(rows) * (len(rows) - 1)
        logs = [math.log(r[0]) for r in rows]
        # The t interval's half-width over its quantile at 5 rounds is one sweep's se.
        ses = [(math.log(hi) - math.log(lo)) / 2 / 2.776 for _, lo, hi, _ in rows
               if lo is not None and hi is not None and lo > 0]
        outcomes = [r[3] for r in rows]
        agree = max(outcomes.count(o) for o in set(outcomes))
        print("| %d | %s | %d / %d | %d / %d (%.0f %%) | %.4f | %.4f |" % (
            t, " ".join("%.3f" % r[0] for r in rows), agree, len(rows), covered, pairs,
            100 * covered / pairs, statistics.stdev(logs),
            statistics.median(ses) if ses else math.nan))
    print()


# (workers, holds, waits) of each synthetic grid: its points are their product.
GRIDS = {4: (2, 2, 1), 16: (4, 2, 2), 64: (8, 4, 2), 512: (16, 8, 4)}


def truth_of(name):
    """The other build's factor over the base's in round r of n, per truth."""
    return {"identical": lambda r, n: 1.0, "2 % slower": lambda r, n: 1.02,
            "10 % slower": lambda r, n: 1.10,
            "drift halfway": lambda r, n: 1.0 if r < n // 2 else 1.08}[name]


def synthetic_rows(points, rounds, truth, noise, seed, builds=("base", "new")):
    """runs.csv rows of a paired sweep: every build once a round at every point, each
    figure the point's own level times the round's weather (shared) times lognormal
    noise of its own."""
    rng = random.Random(seed)
    workers, holds, waits = GRIDS[points]
    made = []
    for number in range(rounds):
        weather = math.exp(rng.gauss(0, 0.05))
        for t in range(1, workers + 1):
            for h in range(holds):
                for w in range(waits):
                    level = 2.0 + t + h + 0.5 * w
                    for build in builds:
                        factor = truth(number, rounds) if build != builds[0] else 1.0
                        made.append({
                            "build": build, "kind": "default", "tunables": "", "threads": t,
                            "hold": 100 * (h + 1), "wait": 100 * (w + 1), "iters": 1000,
                            "rep": number, "round": number, "status": "ok",
                            "fastest_ns": round(level * weather * factor
                                                * math.exp(rng.gauss(0, noise)), 4),
                            "slowest_ns": round(1.5 * level * weather * factor
                                                * math.exp(rng.gauss(0, noise)), 4),
                            "wall_s": 1.0, "sleeps_per_acquisition": None})
    return made


def synthetic_status(points, rounds, truth, noise, seed, threshold):
    sweep = results.Sweep("/synthetic", "synthetic", [], {},
                          synthetic_rows(points, rounds, truth, noise, seed))
    return the_gate.judge(paired.compare_builds(sweep, "base", threshold=threshold))[0]


def synthetic(args, tmp):
    print("The gate on synthetic paired sweeps: lognormal noise %g %% a run, a weather of "
          "5 %% a round both builds share, --threshold %g, %d seeds each"
          % (args.noise * 100, args.threshold, args.seeds))
    print("| points | truth | rounds | passed (0) | regression (1) | undecided (3) |\n"
          "|---|---|---|---|---|---|")
    for points in GRIDS:
        for name, rounds in (("identical", 20), ("identical", 40), ("2 % slower", 10),
                             ("2 % slower", 20), ("10 % slower", 10),
                             ("drift halfway", 20), ("drift halfway", 40)):
            counts = {0: 0, 1: 0, 3: 0}
            for seed in range(args.seeds):
                status = synthetic_status(points, rounds, truth_of(name), args.noise, seed,
                                          args.threshold)
                counts[status] = counts.get(status, 0) + 1
            print("| %d | %s | %d | %d | %d | %d |"
                  % (points, name, rounds, counts[0], counts[1], counts[3]), flush=True)
    print("\nRounds at which identical builds pass in at least 8 of %d sweeps:" % args.seeds)
    print("| points | rounds | passed |\n|---|---|---|")
    for points in GRIDS:
        for rounds in (5, 10, 15, 20, 30, 40, 60, 80):
            passed = sum(synthetic_status(points, rounds, truth_of("identical"), args.noise,
                                          seed, args.threshold) == 0
                         for seed in range(args.seeds))
            if passed >= 0.8 * args.seeds:
                print("| %d | %d | %d / %d |" % (points, rounds, passed, args.seeds),
                      flush=True)
                break
        else:
            print("| %d | more than 80 | - |" % points)
    print()


def cost(args, tmp):
    rows = synthetic_rows(512, 10, truth_of("identical"), args.noise, 1)
    sweep = results.Sweep("/synthetic", "synthetic", [], {}, rows)
    apart = [results.Sweep("/" + b, b, [], {}, [r for r in rows if r["build"] == b])
             for b in ("base", "new")]

    def timed(step):
        took = []
        for _ in range(5):
            start = time.perf_counter()
            step()
            took.append(time.perf_counter() - start)
        return statistics.median(took)

    def one_sweep():
        c = paired.compare_builds(sweep, "base", threshold=args.threshold)
        compare.render_text(c)
        the_gate.judge(c)
        return c

    def two_sweeps():
        c = compare.compare(apart, threshold=args.threshold)
        compare.render_text(c)
        the_gate.judge(c)
        return c

    print("compare of 512 points x 10 rounds (%d figures), median of 5:"
          % len(one_sweep().figures))
    print("| design | seconds |\n|---|---|")
    print("| paired (one sweep, --base) | %.2f |" % timed(one_sweep))
    print("| apart (two sweeps) | %.2f |" % timed(two_sweeps))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sweeps", type=int, default=30)
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--replicas", type=int, default=5)
    parser.add_argument("--iters", type=int, default=20000)
    parser.add_argument("--hold", type=int, default=100)
    parser.add_argument("--wait", type=int, default=100)
    parser.add_argument("--threshold", type=float, default=5)
    parser.add_argument("--max-repeat", type=int, default=20)
    parser.add_argument("--factors", default="1.03,1.1")
    parser.add_argument("--replica-factor", type=float, default=1.03)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--no-load", action="store_true",
                        help="A/A only as the machine is, without the busy loops")
    parser.add_argument("--seeds", type=int, default=10)
    parser.add_argument("--noise", type=float, default=0.03)
    parser.add_argument("--only", choices=("aa", "power", "replication", "synthetic", "cost"))
    args = parser.parse_args()
    args.factors = [float(f) for f in args.factors.split(",")]
    print("processor: %s; %d CPUs; load average %s\n" % (
        cpu_model(), os.cpu_count() or 0, " ".join("%.2f" % v for v in os.getloadavg())))
    with tempfile.TemporaryDirectory(prefix="verdict-bench-") as tmp:
        for name, step in (("aa", a_a), ("power", power), ("replication", replication),
                           ("synthetic", synthetic), ("cost", cost)):
            if args.only in (None, name):
                step(args, tmp)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()
