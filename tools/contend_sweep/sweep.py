"""Carrying out a complete plan: the interleaved runs, progress, the files and the reports."""
import math
import os
import re
import signal
import statistics
import sys
import tempfile
import time

from . import (benchout, calibration, compare, counters, decide, detail, detail_records, exits,
               exports, gate, grid, interference, kinds, machine, paired, plot, report, results,
               schema, words)
from . import plan as planning
from .point import point_of
from .runner import run_contend
from .stops import Stopped
from .summary import interval, interval_words, precision_missed, summarize


def calibration_line(text):
    """The line that shows which calibration is running, on a terminal only."""
    if sys.stderr.isatty():
        sys.stderr.write("\r\033[K" + text)
        sys.stderr.flush()


def clock_text(seconds):
    seconds = int(seconds)
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60) \
        if seconds >= 3600 else "%d:%02d" % (seconds // 60, seconds % 60)


class Progress:
    """On a terminal: one redrawn line, and a line per finished grid point. Elsewhere
    (CI, a pipe): a short line at most every PERIOD seconds, so a log shows the sweep is
    alive without drowning in lines."""
    PERIOD = 10.0

    def __init__(self, total, done, tty=None, clock=time.monotonic, out=None):
        self.total, self.done = total, done
        self.out = out or sys.stderr
        self.tty = self.out.isatty() if tty is None else tty
        self.clock = clock
        self.started = self.last_line = clock()
        self.done_here = 0
        self.failure_kinds = set()

    def eta(self):
        if not self.done_here:
            return "unknown"
        # Rounded up: runs still to go never read as no time at all.
        return clock_text(math.ceil((self.clock() - self.started) / self.done_here
                                    * max(self.total - self.done, 0)))

    def show(self, run):
        if not self.tty:
            return
        width = 24
        filled = width * self.done // max(self.total, 1)
        self.out.write("\r\033[K[%s%s] %d/%d %s threads=%d hold=%d wait=%d ETA %s"
                       % ("#" * filled, "." * (width - filled), self.done, self.total,
                          run["build"], run["threads"], run["hold"], run["wait"], self.eta()))
        self.out.flush()

    def note(self, text):
        """A line of its own, below the bar where there is one."""
        self.out.write(("\r\033[K" if self.tty else "") + text + "\n")
        self.out.flush()

    def finished_run(self):
        self.done += 1
        self.done_here += 1
        now = self.clock()
        if not self.tty and now - self.last_line >= self.PERIOD:
            self.last_line = now
            self.out.write("progress: %d/%d runs, %s elapsed, ETA %s\n"
                           % (self.done, self.total, clock_text(now - self.started),
                              self.eta()))
            self.out.flush()

    def failed_run(self, row):
        """The first failure of each kind, as it happens: a sweep of many runs that all
        fail the same way says so once, not once a run."""
        kind = failure_kind(row)
        if kind in self.failure_kinds:
            return
        self.failure_kinds.add(kind)
        self.out.write("%sfailed: %s: %s (runs.csv holds every failed run's stderr)\n"
                       % ("\r\033[K" if self.tty else "", point_of(row).label(),
                          failure_reason(row)))
        self.out.flush()

    def finished_point(self, point, rows):
        if not self.tty:
            return
        ok = [r for r in rows if r["status"] == "ok"]
        if ok:
            text = "fastest %.2f slowest %.2f ns/incr (median of %d)" % (
                statistics.median(r["fastest_ns"] for r in ok),
                statistics.median(r["slowest_ns"] for r in ok), len(ok))
        else:
            text = "no run succeeded"
        failed = len(rows) - len(ok)
        self.out.write("\r\033[K%s: %s%s\n" % (
            point.label(), text, ", %d failed" % failed if failed else ""))
        self.out.flush()

    def close(self):
        if self.tty:
            self.out.write("\r\033[K")
            self.out.flush()


def failure_kind(row):
    """What failures alike share: the error without the output it quotes."""
    return re.sub(r" ['\"].*", "", row.get("error") or "unknown error")


def failure_reason(row):
    """The first line of why a run failed: its error, a signal by name, and the first
    line it wrote to stderr."""
    error = row.get("error") or "unknown error"
    status = re.fullmatch(r"exit status (-\d+)", error)
    if status:
        try:
            error = "killed by %s" % signal.Signals(-int(status.group(1))).name
        except ValueError:
            pass
    first = next((line.strip() for line in (row.get("stderr") or "").splitlines()
                  if line.strip()), "")
    return error + (": " + first[:200] if first else "")


def failure_lines(runs):
    """One line per kind of failure among `runs`: how many, and the first one's reason."""
    first, counted = {}, {}
    for r in runs:
        if r["status"] != "ok":
            kind = failure_kind(r)
            first.setdefault(kind, r)
            counted[kind] = counted.get(kind, 0) + 1
    return ["%s failed: %s (first at %s)"
            % (words.count(counted[k], "run"), failure_reason(r), point_of(r).label())
            for k, r in first.items()]


def runs_ok_cell(s, name):
    return "%d/%d" % (s["runs_ok"], s["runs_ok"] + s["runs_failed"])


def figure_cell(s, name):
    if s[name] is None:
        return "-"
    figure = name[:-len("_median")]
    return "%.2f [%.2f, %.2f]" % (s[name], *interval(s, figure))


def futex_cell(s, name):
    if s.get("futex_waits_per_acquisition") is None:
        return "none" if s.get("futex_ops", "").startswith("none") else "-"
    return "%.3f/%.3f" % (s["futex_waits_per_acquisition"], s["futex_wakes_per_acquisition"])


# The summary.csv columns of run's closing table, after the point, in the file's order:
# {name: (heading, field, shown)}, the field a printf format with the gap before it; shown
# "%.2f" and the like, "-" for none, or how a column shows with those it stands for:
# "runs ok/all", "median [low, high]", "waits/wakes" (or "none" for a kind that never
# sleeps).
TABLE_COLUMNS = {
    "runs_ok": ("runs", " %7s ", "runs ok/all"),
    **{f"{figure}_median": (figure, " %-26s", "median [low, high]")
       for figure in schema.FIGURES},
    "fairness_ratio": ("fairness", " %8s ", "%.2f"),
    "futex_waits_per_acquisition": ("futex", " %s", "waits/wakes")}
# How the closing table shows a column that stands for several.
TABLE_CELLS = {"runs ok/all": runs_ok_cell, "median [low, high]": figure_cell,
               "waits/wakes": futex_cell}


def table_cell(s, name, shown):
    if shown in TABLE_CELLS:
        return TABLE_CELLS[shown](s, name)
    return shown % s[name] if s.get(name) else "-"


def summary_table(summary):
    """Every grid point in the grid's order, with the columns of TABLE_COLUMNS: medians
    with their intervals, fairness, futex calls; marked where other guests or processes
    took too much of the CPUs."""
    columns = [(name, TABLE_COLUMNS[name]) for name in schema.SUMMARY_COLUMNS
               if name in TABLE_COLUMNS]
    width = max([28] + [len(point_of(s).label()) for s in summary])
    lines = ["ns per increment: median [%s]; futex calls per acquisition: waits/wakes "
             "(%s); ! steal and other processes together above %g %% of the CPUs' time"
             % (interval_words(summary), kinds.other_futex_words(),
                interference.WARNING * 100),
             "%-*s" % (width, "point") + "".join(field % heading
                                                 for _, (heading, field, _) in columns)]
    for s in summary:
        lines.append("%-*s" % (width, point_of(s).label())
                     + "".join(field % table_cell(s, name, shown)
                               for name, (_, field, shown) in columns)
                     + (" !" if interference.flagged(s) else ""))
    return "\n".join(line.rstrip() for line in lines) + "\n"


# Where the runs happen: this machine. A fleet's host replaces each step by one that
# does the same there (hostfacts.py, hostrun.py), and names the directory that --resume continues.
LOCAL = {"describe": machine.describe, "run": run_contend, "probe": counters.probe}


def execute(out, plan, meta, lock, plot_at_end, where=None, base=None):
    """Completes a new plan, runs what it still lacks in `out` (locked by `lock`, released
    at the end) and writes the reports. base: what a sweep of several builds or settings
    is compared against at the end (default_base otherwise). Returns the exit status."""
    where = where or LOCAL
    if plan.get("detail"):
        # run --detail: the companions make every run, calibration's too.
        where = dict(where, run=detail.runner_for(plan, where.get("launch_detail")))
    with lock:
        if base is not None:
            planning.check_base(plan, base)
        # Read before anything is written: a corrupt record stops the sweep with the
        # directory as it was.
        recorded = results.read_runs(os.path.join(out, schema.RUNS_FILE))
        facts = look_at_machine(plan, where)
        if meta is None:
            # Calibrated where the runs will be made: on a fleet's host, there.
            calibration.complete(plan, where["run"], calibration_line)
        return carry_out(out, plan, meta, recorded, facts, plot_at_end, where, base)


def look_at_machine(plan, where):
    """The facts of the machine that makes the runs, after a warning for each of them
    that can spoil the figures."""
    # Under --detail the workers are where the placement put them, not on CPU i.
    pinned = plan["detail"]["placement"]["cpus"] if plan.get("detail") else None
    facts = where["describe"](plan["binaries"], max(plan["threads"]), pinned)
    # contend-detail's workers go where --cpus placed them, every one bound to a CPU it
    # may use (it refuses any other); contend's go to CPU i, which may be out of reach.
    unbound = None if plan.get("detail") else machine.unbound_warning(facts, plan["threads"])
    for w in machine.warnings(facts) + [unbound]:
        if w:
            print("warning: " + w, file=sys.stderr)
    if os.environ.get("GLIBC_TUNABLES"):
        print("warning: GLIBC_TUNABLES=%s is set here and applies to every run without "
              "--tunable" % os.environ["GLIBC_TUNABLES"], file=sys.stderr)
    return facts


def carry_out(out, plan, meta, recorded, facts, plot_at_end, where, base=None):
    """The steps of a sweep whose plan is complete, from its record to the last line."""
    meta = prepare_record(out, plan, meta, facts)
    planned, scheduled, stopped = run_missing(
        out, plan, recorded, where,
        keep=lambda: results.write_json(os.path.join(out, schema.META_FILE), meta))
    runs, summary = write_derived(out, plan, meta, facts)
    if stopped is not None:
        record_interruption(out, meta, stopped, len(runs), scheduled)
        return tell_stopped(out, stopped, len(runs), scheduled, where)
    if not record_complete(out, planned, runs):
        return exits.FAILED
    meta["finished"] = results.now_iso()
    results.write_json(os.path.join(out, schema.META_FILE), meta)
    if plan.get("decide"):
        base = plan["decide"]["base"]
    base = base if base is not None else default_base(plan)
    threshold = (plan.get("decide") or {}).get("threshold")
    # Read once: the page and the terminal are told of the same sweep and comparison.
    # Its own lock is this process's, so it is not being written by another.
    sweep = results.Sweep(out, results.sweep_name(out), summary, meta, runs)
    comparison = compared(sweep, base, threshold) if base is not None else None
    status = draw_and_report(sweep, comparison) if plot_at_end else exits.OK
    status = tell_user(out, plan, runs, summary, status)
    if base is not None:
        tell_verdict(out, comparison, base, threshold)
    return status


def compared(sweep, base, threshold):
    """The paired comparison of a sweep of several builds or settings against the base,
    or the UsageError that says why there is none."""
    try:
        return paired.compare_builds(sweep, base, threshold=threshold)
    except exits.UsageError as e:
        return e


def default_base(plan):
    """What a sweep of several builds or settings is compared against: the first build
    given (--bin), else the first setting; None for a sweep of one of each."""
    builds = planning.build_names(plan)
    settings = grid.settings(plan.get("tunables"))
    if len(builds) > 1:
        return builds[0]
    return settings[0] if len(settings) > 1 else None


def tell_verdict(out, comparison, base, threshold=None):
    """The paired table of a sweep of several builds or settings, each against the base,
    after the closing table: what the user ran the sweep to know. With a threshold (run
    until decided), the gate's lines too; run's status stays that of its runs."""
    if isinstance(comparison, exits.UsageError):
        print("no comparison: %s" % comparison, file=sys.stderr)
        return
    sys.stdout.write("\n" + compare.render_text(comparison))
    if threshold is not None:
        sys.stdout.write("".join(line + "\n" for line in gate.judge(comparison)[1]))
    print("gate it in CI with: %s"
          % words.command("compare", out, "--base", base, "--threshold",
                          "PCT" if threshold is None else "%g" % threshold))


def prepare_record(out, plan, meta, facts):
    """meta.json as this command begins: a new sweep's, or the one it continues, with the
    command line and the machine of this run added. Returns the record."""
    if meta is None:
        meta = {"created": results.now_iso(), "plan": plan, "machine": facts,
                "command_lines": []}
    meta["command_lines"].append(sys.argv[:])
    meta["last_machine"] = facts
    # Continued: no longer stopped where it was (a new stop records itself again).
    meta.pop("interrupted", None)
    results.write_json(os.path.join(out, schema.META_FILE), meta)
    return meta


def run_missing(out, plan, recorded, where, keep=lambda: None):
    """Runs the plan's runs that `recorded` lacks, then the rounds --precision or
    --until-decided asks for, each appended to runs.csv as it ends. `keep` writes the
    plan back (the rounds fixed from a pilot). Returns the grid's runs, how many runs
    are scheduled (recorded, made or announced), and the Stopped that cut the sweep
    short (or None)."""
    runs_path = os.path.join(out, schema.RUNS_FILE)
    done_ids = {r["run_id"] for r in recorded if belongs(plan, r)}
    planned = grid.plan_runs(plan)
    todo = [r for r in planned if r["id"] not in done_ids]
    # The runs planned so far: the grid's, and those that rounds for precision added,
    # recorded or to come.
    scheduled = done_ids | {r["id"] for r in planned}
    progress = Progress(len(scheduled), len(scheduled) - len(todo))
    if done_ids:
        print("%d of %s already recorded in %s" % (
            len(scheduled) - len(todo), words.count(len(scheduled), "run"), runs_path),
            file=sys.stderr)
    if todo:
        print("%s to go over %s; %s" % (
            words.count(len(todo), "run"),
            words.count(len({r["point"] for r in planned}), "grid point"),
            expected_duration(plan, todo)),
            file=sys.stderr)
    # Asked before the first run, whether of the grid or of a round for precision.
    perf = []
    log = results.RunLog(runs_path)
    detail_log = detail_records.DetailLog(out) if plan.get("detail") else None

    def run_one(run):
        if not perf:
            perf.append(probe_counters(plan, where))
        row = make_run(plan, run, perf[0], where["run"])
        # The record first: a run in runs.csv is never without it.
        if detail_log is not None and "detail" in row:
            detail_log.append(row)
        log.append(row)
        return row

    stopped = None
    try:
        run_rounds(plan, todo, scheduled, recorded, progress, run_one, keep)
    except Stopped as e:
        stopped = e
    finally:
        progress.close()
        log.close()
        if detail_log is not None:
            detail_log.close()
    # The runs a pilot fixed count from when they are announced, before each round of
    # them is scheduled.
    return planned, max(len(scheduled), progress.total), stopped


def probe_counters(plan, where):
    """Whether futex calls can be counted, asked once before the first run: where they
    cannot, the sweep goes on without them, and says why."""
    if not plan.get("futex"):
        return None
    perf, why = where["probe"]()
    if perf is None:
        print("futex calls not counted: %s; %s" % (why, counters.ENABLE_HINT),
              file=sys.stderr)
    return perf


def run_rounds(plan, todo, scheduled, recorded, progress, run_one, keep=lambda: None):
    """Runs `todo` with `run_one` (which records each run and returns its row), then as
    many rounds for precision or until decided as the plan's points need, adding their
    ids to `scheduled`. Stopped by a stop signal, what was recorded stays."""
    rows = list(recorded)
    by_point = {}
    for r in recorded:
        by_point.setdefault(point_of(r), []).append(r)
    number = grid.first_precision_round(plan)
    said = False
    while True:
        for run in todo:
            progress.show(run)
            row = run_one(run)
            rows.append(row)
            progress.finished_run()
            if row["status"] != "ok":
                progress.failed_run(row)
            by_point.setdefault(run["point"], []).append(row)
            if len(by_point[run["point"]]) == plan["repeat"]:
                progress.finished_point(run["point"], by_point[run["point"]])
        if plan.get("decide") and not said:
            # The pilot is done: the rounds it asks for are fixed now, kept, and
            # announced with every run they add, before the first of them.
            said = True
            decide.fix_targets(plan, rows)
            keep()
            added = decide.runs_to_add(plan, rows, number)
            if added:
                cells = len(decide.targets(plan, rows))
                progress.note("%s to go until decided, at %s whose comparison against %s "
                              "cannot tell yet at +-%g %%; the first %d rounds set how many, "
                              "up to %d runs a point"
                              % (words.count(added, "run"), words.count(cells, "cell"),
                                 plan["decide"]["base"], plan["decide"]["threshold"],
                                 decide.pilot_rounds(plan), grid.max_runs_per_point(plan)))
            progress.total = progress.done + added
        # Precision on demand: more rounds only for the points still too imprecise.
        # A round cut short by a stop is the same round when resumed: what it
        # recorded is not run again.
        more = (decide.next_round(plan, rows, number) if plan.get("decide")
                else grid.precision_round(plan, rows, number))
        number += 1
        if not more:
            return
        todo = [r for r in more if r["id"] not in scheduled]
        if todo and not said:
            said = True
            points = len({r["point"] for r in todo})
            progress.note("%s to go for precision, at %s whose intervals are wider than "
                          "+-%g %%; more rounds follow while any is, up to %d runs a point"
                          % (words.count(len(todo), "run"),
                             words.count(points, "grid point"), plan["precision"],
                             grid.max_runs_per_point(plan)))
        scheduled.update(r["id"] for r in todo)
        if not plan.get("decide"):
            progress.total = len(scheduled)


def write_derived(out, plan, meta, facts):
    """summary.csv, results.json and bench.out from the plan's runs in runs.csv, also
    after a stop: they always say what the record holds. Returns (runs, summary)."""
    runs = [r for r in results.read_runs(os.path.join(out, schema.RUNS_FILE)) if belongs(plan, r)]
    summary = summarize(runs, plan.get("precision"), meta["machine"].get("num_cpus"))
    results.write_summary_csv(os.path.join(out, schema.SUMMARY_FILE), summary)
    if plan.get("detail"):
        # The waits and the throughput: detail.csv, and counters of results.json's runs.
        runs = detail_records.merge(out, runs)
        detail_records.write_summary(out, runs, plan["detail"]["cpus"], results.write_atomic)
    context = exports.google_context(meta, facts)
    results.write_json(os.path.join(out, schema.RESULTS_FILE),
                       exports.google_benchmark_report(context, runs, summary, plan["repeat"]))
    benchout.write(os.path.join(out, schema.BENCHOUT_FILE), runs)
    return runs, summary


def record_interruption(out, meta, stopped, recorded, scheduled):
    """meta.json says the sweep was stopped, by what and how far it had come: its page
    and compare then say interrupted, not failed or merely unfinished."""
    meta["interrupted"] = {"at": results.now_iso(), "signal": str(stopped),
                           "runs_recorded": recorded, "runs_planned": scheduled}
    results.write_json(os.path.join(out, schema.META_FILE), meta)


def tell_stopped(out, stopped, recorded, scheduled, where):
    """What a stop left and how to go on; the exit status the signal calls for."""
    print("interrupted (%s): %d of %s recorded in %s; complete them with: %s"
          % (stopped, recorded, words.count(scheduled, "run"), out,
             words.command("run", "--resume", where.get("resume", out))),
          file=sys.stderr)
    return exits.for_signal(stopped.signum)


def record_complete(out, planned, runs):
    """Whether runs.csv holds every planned run once; if not, says so."""
    planned_ids = {p["id"] for p in planned}
    recorded_ids = [r["run_id"] for r in runs]
    if not planned_ids <= set(recorded_ids) or len(set(recorded_ids)) != len(recorded_ids):
        # The record was changed under the sweep (deleted, truncated, rewritten): what it
        # says was measured is not what was measured.
        words.say("run", "%s accounts for %d of %d planned runs (%d recorded twice): "
                  "it was changed while the sweep ran; '%s' runs the missing ones"
                  % (os.path.join(out, schema.RUNS_FILE), len(set(recorded_ids)), len(planned),
                     len(recorded_ids) - len(set(recorded_ids)),
                     words.command("run", "--resume", out)))
        return False
    return True


def draw_and_report(sweep, comparison):
    """The charts and the page of a finished sweep, each chart drawn once for both.
    Returns FAILED where one could not be written (the results are), OK otherwise: a
    missing gnuplot is only noted."""
    status = exits.OK
    out = sweep.path
    note = ""
    with tempfile.TemporaryDirectory(prefix="contend-report-") as page_dir:
        try:
            for f in plot.draw_sweep(out, sweep.summary, sweep.meta, page_dir=page_dir):
                print("wrote " + f, file=sys.stderr)
        except plot.GnuplotMissing as e:
            print(plot.missing_note("run", e, words.command("plot", out)), file=sys.stderr)
            note = "charts not drawn: %s" % e
        except plot.PlotError as e:
            words.say("run", "%s; the results are written" % e)
            status = exits.FAILED
        # The charts drawn whole: a page shows those of a sweep whose other charts failed.
        charts = {name: report.read(os.path.join(page_dir, name + ".svg"))
                  for name in plot.SWEEP_CHARTS
                  if os.path.exists(os.path.join(page_dir, name + ".svg"))}
    # The page is written without gnuplot too: it then says why it has no charts.
    try:
        if isinstance(comparison, exits.UsageError):
            raise comparison
        path = report.write_own(sweep, comparison, charts, note)
        print("wrote " + path, file=sys.stderr)
    except (plot.PlotError, OSError, exits.UsageError) as e:
        words.say("run", "report not written: %s; the results are written"
                  % (results.os_error_text(e) if isinstance(e, OSError) else e))
        status = exits.FAILED
    return status


def tell_user(out, plan, runs, summary, status):
    """The closing table on stdout, the warnings and what precision met, and the last
    line. Returns the exit status: FAILED where a run failed."""
    failed = [r for r in runs if r["status"] != "ok"]
    sys.stdout.write(summary_table(summary))
    for w in interference.lost_warnings(summary):
        print("warning: " + w, file=sys.stderr)
    for line in failure_lines(runs):
        print(line, file=sys.stderr)
    if plan.get("precision"):
        missed = [s for s in summary if precision_missed(s)]
        print("precision +-%g %% met at %d of %s%s" % (
            plan["precision"], len(summary) - len(missed),
            words.count(len(summary), "grid point"),
            "; not at: " + ", ".join("%s (%d runs)" % (point_of(s).label(),
                                                       s["runs_ok"] + s["runs_failed"])
                                     for s in missed) if missed else ""))
    print("%s: %s, %d failed; summary in %s"
          % (out, words.count(len(runs), "run"), len(failed),
             os.path.join(out, schema.SUMMARY_FILE)))
    return exits.FAILED if failed else status


def make_run(plan, run, perf, run_one):
    """Runs one planned run (with `run_one`: run_contend here, or on a host) and returns
    its row of runs.csv, as runs.csv gives it back."""
    rec = run_one(plan["binaries"][run["build"]], run["threads"], run["iters"], run["hold"],
                  run["wait"], plan["timeout"], run["kind"], perf, run["tunables"])
    return results.as_read({
        "run_id": run["id"], "kind": run["kind"], "threads": run["threads"],
        "hold": run["hold"], "wait": run["wait"], "tunables": run["tunables"],
        "iters": run["iters"], "rep": run["rep"], "finished_at": results.now_iso(), **rec,
        "build": run["build"], "round": run["round"]})


def belongs(plan, row):
    """Whether a recorded run is one of the plan's: a point of its grid, within the runs
    a point may have."""
    return (point_of(row).build in plan["kinds"] and row["threads"] in plan["threads"]
            and row["hold"] in plan["hold"] and row["wait"] in plan["wait"]
            and (row.get("tunables") or "") in grid.settings(plan.get("tunables"))
            and 0 <= row["rep"] < grid.max_runs_per_point(plan))


def expected_duration(plan, todo):
    """Calibrated runs last about the target at the most workers, and less below it."""
    more = " (more where --precision asks)" if plan.get("precision") else (
        " (more where the first rounds cannot decide)" if plan.get("decide") else "")
    if plan.get("like"):
        return ("the time each takes shows with the first runs (the iterations of %s)%s"
                % (plan["like"], more))
    if plan.get("iters_given") is not None:
        return "the time each takes shows with the first runs (--iters was given)" + more
    return "at most about %s (each calibrated to about %g s)%s" % (
        clock_text(len(todo) * plan["target_s"]), plan["target_s"], more)
