"""Carrying out a sweep: calibration, the interleaved runs, progress, and the reports."""
import os
import statistics
import sys
import time

from . import exits, grid, machine, plot, results
from .kinds import iters_key
from .runner import Stopped, calibrate_iters, run_contend

def calibrate(plan):
    """Iterations per hold/wait pair: the same for every kind and worker count, so that
    their figures come from the same experiment; sized on the slowest kind at the most
    workers, so no run lasts much longer than the target."""
    iters = {}
    most = max(plan["threads"])
    for hold in plan["hold"]:
        for wait in plan["wait"]:
            chosen = []
            for kind in plan["kinds"]:
                if sys.stderr.isatty():
                    sys.stderr.write("\r\033[Kcalibrating iterations: %s threads=%d hold=%d "
                                     "wait=%d" % (kind, most, hold, wait))
                    sys.stderr.flush()
                n, rec = calibrate_iters(plan["binaries"][kind], most, hold, wait,
                                         plan["target_s"], plan["timeout"])
                if n is not None:
                    chosen.append(n)
            # A kind that cannot even be calibrated will fail its runs, and say why there.
            iters[iters_key(hold, wait)] = min(chosen) if chosen else 1000
    if sys.stderr.isatty():
        sys.stderr.write("\r\033[K")
    return iters


