"""run --detail: every run of the sweep is a run of contend-detail, the companion of the
build's executable, with its workers where --cpus puts them. Its record gives the run's
usual row (contend's two figures, computed as contend computes them) and, besides, the
waits of the acquisitions and the throughput, kept in DIR/detail.jsonl (detail_records)."""
import json
import math
import os
import tempfile
import time

from . import builds, counters, interference, kinds, placement, runner, stops
from .exits import UsageError

# What a run's row takes from the record, beside the figures.
FIELDS = ("acquisitions_per_s", "wait_p50_ns", "wait_p90_ns", "wait_p99_ns", "wait_p999_ns",
          "wait_max_ns")


def companion_name(kind):
    return "contend-detail" if kind == kinds.DEFAULT_KIND else "contend-detail-" + kind


def companion_of(binary):
    """The contend-detail executable beside `binary`, of the lock kind it measures."""
    return os.path.join(os.path.dirname(os.path.abspath(binary)),
                        companion_name(kinds.kind_in(binary)))


def attach(plan, cpus, detail, fleet=False):
    """Adds to a new plan what --detail and --cpus ask: each build's companion and the
    CPUs in worker order. --cpus needs --detail: contend itself binds worker i to CPU i.
    A fleet's plan names the companion of each executable of every machine, and no CPUs:
    each host places its workers on its own topology (hostfacts.place_workers)."""
    if cpus is not None and not detail:
        raise UsageError("--cpus places the workers through contend-detail: add --detail")
    if not detail:
        return
    workers = max(plan["threads"])
    how = cpus if cpus is not None else placement.default_for(workers)
    try:
        placement.check(how)
        order = None if fleet else placement.choose(how, workers)
    except placement.PlacementError as e:
        raise UsageError(placement.refusal_words(e, how, workers))
    companions = {}
    for build, variants in builds.of_plan(plan).items():
        for binary in (variants.values() if fleet else [plan["binaries"][build]]):
            path = companion_of(binary)
            if not os.access(path, os.X_OK):
                raise UsageError("--detail: build %s has no %s beside %s" % (
                    build, os.path.basename(path), binary))
            companions[binary] = path
    plan["detail"] = {"cpus": how, "companions": companions}
    if order is not None:
        plan["detail"]["placement"] = placement.record(how, order)


def check_placed(out, plan):
    """UsageError unless the CPUs a sweep in `out` placed its workers on are all still
    ones they can run on here (a resume, another affinity mask or CPUs gone offline):
    refused before a run, as a new placement is, rather than every run failing."""
    placed = plan["detail"].get("placement")
    try:
        if placed:
            placement.check_placed(placed["cpus"])
    except placement.PlacementError as e:
        raise UsageError("%s: %s" % (out, e))


def runner_for(plan, launch=None):
    """A function that makes runs as runner.run_contend does, of the companions, with
    worker i on the placement's i-th CPU. launch(companion, threads, iters, hold, wait,
    timeout, kind, perf, tunables, cpus) makes one run: on this machine by default, on a
    fleet's host there (hostrun)."""
    detail = plan["detail"]
    order = detail["placement"]["cpus"]
    launch = launch or run_here

    def run(binary, threads, iters, hold, wait, timeout, kind=None, perf=None, tunables=""):
        stops.check_stop()
        record = launch(detail["companions"].get(binary, companion_of(binary)), threads,
                        iters, hold, wait, timeout, kind, perf, tunables, order[:threads])
        return of_this_run(record, (kinds.kind_in(binary), threads, iters, hold, wait))
    return run


# What a record says of the run it measured, as the run was asked for.
ASKED = ("kind", "num_threads", "num_iters", "hold_count", "wait_count")


def of_this_run(record, asked):
    """The record of a run, failed where the companion measured another one (another lock
    kind, or other counts): a companion put beside the wrong build, or not reading its
    arguments, whose figures would be kept as this point's."""
    found = record.get("detail")
    if record["status"] != "ok" or tuple(found.get(k) for k in ASKED) == tuple(asked):
        return record
    said = ", ".join("%s %s" % (k, found.get(k)) for k in ASKED)
    return failed(record, "the companion measured another run (%s) than the one asked (%s)"
                  % (said, ", ".join("%s %s" % pair for pair in zip(ASKED, asked))), "")


