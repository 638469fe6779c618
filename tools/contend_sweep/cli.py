"""Command line of contend-sweep: run, plot, compare."""
import argparse
import os
import random
import shutil
import signal
import sys

from . import compare as compare_mod
from . import grid, machine, plot, results
from .sweep import EXIT_INTERRUPTED, Interrupted, execute

EXIT_OK, EXIT_FAILED_RUNS, EXIT_USAGE = 0, 1, 2
KIND_NAMES = ("default", "adaptive", "pi", "spin")


class UsageError(Exception):
    pass


def tool_dir():
    return os.path.dirname(os.path.realpath(sys.argv[0] or __file__))


def default_binary():
    """The contend built or installed beside this tool, else the one on PATH."""
    here = tool_dir()
    for candidate in (os.path.join(here, "contend"),
                      os.path.join(here, os.pardir, "build", "contend"),
                      os.path.join(here, os.pardir, "build-release", "contend")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    found = shutil.which("contend")
    if found:
        return found
    raise UsageError("no contend executable found beside %s, in ../build or on PATH: build it "
                     "(see README) or give --bin" % here)


def kind_of(path):
    name = os.path.basename(path)
    if name == "contend":
        return "default"
    return name[len("contend-"):] if name.startswith("contend-") else name


def check_executable(path):
    if not os.path.exists(path):
        raise UsageError("--bin %s: no such file" % path)
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise UsageError("--bin %s: not an executable file" % path)


def resolve_binaries(bins, kinds):
    """{kind: path} from --bin (repeatable) and --kinds (builds beside the first --bin)."""
    paths = list(bins) if bins else []
    if kinds:
        base = os.path.dirname(paths[0] if paths else default_binary())
        wanted = [k.strip() for k in kinds.split(",") if k.strip()]
        if not wanted:
            raise UsageError("--kinds: empty list")
        for k in wanted:
            if k not in KIND_NAMES:
                raise UsageError("--kinds: unknown kind %r (known: %s)" % (k, ",".join(KIND_NAMES)))
            path = os.path.join(base, "contend" if k == "default" else "contend-" + k)
            if path not in paths:
                paths.append(path)
    if not paths:
        paths = [default_binary()]
    binaries = {}
    for path in paths:
        check_executable(path)
        kind = kind_of(path)
        if kind in binaries:
            raise UsageError("two binaries named %s (%s, %s): compare builds of the same kind "
                             "as separate sweeps with 'contend-sweep compare'"
                             % (kind, binaries[kind], path))
        binaries[kind] = os.path.abspath(path)
    return binaries


def build_parser():
    parser = argparse.ArgumentParser(
        prog="contend-sweep",
        description="Sweeps, repetitions, machine-readable results, plots and comparisons "
                    "for the contend lock benchmarks.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    run = sub.add_parser(
        "run", help="run a grid of contend runs",
        description="Run contend over a grid of worker counts, hold and wait counts and lock "
                    "kinds, several times each, in a shuffled order. Every run is appended to "
                    "DIR/runs.csv as it finishes; summary.csv, results.json (Google Benchmark "
                    "format), meta.json and the plots are written at the end.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    ncpu = os.cpu_count() or 1
    run.add_argument("--threads", help="worker counts: list and ranges, e.g. 1-4,8,16 "
                     "[default: 1-%d, every CPU]" % ncpu)
    run.add_argument("--hold", help="hold counts, e.g. 0,100,1000 [default: 0,100,1000]")
    run.add_argument("--wait", help="wait counts [default: 100]")
    run.add_argument("--iters", type=int, help="iterations per run [default: calibrated so "
                     "that one run of each hold/wait pair at the most workers takes about "
                     "--target seconds]")
    run.add_argument("--target", type=float, default=1.0, help=argparse.SUPPRESS)
    run.add_argument("--repeat", type=int, help="runs per grid point [default: 5]")
    run.add_argument("--bin", action="append", metavar="PATH",
                     help="contend executable to run; give it several times to sweep several "
                     "builds [default: the contend beside this tool]")
    run.add_argument("--kinds", help="lock kinds to sweep, found beside --bin: any of "
                     "default,adaptive,pi,spin")
    run.add_argument("--seed", type=int, help="seed of the run order [default: random, "
                     "recorded in meta.json]")
    run.add_argument("--timeout", type=float, default=600.0,
                     help="seconds before one run counts as failed")
    run.add_argument("--out", metavar="DIR", help="output directory [default: "
                     "contend-sweep-<date>-<time>]")
    run.add_argument("--resume", metavar="DIR", help="complete the missing runs of the sweep "
                     "in DIR (the grid is read from DIR)")
    run.add_argument("--no-plot", action="store_true", help="do not draw the charts")

    p = sub.add_parser("plot", help="draw the charts of a sweep directory",
                       description="Draw, into DIR, ns per increment against workers "
                       "(figures.svg/.png) and the fairness ratio (fairness.svg/.png).")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--hold", type=int, help="only this hold count")
    p.add_argument("--wait", type=int, help="only this wait count")
    p.add_argument("--kinds", help="only these lock kinds, comma-separated")

    c = sub.add_parser("compare", help="compare sweep directories",
                       description="Compare the median figures of two or more sweep "
                       "directories at every grid point they share: ratios against the first, "
                       "with '!' where the min-max ranges do not overlap, and an overlaid "
                       "plot. Directories that each hold one lock kind are matched across "
                       "kinds.")
    c.add_argument("dirs", nargs="+", metavar="DIR")
    c.add_argument("--out", metavar="DIR", default=".",
                   help="where compare.svg/.png go [default: .]")
    c.add_argument("--no-plot", action="store_true", help="print the table only")
    return parser


def new_plan(args):
    def given(value, default):
        return default if value is None else value

    threads = grid.parse_int_list(given(args.threads, "1-%d" % (os.cpu_count() or 1)),
                                  "--threads", 1, grid.MAX_THREADS)
    hold = grid.parse_int_list(given(args.hold, "0,100,1000"), "--hold", 0, grid.MAX_COUNT)
    wait = grid.parse_int_list(given(args.wait, "100"), "--wait", 0, grid.MAX_COUNT)
    repeat = 5 if args.repeat is None else args.repeat
    if repeat < 1:
        raise grid.GridError("--repeat must be at least 1")
    if args.iters is not None and args.iters < 1:
        raise grid.GridError("--iters must be at least 1")
    if args.timeout <= 0:
        raise grid.GridError("--timeout must be positive")
    binaries = resolve_binaries(args.bin, args.kinds)
    return {"kinds": sorted(binaries), "binaries": binaries, "threads": threads, "hold": hold,
            "wait": wait, "repeat": repeat, "iters_given": args.iters,
            "seed": args.seed if args.seed is not None else random.SystemRandom().randrange(2**31),
            "timeout": args.timeout, "target_s": args.target}


def same_sweep(old, new, args):
    keys = ["kinds", "threads", "hold", "wait", "repeat"]
    if args.iters is not None:
        keys.append("iters_given")
    if args.seed is not None:
        keys.append("seed")
    return all(old.get(k) == new.get(k) for k in keys)


def cmd_run(args):
    grid_options = [o for o in ("threads", "hold", "wait", "iters", "repeat", "bin", "kinds",
                                "seed", "out") if getattr(args, o) is not None]
    if args.resume:
        if grid_options:
            raise UsageError("--resume reads the sweep from %s: do not give --%s"
                             % (args.resume, grid_options[0]))
        out = args.resume
        meta_path = os.path.join(out, "meta.json")
        if not os.path.exists(meta_path):
            raise UsageError("--resume %s: no sweep there (no meta.json)" % out)
        meta = results.read_json(meta_path)
        plan = meta["plan"]
        for kind, path in plan["binaries"].items():
            check_executable(path)
            if machine.sha256(path) != meta["machine"]["binaries"][kind]["sha256"]:
                raise UsageError("--resume: %s has changed since the sweep began; its results "
                                 "would not be comparable" % path)
    else:
        plan = new_plan(args)
        out = args.out or "contend-sweep-" + results.now_iso()[:19].replace(":", "").replace(
            "T", "-")
        meta_path = os.path.join(out, "meta.json")
        meta = None
        if os.path.exists(meta_path):
            meta = results.read_json(meta_path)
            if not same_sweep(meta["plan"], plan, args) or any(
                    machine.sha256(p) != meta["machine"]["binaries"].get(k, {}).get("sha256")
                    for k, p in plan["binaries"].items()):
                raise UsageError("%s holds a different sweep: choose another --out, or "
                                 "'run --resume %s' to complete that one" % (out, out))
            plan = meta["plan"]
            print("continuing the sweep in %s" % out, file=sys.stderr)
        elif os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
            raise UsageError("%s exists and is not a sweep directory" % out)
    return execute(out, plan, meta, plot_at_end=not args.no_plot)


def load_dir(path):
    summary_path = os.path.join(path, "summary.csv")
    runs_path = os.path.join(path, "runs.csv")
    if os.path.exists(runs_path):
        summary = results.summarize(results.read_runs(runs_path))
    elif os.path.exists(summary_path):
        summary = results.read_summary_csv(summary_path)
    else:
        raise UsageError("%s: not a sweep directory (no runs.csv)" % path)
    meta_path = os.path.join(path, "meta.json")
    meta = results.read_json(meta_path) if os.path.exists(meta_path) else {}
    return summary, meta


def cmd_plot(args):
    summary, meta = load_dir(args.dir)
    kinds = set(k.strip() for k in args.kinds.split(",")) if args.kinds else None
    summary = [s for s in summary
               if (args.hold is None or s["hold"] == args.hold)
               and (args.wait is None or s["wait"] == args.wait)
               and (kinds is None or s["kind"] in kinds)]
    if not summary:
        raise UsageError("%s: no grid point matches the selection" % args.dir)
    try:
        files = plot.draw_sweep(args.dir, summary, meta)
    except plot.PlotError as e:
        print("contend-sweep: %s" % e, file=sys.stderr)
        return EXIT_FAILED_RUNS
    for f in files:
        print(f)
    return EXIT_OK


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, raise_interrupted)
    try:
        if args.command == "run":
            return cmd_run(args)
        if args.command == "plot":
            return cmd_plot(args)
        return compare_mod.run(args, load_dir, UsageError)
    except (UsageError, grid.GridError) as e:
        print("contend-sweep %s: %s" % (args.command, e), file=sys.stderr)
        return EXIT_USAGE
    except (KeyboardInterrupt, Interrupted):
        # Before the first run (calibration) or while plotting: nothing is lost.
        print("contend-sweep %s: interrupted" % args.command, file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        return EXIT_FAILED_RUNS
    except OSError as e:
        print("contend-sweep %s: %s" % (args.command, e), file=sys.stderr)
        return EXIT_FAILED_RUNS


def raise_interrupted(signum, frame):
    raise Interrupted(signum)
