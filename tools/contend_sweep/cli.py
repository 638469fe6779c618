"""Command line of contend-sweep: parses, dispatches, and maps errors to exit statuses.

Every error reaches run_command, which gives it its one line ("contend-sweep CMD: ...")
and its status. stdout holds what the command is run for, so that a script can take it
whole: run's and compare's tables; plot's charts and report's page, which are the files
those commands exist to make, named one per line and alone. Every file made along the way
(run's charts and page, compare's charts and --json file) is named on stderr, as "wrote
PATH", with the progress, notes and warnings."""
import argparse
import difflib
import json
import os
import sys

from . import (compare, detail, errors, exits, fleet, fleet_store, gate, kinds, outputs, paired,
               placement, plan, plot, report, results, schema, stats, verdict_chart, words)
from .exits import UsageError
from .stops import (Stopped, check_stop, ignore_stop_signals, install_prompt_stop_handlers,
                    install_stop_handlers, stop_requested, stops_at_once, take_stop_signals)
from .sweep import execute


class Ranged:
    """An argparse type of a number within the range schema.SCALARS gives `scalar` (the
    range a plan read back is held to as well): a number outside it ends the command
    with UsageError(refusal), as any other usage that cannot be measured."""

    def __init__(self, convert, scalar, refusal):
        self.convert, self.scalar, self.refusal = convert, scalar, refusal
        self.__name__ = convert.__name__  # argparse's "invalid int value: 'x'"

    def __call__(self, text):
        return self.convert(text)

    def check(self, value, command):
        if not schema.SCALARS[self.scalar][0](value):
            e = UsageError(self.refusal)
            e.command = command
            raise e


# What each numeric option accepts, in one place: the check after parsing is argparse's.
RANGES = {
    "--iters": Ranged(int, "iters", f"--iters must be from 1 to {kinds.MAX_ITERS}"),
    "--repeat": Ranged(int, "repeat", f"--repeat must be from 1 to {schema.MAX_REPEAT}"),
    "--precision": Ranged(float, "percentage",
                          "--precision is a percentage above 0 and below 100"),
    "--until-decided": Ranged(float, "threshold", "--until-decided is a percentage of 0 or more"),
    "--timeout": Ranged(float, "timeout", "--timeout must be a number of seconds above 0 and "
                        f"at most {schema.MAX_TIMEOUT:g}"),
    "--alpha": Ranged(float, "fraction", "--alpha must lie between 0 and 1"),
    "--threshold": Ranged(float, "threshold", "--threshold must be a percentage of 0 or more"),
    "--busy-limit": Ranged(float, "limit", "--busy-limit must be a percentage of 0 or more"),
}


class Parser(argparse.ArgumentParser):
    """argparse with whole option names only (Python would take --thread for --threads),
    and an unknown option refused by the subcommand it was given to: its usage, and the
    option it most resembles."""

    def __init__(self, **kw):
        super().__init__(allow_abbrev=False, **kw)

    def parse_known_args(self, args=None, namespace=None):
        args = sys.argv[1:] if args is None else list(args)
        # Before argparse's own checks, which would name a missing DIR rather than the
        # misspelt option that came first.
        for arg in args:
            if arg == "--" or (self._subparsers is not None and not arg.startswith("-")):
                break  # what follows is positional, or the subcommand's own
            if arg.startswith("--") and arg.split("=", 1)[0] not in self._option_string_actions:
                self.error(self.unknown_words([arg]))
        namespace, extras = super().parse_known_args(args, namespace)
        if extras:
            self.error(self.unknown_words(extras))
        return namespace, extras

    def _get_value(self, action, arg_string):
        value = super()._get_value(action, arg_string)
        if isinstance(action.type, Ranged):
            action.type.check(value, self.prog.split()[-1])
        return value

    def unknown_words(self, extras):
        options = [a for a in extras if a.startswith("-") and a != "-"]
        if not options:
            return "unexpected %s: %s" % (
                "argument" if len(extras) == 1 else "arguments", " ".join(extras))
        name = options[0].split("=", 1)[0]
        # Compared without the dashes, which every long option shares.
        known = {o.lstrip("-"): o for o in self._option_string_actions if o.startswith("--")}
        close = difflib.get_close_matches(name.lstrip("-"), known, n=1, cutoff=0.6)
        return "unknown option %s%s" % (name, "; did you mean %s?" % known[close[0]]
                                        if close else "")