class Progress:
    """One redrawn line on a terminal; elsewhere, one line per finished grid point."""

    def __init__(self, total, done):
        self.total, self.done = total, done
        self.tty = sys.stderr.isatty()
        self.started = time.monotonic()
        self.done_here = 0

    def show(self, run):
        if not self.tty:
            return
        left = self.total - self.done
        eta = ""
        if self.done_here:
            secs = (time.monotonic() - self.started) / self.done_here * left
            eta = " ETA %d:%02d" % (secs // 60, secs % 60)
        width = 24
        filled = width * self.done // max(self.total, 1)
        sys.stderr.write("\r\033[K[%s%s] %d/%d %s threads=%d hold=%d wait=%d%s"
                         % ("#" * filled, "." * (width - filled), self.done, self.total,
                            run["kind"], run["threads"], run["hold"], run["wait"], eta))
        sys.stderr.flush()

    def finished_run(self):
        self.done += 1
        self.done_here += 1

    def finished_point(self, point, rows):
        ok = [r for r in rows if r["status"] == "ok"]
        if ok:
            text = "fastest %.2f slowest %.2f ns/incr (median of %d)" % (
                statistics.median(r["fastest_ns"] for r in ok),
                statistics.median(r["slowest_ns"] for r in ok), len(ok))
        else:
            text = "no run succeeded"
        failed = len(rows) - len(ok)
        line = (f"{point.kind} threads={point.threads} hold={point.hold} wait={point.wait}: "
                f"{text}" + (f", {failed} failed" if failed else ""))
        if self.tty:
            sys.stderr.write("\r\033[K" + line + "\n")
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def close(self):
        if self.tty:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def execute(out, plan, meta, lock, plot_at_end):
    """Runs what the plan still lacks in `out` (locked by `lock`, released at the end) and
    writes the reports. Returns the exit status."""
    try:
        return _execute(out, plan, meta, plot_at_end)
    finally:
        os.close(lock)


def _execute(out, plan, meta, plot_at_end):
    runs_path = os.path.join(out, "runs.csv")
    # Read before anything is written: a corrupt record stops the sweep with the
    # directory as it was.
    recorded = results.read_runs(runs_path)
    facts = machine.describe(plan["binaries"], max(plan["threads"]))
    for w in machine.warnings(facts):
        print("warning: " + w, file=sys.stderr)
    if meta is None:
        if plan["iters_given"] is not None:
            plan["iters"] = {iters_key(h, w): plan["iters_given"]
                             for h in plan["hold"] for w in plan["wait"]}
        else:
            plan["iters"] = calibrate(plan)
        meta = {"created": results.now_iso(), "plan": plan, "machine": facts,
                "command_lines": []}
    meta["command_lines"].append(sys.argv[:])
    meta["last_machine"] = facts
    results.write_json(os.path.join(out, "meta.json"), meta)

    done_ids = {r["run_id"] for r in recorded}
    planned = grid.plan_runs(plan)
    todo = [r for r in planned if r["id"] not in done_ids]
    by_point = {}
    for r in recorded:
        by_point.setdefault(grid.point_of(r), []).append(r)
    progress = Progress(len(planned), len(planned) - len(todo))
    if done_ids:
        print("%d of %d runs already recorded in %s" % (len(planned) - len(todo), len(planned),
                                                        runs_path), file=sys.stderr)
    log = results.RunLog(runs_path)
    stopped = None
    try:
        for run in todo:
            progress.show(run)
            rec = run_contend(plan["binaries"][run["kind"]], run["threads"], run["iters"],
                              run["hold"], run["wait"], plan["timeout"])
            row = {"run_id": run["id"], "kind": run["kind"], "threads": run["threads"],
                   "hold": run["hold"], "wait": run["wait"], "iters": run["iters"],
                   "rep": run["rep"], "finished_at": results.now_iso(), **rec}
            log.append(row)
            progress.finished_run()
            by_point.setdefault(run["point"], []).append(row)
            if len(by_point[run["point"]]) == plan["repeat"]:
                progress.finished_point(run["point"], by_point[run["point"]])
    except Stopped as e:
        stopped = e
    finally:
        progress.close()
        log.close()

    planned_ids = {p["id"] for p in planned}
    runs = [r for r in results.read_runs(runs_path) if r["run_id"] in planned_ids]
    summary = results.summarize(runs)
    results.write_summary_csv(os.path.join(out, "summary.csv"), summary)
    context = google_context(meta, facts)
    results.write_json(os.path.join(out, "results.json"),
                       results.google_benchmark_report(context, runs, summary, plan["repeat"]))
    if stopped is not None:
        print("interrupted (%s): %d of %d runs recorded in %s; complete them with: "
              "contend-sweep run --resume %s" % (stopped, len(runs), len(planned), out, out),
              file=sys.stderr)
        return exits.for_signal(stopped.signum)
    recorded_ids = [r["run_id"] for r in runs]
    if sorted(recorded_ids) != sorted(planned_ids):
        # The record was changed under the sweep (deleted, truncated, rewritten): what it
        # says was measured is not what was measured.
        print("contend-sweep run: %s accounts for %d of %d planned runs (%d recorded twice): "
              "it was changed while the sweep ran; 'contend-sweep run --resume %s' runs the "
              "missing ones" % (runs_path, len(set(recorded_ids)), len(planned),
                                len(recorded_ids) - len(set(recorded_ids)), out),
              file=sys.stderr)
        return exits.FAILED
    meta["finished"] = results.now_iso()
    results.write_json(os.path.join(out, "meta.json"), meta)

    status = exits.OK
    if plot_at_end:
        try:
            for f in plot.draw_sweep(out, summary, meta):
                print("wrote " + f, file=sys.stderr)
        except plot.GnuplotMissing as e:
            print("contend-sweep: plots not drawn: %s; the results are written, draw them "
                  "later with: contend-sweep plot %s" % (e, out), file=sys.stderr)
        except plot.PlotError as e:
            print("contend-sweep run: %s; the results are written" % e, file=sys.stderr)
            status = exits.FAILED
    failed = [r for r in runs if r["status"] != "ok"]
    print("%s: %d runs, %d failed; summary in %s" % (out, len(runs), len(failed),
                                                     os.path.join(out, "summary.csv")))
    return exits.FAILED if failed else status


def google_context(meta, facts):
    load = os.getloadavg()
    return {
        "date": meta["created"],
        "host_name": facts["host_name"],
        "executable": ",".join(meta["plan"]["binaries"].values()),
        "num_cpus": facts["num_cpus"],
        "mhz_per_cpu": 0,
        "cpu_scaling_enabled": any(g not in ("performance",) and not g.startswith("unknown")
                                   for g in facts["governors"]),
        "caches": [],
        "load_avg": list(load),
        "library_build_type": "release",
        "cpu_model": facts["cpu_model"],
        "kernel": facts["kernel"],
        "governors": facts["governors"],
        "smt_sibling_groups": facts["smt_sibling_groups"],
        "binaries": facts["binaries"],
        "command_lines": [" ".join(c) for c in meta["command_lines"]],
        "seed": meta["plan"]["seed"],
        "iterations": meta["plan"]["iters"],
    }