def run_here(companion, threads, iters, hold, wait, timeout, kind, perf, tunables, cpus):
    args = [companion, str(threads), str(iters), str(hold), str(wait),
            ",".join(map(str, cpus))]
    env = dict(os.environ, GLIBC_TUNABLES=tunables) if tunables else None
    perf_out = None
    if perf:
        args, perf_out = counters.wrap(perf, kind, args)
    try:
        return run_one(args, cpus, threads, iters, timeout, kind, perf_out, env)
    finally:
        if perf_out:
            try:
                os.unlink(perf_out)
            except OSError:
                pass


def run_one(args, cpus, threads, iters, timeout, kind, perf_out, env):
    pinned = set(cpus)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        before = interference.sample(pinned)
        start = time.monotonic()
        try:
            status, usage, timed_out = runner.run_watched(args, timeout, None, out, err, env)
        except OSError as e:
            return runner.not_started(e, len(pinned))
        wall = time.monotonic() - start
        after = interference.sample(pinned)
        stops.check_stop()
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")
    record = make_record(stdout, stderr, status, timed_out, timeout, wall, usage, threads * iters)
    record.update(counters.counted_fields(kind, perf_out, threads, iters))
    record["worker_cpus"] = len(pinned)
    record.update(interference.fields(before, after, usage.ru_utime + usage.ru_stime,
                                      interference.ticks_per_second()))
    return record


def make_record(stdout, stderr, status, timed_out, timeout, wall, usage, acquisitions):
    """runner.make_record of a companion's run: contend's figures read from its record,
    which the row keeps with its waits and throughput."""
    found, line = read_record(stdout)
    record = runner.make_record(line if found else stdout, stderr, status, timed_out, timeout,
                                wall, usage, acquisitions)
    if record["status"] == "ok" and found is None:
        # contend's own line (a build's executable where its companion should be): its
        # figures are not the companion's, and there are no waits to keep.
        return failed(record, "unexpected output %r: not a contend-detail record"
                      % stdout[:200], stderr[-2000:] + "\n[stdout] " + stdout[-500:])
    if record["status"] == "ok":
        record["detail"] = found
        record.update(fields_of(found))
    return record


def failed(record, error, stderr):
    """A run record of runner.make_record's that was ok, as the failed run it is."""
    kept = {k: v for k, v in record.items()
            if k not in FIELDS + ("detail", "sleeps_per_acquisition")}
    kept.update(status="failed", fastest_ns="", slowest_ns="", error=error,
                stderr=stderr)
    return kept


def read_record(stdout):
    """The companion's record and contend's line made of its figures, or (None, None)
    where it is not one: another format, or a figure the row keeps that is not a finite
    number of 0 or more."""
    try:
        found = json.loads(stdout)
        figures = found["figures"]
        line = "%.2f %.2f\n" % tuple(figures)
    except (ValueError, KeyError, TypeError):
        return None, None
    if stdout.count("\n") != 1 or found.get("format") != "contend-detail 1" \
            or figures_of(found) is None:
        return None, None
    return found, line


def figures_of(record):
    """fields_of the record, or None where one of them is not a finite number of 0 or
    more: not a companion's record, or one edited since."""
    try:
        kept = fields_of(record)
    except (KeyError, TypeError, AttributeError):
        return None
    if all(type(v) in (int, float) and math.isfinite(v) and v >= 0 for v in kept.values()):
        return kept
    return None


def fields_of(record):
    waits = record["wait_ns"]
    return {"acquisitions_per_s": record["acquisitions_per_s"], "wait_p50_ns": waits["p50"],
            "wait_p90_ns": waits["p90"], "wait_p99_ns": waits["p99"],
            "wait_p999_ns": waits["p99.9"], "wait_max_ns": waits["max"]}