def build_parser():
    parser = Parser(
        prog="contend-sweep",
        description="Sweeps, repetitions, machine-readable results, plots and comparisons "
                    "for the contend lock benchmarks.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                parser_class=Parser)
    # In this order in --help; each subcommand's options are set beside the command.
    for add_parser in (run_parser, plot_parser, compare_parser, report_parser):
        add_parser(sub)
    return parser


def run_parser(sub):
    run = sub.add_parser(
        "run", help="run a grid of contend runs",
        description="Run contend over a grid of worker counts, hold and wait counts and lock "
                    "kinds, several times each, in a shuffled order. Every run is appended to "
                    "DIR/runs.csv as it finishes; summary.csv, results.json (Google Benchmark "
                    "format), bench.out (glibc benchtests format), meta.json and the plots "
                    "are written at the end.")
    run.add_argument("--threads", help="worker counts: list and ranges, e.g. 1-4,8,16 "
                     f"[default: {plan.default_threads()}, every CPU up to {kinds.MAX_THREADS}]")
    run.add_argument("--hold", help=f"hold counts, e.g. 0,100,1000 [default: {plan.DEFAULT_HOLD}]")
    run.add_argument("--wait", help=f"wait counts [default: {plan.DEFAULT_WAIT}]")
    run.add_argument("--iters", type=RANGES["--iters"],
                     help="iterations per run [default: calibrated so "
                     "that a run of each cell (worker count, hold, wait) takes about "
                     f"{plan.DEFAULT_TARGET:g} s, the same count for every build there]")
    # Seconds a calibrated run should last; for tests and experiments, not documented.
    run.add_argument("--target", type=float, default=plan.DEFAULT_TARGET, help=argparse.SUPPRESS)
    run.add_argument("--repeat", type=RANGES["--repeat"],
                     help=f"runs per grid point [default: {plan.DEFAULT_REPEAT}]")
    run.add_argument("--precision", type=RANGES["--precision"], metavar="PCT",
                     help="after the --repeat runs, add rounds of runs for the points whose "
                     f"{stats.LEVEL_PERCENT}%% intervals of the median are wider than "
                     "+-PCT%% of it, until "
                     "every point meets it or reaches --max-repeat [default: off]")
    run.add_argument("--until-decided", type=RANGES["--until-decided"], metavar="PCT",
                     help="with several builds or settings: after the --repeat rounds (a "
                     "pilot), add rounds to the points whose comparison against the base "
                     "cannot tell yet at threshold PCT, as many as the pilot's spread "
                     "suggests, up to --max-repeat; tested at alpha/2 at each of the two "
                     "looks, so the error rates hold; with --resume DIR, or --out DIR of a "
                     "sweep made without it, extends that sweep, its rounds the pilot "
                     "[default: off]")
    run.add_argument("--max-repeat", type=int, metavar="N",
                     help="the most runs a point gets with --precision or --until-decided "
                     f"[default: {plan.DEFAULT_MAX_REPEAT}]")
    run.add_argument("--bin", action="append", metavar="[NAME=]PATH",
                     help="contend executable to run, named NAME (letters, digits, '.', '_', "
                     "'-') or after its file; give it several times to sweep several "
                     "builds, in rounds [default: the contend beside this tool]")
    run.add_argument("--kinds", help="lock kinds to sweep, found beside --bin: any of "
                     + ",".join(kinds.KINDS))
    run.add_argument("--seed", type=int, help="seed of the run order [default: random, "
                     "recorded in meta.json]")
    run.add_argument("--timeout", type=RANGES["--timeout"],
                     help="seconds before one run counts as failed; with --resume, the new "
                     f"limit for the runs left [default: {plan.DEFAULT_TIMEOUT:g}]")
    run.add_argument("--out", metavar="DIR", help="output directory [default: "
                     "contend-sweep-<date>-<time>]")
    run.add_argument("--resume", metavar="DIR", help="complete the missing runs of the sweep "
                     "in DIR (the grid is read from DIR; --until-decided and --max-repeat "
                     "extend it)")
    run.add_argument("--like", metavar="OLD", help="a new sweep like the one in OLD: its grid, "
                     "rounds, tunables, futex counting, --detail with its --cpus and iterations "
                     "per cell, for the builds given now, so that compare OLD NEW compares "
                     "the same measurement")
    run.add_argument("--tunable", action="append", metavar="NAME=V1,V2",
                     help="a glibc tunable as one more dimension of the grid, e.g. "
                     "glibc.pthread.mutex_spin_count=0,100,1000; each run gets the matching "
                     "GLIBC_TUNABLES (repeatable)")
    run.add_argument("--futex", action="store_true",
                     help="count each run's futex calls and CPU migrations with perf stat; "
                     "off by default, since the counting slows contended runs by a few "
                     "percent (see contend-sweep(1))")
    run.add_argument("--detail", action="store_true",
                     help="run each build's contend-detail companion (found beside it) "
                     "instead: the same figures, and each acquisition's wait (p50 to p99.9, "
                     "max) and the throughput, in detail.jsonl and detail.csv; see "
                     "contend-detail(1)")
    run.add_argument("--cpus", metavar="compact|spread|LIST",
                     help="with --detail: where the workers go, in order: compact (a core's "
                     "threads, its cache, its node first), spread (one a node, then one a "
                     "cache, then one a core) or a CPU list such as 0,2,4-7; recorded in "
                     "meta.json [default: worker i on CPU i, as contend]")
    run.add_argument("--no-plot", action="store_true", help="do not draw the charts")
    run.add_argument("--base", metavar="NAME", help="with several builds or settings: the "
                     "one the closing comparison (and report.html's) sets the others "
                     "against, as for compare --base [default: the first --bin, else the "
                     "first setting]")
    fleet_options(run)


def fleet_options(run):
    group = run.add_argument_group(
        "fleet", "Run the sweep on other hosts over ssh, in parallel, each into DIR/HOST/ "
        "(see contend-sweep(1), run --host).")
    group.add_argument("--host", action="append", metavar="[USER@]HOST[:PORT]",
                       help="a host to sweep on, as ssh reaches it ([ADDR]:PORT for IPv6; "
                       "repeatable)")
    group.add_argument("--hosts", action="append", metavar="FILE",
                       help="hosts from FILE, one a line, '#' comments")
    group.add_argument("--ssh-config", metavar="FILE", help="ssh's configuration file "
                       "(ssh -F) [default: the user's own]")
    group.add_argument("--ssh-option", action="append", metavar="KEY=VALUE",
                       help="an ssh option (ssh -o), before the tool's own (repeatable)")
    group.add_argument("--keep-going", action="store_const", const=True,
                       help="leave out a host that cannot be reached or used at the start, "
                       "recorded as skipped, rather than refuse to start")


def run_options(**given):
    """The options of 'run' as its parser gives them with only `given` set: what a caller
    that plans without a command line (a test) hands the plan."""
    opts = build_parser().parse_args(["run"])
    for name, value in given.items():
        if not hasattr(opts, name):
            raise TypeError(f"run has no option {name}")
        setattr(opts, name, value)
    return opts


def cmd_run(args):
    opts = args  # the plan reads the options it plans by as the parser names them
    if args.like is not None and not args.resume:
        args.detail, args.cpus = plan.like_detail(args)
    if args.cpus is not None and not args.detail:
        raise UsageError("--cpus places the workers through contend-detail: add --detail")
    if args.detail and args.resume:
        raise UsageError(f"--resume reads the sweep from {args.resume}: do not give --detail")
    if fleet.wanted(args):
        return fleet.run(args, opts, plot_at_end=not args.no_plot)
    if args.ssh_config or args.ssh_option or args.keep_going:
        raise UsageError("--ssh-config, --ssh-option and --keep-going go with --host or "
                         "--hosts")
    notes = []
    if args.detail and not args.resume:
        # Refused before the directory is made: a companion missing, a placement not met.
        detail.attach(plan.new_plan(opts), args.cpus, args.detail)
    try:
        with stops_at_once({results.write_atomic.__code__}):
            out, the_plan, meta, lock = plan.prepare(opts, notes)
        with lock.released_on_error():
            if meta is None:
                detail.attach(the_plan, args.cpus, args.detail)
            elif not args.resume and args.detail != bool(the_plan.get("detail")):
                raise UsageError(f"{out} holds a sweep %s --detail: choose another --out"
                                 % ("without" if args.detail else "with"))
            elif args.detail and the_plan["detail"]["cpus"] != (
                    args.cpus or placement.default_for(max(the_plan["threads"]))):
                raise UsageError(f"{out} holds a sweep with --cpus "
                                 f"{the_plan['detail']['cpus']}: choose another --out")
            if meta is not None and the_plan.get("detail"):
                detail.check_placed(out, the_plan)
    finally:
        for note in notes:
            print(note, file=sys.stderr)
    return execute(out, the_plan, meta, lock, plot_at_end=not args.no_plot,
                   base=args.base.strip() if args.base else None)


def selection_suffix(args):
    """'-pi+spin-hold100' for --kinds pi,spin --hold 100: a filtered chart's own name."""
    parts = []
    if args.kinds:
        parts.append("+".join(k.strip() for k in args.kinds.split(",") if k.strip()))
    if args.hold is not None:
        parts.append(f"hold{args.hold}")
    if args.wait is not None:
        parts.append(f"wait{args.wait}")
    return "".join("-" + p for p in parts)


def selected(summary, args):
    """The summary rows that plot's --kinds, --hold and --wait select."""
    wanted = {k.strip() for k in args.kinds.split(",")} if args.kinds else None
    return [s for s in summary
            if (args.hold is None or s["hold"] == args.hold)
            and (args.wait is None or s["wait"] == args.wait)
            and (wanted is None or s["kind"] in wanted or s["build"] in wanted)]


def plot_parser(sub):
    p = sub.add_parser("plot", help="draw the charts of a sweep directory",
                       description="Draw ns per increment against workers (figures.svg/.png) "
                       "and the fairness ratio (fairness.svg/.png) into DIR. A selection draws "
                       "charts of its own, named after it (figures-hold100.svg, ...), and "
                       "leaves the sweep's main charts as they are.")
    p.add_argument("dir", metavar="DIR", help="a directory of 'run' (or of a fleet)")
    p.add_argument("--hold", type=int, help="only this hold count")
    p.add_argument("--wait", type=int, help="only this wait count")
    p.add_argument("--kinds", metavar="NAMES", help="only these builds, comma-separated: "
                   "their names in the sweep (--bin NAME=, or a lock kind's name for "
                   "--kinds of run)")
    p.add_argument("--out", metavar="OUTDIR", help="where the charts go [default: DIR]")


def cmd_plot(args):
    if fleet_store.is_fleet(args.dir):
        return plot_fleet(args)
    if args.out and os.path.realpath(args.out) != os.path.realpath(args.dir):
        # Charts of other runs in a fleet host's directory would pass for that host's.
        plan.refuse_fleet_host(None, args.out, "--out")
    sweep = results.load_sweep(args.dir)
    summary = selected(sweep.summary, args)
    if not summary:
        raise UsageError(f"{args.dir}: no grid point matches the selection")
    files = plot.draw_sweep(args.out or args.dir, summary, sweep.meta,
                            suffix=selection_suffix(args))
    for f in files:
        print(f)
    return exits.OK


def plot_fleet(args):
    """A fleet's charts: each host's own, in its directory (or OUT/<host>), and the hosts'
    figures overlaid in the fleet's directory (or OUT)."""
    records, measured = report.fleet_sweeps(args.dir)
    out = args.out or args.dir
    suffix = selection_suffix(args)
    chosen = [(r, selected(sw.summary, args), sw) for r, sw in measured]
    chosen = [(r, rows, sw) for r, rows, sw in chosen
              if any(s["fastest_median"] is not None for s in rows)]
    if not chosen:
        raise UsageError(f"{args.dir}: no host has a measured grid point that matches the "
                         "selection")
    files = []
    for record, rows, sw in chosen:
        files += plot.draw_sweep(os.path.join(out, record["dir"]), rows, sw.meta,
                                 suffix=suffix)
    files += plot.hosts_chart([rows for _, rows, _ in chosen],
                              [r["host"] for r, _, _ in chosen], out, suffix=suffix)
    for f in files:
        print(f)
    return exits.OK


def check_test_options(args):
    """The rule between the gate's options (their ranges are their types')."""
    busy = getattr(args, "busy_limit", gate.DEFAULT_BUSY_LIMIT)
    if args.threshold is None and (busy != gate.DEFAULT_BUSY_LIMIT
                                   or getattr(args, "allow_undecided", False)):
        raise UsageError("--busy-limit and --allow-undecided go with --threshold")


def comparison_of(args):
    """(sweeps, comparison): one directory run against run (--base), or several apart."""
    if args.base is not None and len(args.dirs) > 1:
        raise UsageError("--base compares the builds and settings of one sweep directory; "
                         f"{len(args.dirs)} were given")
    sweeps = [results.load_sweep(d) for d in args.dirs]
    if len(sweeps) == 1:
        return sweeps, paired.compare_builds(sweeps[0], args.base, args.alpha, args.threshold)
    return sweeps, compare.compare(sweeps, args.alpha, args.threshold)


BASE_HELP = ("with one DIR of several builds or tunable settings: the one the others are "
             "compared against, run against run of each round; a build's name, a setting "
             "as its GLIBC_TUNABLES text (glibc.pthread.mutex_spin_count=0), or both as "
             "BUILD/SETTING")


def compare_parser(sub):
    c = sub.add_parser("compare", help="compare sweep directories",
                       description="Compare two or more sweep directories at every grid "
                       "point they share, against the first: the medians, their ratio with "
                       f"a {stats.LEVEL_PERCENT}% bootstrap interval, and the two-sided "
                       "Mann-Whitney U p-value "
                       "over the runs, adjusted (Benjamini-Hochberg) for the number of "
                       "figures compared; and an overlaid plot. Directories that each hold "
                       "one lock kind are matched across kinds. One DIR holding several "
                       "builds or tunable settings, with --base, is compared run against "
                       "run of each round: the geometric mean of the per-round ratios, its "
                       f"{stats.LEVEL_PERCENT}% t interval and the paired t-test on their logs, "
                       "adjusted "
                       "likewise. Each figure is slower, faster, the same within "
                       "--threshold (two one-sided tests), or cannot tell yet. With "
                       "--threshold, a regression gate for CI: exit 1 on a slower figure or "
                       "a build that failed runs the base passed, 3 on a point it could not "
                       "decide, 0 when every point is shown not slower beyond it.")
    c.add_argument("dirs", nargs="+", metavar="DIR",
                   help="directories of 'run'; the first is the base")
    c.add_argument("--base", metavar="NAME", help=BASE_HELP)
    c.add_argument("--alpha", type=RANGES["--alpha"], default=compare.DEFAULT_ALPHA,
                   help="significance level of the adjusted p-values "
                   f"[default: {compare.DEFAULT_ALPHA:g}]")
    c.add_argument("--threshold", type=RANGES["--threshold"], metavar="PCT",
                   help="the gate: each figure is slower or faster (shown, and beyond "
                   "PCT %%; exactly PCT %% is not beyond), the same within +-PCT %% (two "
                   "one-sided tests), or cannot tell yet; exit 1 on a slower figure or a "
                   "build that failed runs the base passed, 3 on a point not decided "
                   "[default: no threshold, no gate]")
    c.add_argument("--busy-limit", type=RANGES["--busy-limit"], metavar="PCT",
                   default=gate.DEFAULT_BUSY_LIMIT,
                   help="with --threshold: a point whose CPUs lost more than PCT %% of "
                   "their time to other processes and guests is not decided "
                   f"[default: {gate.DEFAULT_BUSY_LIMIT:g}]")
    c.add_argument("--allow-undecided", action="store_true",
                   help="with --threshold: let the points not decided pass (exit 0), "
                   "still with their lines")
    c.add_argument("--out", metavar="OUTDIR", help="where verdict.svg/.png and "
                   "compare.svg/.png go [default: compare-<base>-vs-<other> beside the "
                   "first DIR]")
    c.add_argument("--json", metavar="FILE", help="also write the comparison as JSON")
    c.add_argument("--no-plot", action="store_true", help="print the table only")


def cmd_compare(args):
    check_test_options(args)
    inputs = outputs.sweep_files(args.dirs)
    if args.json:
        outputs.refuse_input(args.json, inputs)
    sweeps, comparison = comparison_of(args)
    for warning in comparison.warnings:
        print(warning, file=sys.stderr)
    for failure in comparison.failures:
        print(failure.text(comparison.across_kinds), file=sys.stderr)
    sys.stdout.write(compare.render_text(comparison))
    # The gate: only a threshold makes compare a verdict, and it passes only what it saw.
    status, lines = exits.OK, []
    if args.threshold is not None:
        status, lines = gate.judge(comparison, args.busy_limit, args.allow_undecided)
        sys.stdout.write("".join(line + "\n" for line in lines))
    if args.json:
        data = comparison.as_json()
        if args.threshold is not None:
            data["gate"] = {"status": status, "busy_limit_percent": args.busy_limit,
                            "allow_undecided": args.allow_undecided, "lines": lines}
        outputs.write(args.json, json.dumps(data, indent=2) + "\n", inputs)
        print("wrote " + args.json, file=sys.stderr)
        check_stop()
    if args.no_plot:
        return status
    out = args.out or compare.default_chart_dir(args.dirs, comparison.names)
    try:
        files = verdict_chart.draw(comparison, out)
        if not files:
            print(f"note: no figure with a ratio to draw: no verdict chart in {out}",
                  file=sys.stderr)
        if comparison.design != "paired" and comparison.points:
            # One sweep's builds side by side are its own charts (plot DIR).
            files += plot.compare_chart(comparison, sweeps, out)
        elif comparison.design != "paired":
            plot.remove_charts(os.path.join(out, "compare"))
    except plot.GnuplotMissing as e:
        later = words.command("compare", "--out", out, *args.dirs)
        print(plot.missing_note("compare", e, later), file=sys.stderr)
        return status
    for f in files:
        print("wrote " + f, file=sys.stderr)
    return status


def report_parser(sub):
    r = sub.add_parser("report", help="write one self-contained HTML page of sweeps",
                       description="Write one HTML file that stands alone (no network, no "
                       "files beside it): the machine and binaries, the charts (interactive "
                       "where the browser runs their script), the summary table and the "
                       "failed runs of each sweep and, given several directories, the "
                       "comparison of 'compare' against the first.")
    r.add_argument("dirs", nargs="+", metavar="DIR",
                   help="directories of 'run' (a sweep, or a fleet's); given several, "
                   "the first is the base the others are compared against")
    r.add_argument("-o", "--out", metavar="FILE", help="the page to write [default: "
                   "DIR/report.html; for several, compare-<base>-vs-<other>.html beside the "
                   "first DIR]")
    r.add_argument("--alpha", type=RANGES["--alpha"], default=compare.DEFAULT_ALPHA,
                   help=f"as for compare [default: {compare.DEFAULT_ALPHA:g}]")
    r.add_argument("--threshold", type=RANGES["--threshold"], metavar="PCT", help="as for compare")
    r.add_argument("--base", metavar="NAME", help="as for compare: one DIR's builds or "
                   "settings compared against this one, on the page")


def cmd_report(args):
    check_test_options(args)
    if args.base is not None and fleet.is_fleet(args.dirs[0]):
        raise UsageError(f"--base compares the builds and settings of one sweep directory; "
                         f"{args.dirs[0]} is a fleet's: give one host's, "
                         f"{os.path.join(args.dirs[0], 'HOST')}")
    if args.base is not None and len(args.dirs) > 1:
        raise UsageError("--base compares the builds and settings of one sweep directory; "
                         f"{len(args.dirs)} were given")
    path, comparison = report.write(args.dirs, args.out, args.alpha, args.threshold,
                                    args.base)
    if comparison:
        for warning in comparison.warnings:
            print(warning, file=sys.stderr)
        for failure in comparison.failures:
            print(failure.text(comparison.across_kinds), file=sys.stderr)
    print(path)
    return exits.OK


COMMANDS = {"run": cmd_run, "plot": cmd_plot, "compare": cmd_compare, "report": cmd_report}


def dispatch(args):
    """The command, stopped at once by a signal unless it is run (which stops between
    runs) or is writing a file (which is finished first: a temporary would be left)."""
    try:
        if args.command != "run":
            install_prompt_stop_handlers({results.write_atomic.__code__})
            check_stop()
        return COMMANDS[args.command](args)
    finally:
        install_stop_handlers()  # from here on a signal is only recorded


def main(argv=None):
    # First: a signal at any later moment only stops the sweep between runs.
    take_stop_signals()
    try:
        try:
            args = build_parser().parse_args(argv)
        except UsageError as e:  # a number out of its option's range
            words.say(e.command, str(e))
            return exits.USAGE
        return run_command(args)
    finally:
        ignore_stop_signals()


def run_command(args):
    try:
        status = dispatch(args)
        # What stdout still buffers goes out here, where a reader gone ('| head') is one of
        # the endings below, rather than as the interpreter shuts down (a traceback-like
        # "Exception ignored", status 120).
        sys.stdout.flush()
        if stop_requested() and status < 128:
            # Arrived while a file was written, or after run's last look: the command
            # ended, but not as asked.
            raise Stopped(stop_requested())
        return status
    except errors.ENDINGS as e:
        # Stopped: run before its first run (calibration) recorded nothing; the other
        # commands write nothing half.
        status, text = errors.ending(e)
        if isinstance(e, BrokenPipeError):
            # Nothing reaches that pipe any more: what is left in the buffer goes nowhere
            # at exit, instead of failing a second time.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        if text is not None:
            words.say(args.command, text)
        return status
