"""What compare says of sweeps that are not alike enough for their figures to mean the
same: one still being written or never finished, another machine, points outside the
other's grid, one counted under perf, one run by contend-detail, other iteration counts,
rows of runs.csv repeated, too few runs to find a difference. Lines of plain text;
compare.py gathers them."""

from . import stats, words
from .exits import UsageError
from .point import Point, match_point


def unlike(sweeps, names, indexed, planned, common, across_kinds):
    """Every line of how the sweeps compared differ beyond their builds, base first."""
    return (state_warnings(sweeps) + machine_warnings(sweeps)
            + grid_warnings(names, indexed, planned, across_kinds)
            + counting_warnings(sweeps) + detail_warnings(sweeps)
            + placement_warnings(sweeps)
            + iters_warnings(sweeps, common, across_kinds))


def once_per_run(sweep, lines):
    """The sweep with each run id's row once: runs.csv merged or edited can repeat rows,
    which would count as more runs than were made. Repeats alike are named in `lines`
    and left out; repeats that differ cannot tell which is the run, and are refused."""
    kept, seen, repeated = [], {}, 0
    for row in sweep.runs:
        run_id = row.get("run_id")
        if run_id is None:  # a record without run ids (a fixture) repeats nothing
            kept.append(row)
        elif run_id not in seen:
            seen[run_id] = row
            kept.append(row)
        elif row != seen[run_id]:
            raise UsageError(f"{sweep.path}: run {run_id} is recorded twice with other "
                             "figures (runs.csv merged or edited?): which of them was "
                             "measured cannot be told")
        else:
            repeated += 1
    if not repeated:
        return sweep
    lines.append(f"warning: {sweep.name}: {repeated} row{'' if repeated == 1 else 's'} of "
                 "runs.csv repeat a run recorded before (runs.csv merged or edited?): each "
                 "run is counted once")
    return sweep._replace(runs=kept)


def state_warnings(sweeps):
    """A sweep still being written, or one that never finished: its figures are not
    the whole grid, or not yet."""
    lines = []
    for sw in sweeps:
        if sw.writing:
            lines.append(f"warning: {sw.name} is being written by a contend-sweep run right "
                         "now: its runs are not all there yet")
        elif sw.meta.get("interrupted"):
            lines.append(f"warning: {sw.name} was interrupted "
                         f"({sw.meta['interrupted']['signal']}) before it finished: "
                         f"complete it with '{words.command('run', '--resume', sw.path)}'")
        elif sw.meta.get("plan") is not None and not sw.meta.get("finished"):
            lines.append(f"warning: {sw.name} did not finish (its meta.json records no end): "
                         f"complete it with '{words.command('run', '--resume', sw.path)}'")
    return lines


def machine_words(facts):
    return "%s, %s, %s CPUs, kernel %s" % (
        facts.get("ssh_host") or facts.get("host_name") or "unknown host",
        facts.get("cpu_model") or "unknown CPU", facts.get("num_cpus") or "?",
        facts.get("kernel") or "?")


def machine_warnings(sweeps):
    """A sweep made on another machine than the base: its figures differ by machine as
    well as by anything else."""
    def identity(sw):
        facts = sw.meta.get("machine") or {}
        return tuple(facts.get(k) for k in ("ssh_host", "host_name", "cpu_model", "num_cpus",
                                            "kernel"))

    base = sweeps[0]
    return ["warning: %s ran on another machine than %s (%s; %s: %s): the machines differ, "
            "and so may the figures" % (sw.name, base.name, machine_words(sw.meta["machine"]),
                                        base.name, machine_words(base.meta["machine"]))
            for sw in sweeps[1:] if sw.meta.get("machine") and base.meta.get("machine")
            and identity(sw) != identity(base)]


def grid_warnings(names, indexed, planned, across_kinds):
    """A line per point one side measured that the other cannot be compared on: not in
    the other's grid, or (for the base) without a good run there."""
    lines = []
    for name, index, plan in zip(names[1:], indexed[1:], planned[1:]):
        for point in sorted(set(indexed[0]) - set(plan), key=Point.series_order):
            lines.append(f"warning: {point.label(not across_kinds)} is not in the grid of "
                         f"{name}: not compared")
        for point in sorted(set(index) - set(planned[0]), key=Point.series_order):
            lines.append(f"warning: {point.label(not across_kinds)} of {name} is not in the "
                         f"grid of the base {names[0]}: not compared")
        for point in sorted(set(index) & set(planned[0]) - set(indexed[0]),
                            key=Point.series_order):
            lines.append(f"warning: the base {names[0]} has no good run at "
                         f"{point.label(not across_kinds)}: {name} not compared there")
    return lines


def counted(sweep):
    return any(r.get("futex_waits_per_acquisition") is not None
               for r in sweep.runs if r["status"] == "ok")


def one_side_only(sweeps, has, text):
    """A line per other sweep where one of it and the base `has` what the other lacks:
    text names the one that has it first."""
    base = sweeps[0]
    return [text % ((base.name, sw.name) if has(base) else (sw.name, base.name))
            for sw in sweeps[1:] if has(sw) != has(base)]


def counting_warnings(sweeps):
    """Runs under perf stat (--futex) are a few percent slower when contended: against
    uncounted runs, part of any difference is the counting."""
    return one_side_only(sweeps, counted, "warning: %s ran under perf stat (--futex) and %s "
                         "did not: counting slows contended runs by a few percent, which "
                         "their figures differ by too")


def detailed(sweep):
    plan = sweep.meta.get("plan")
    return isinstance(plan, dict) and bool(plan.get("detail"))


def detail_warnings(sweeps):
    """run --detail's figures are contend-detail's, whose clock readings lengthen every
    iteration: against contend's, part of any difference is the companion."""
    return one_side_only(sweeps, detailed, "warning: %s ran contend-detail (run --detail) and "
                         "%s ran contend: its clock readings lengthen every iteration, which "
                         "their figures differ by too")


def placed_on(sweep):
    """The CPUs a --detail sweep placed its workers on, in order, or None."""
    plan = sweep.meta.get("plan")
    detail = plan.get("detail") if isinstance(plan, dict) else None
    placed = detail.get("placement") if isinstance(detail, dict) else None
    return placed.get("cpus") if isinstance(placed, dict) else None


def placement_warnings(sweeps):
    """Two --detail sweeps whose workers sat on other CPUs (compact against spread, or
    another list) measure the placement too: said, as the machine's other facts are."""
    base, where = sweeps[0], placed_on(sweeps[0])
    return ["warning: %s placed its workers on CPUs %s and %s on CPUs %s (run --cpus): "
            "their figures differ by the placement too"
            % (base.name, ",".join(map(str, where)), sw.name,
               ",".join(map(str, placed_on(sw))))
            for sw in sweeps[1:] if where and placed_on(sw) and placed_on(sw) != where]


def iters_warnings(sweeps, common, across_kinds):
    """A line per other sweep whose runs were of another length than the base's at points
    compared: a figure per increment of a short run carries more of its start."""
    def iters(sweep):
        found = {}
        for r in sweep.runs:
            if r["status"] == "ok":
                found.setdefault(match_point(r, across_kinds), set()).add(r["iters"])
        return found

    base = iters(sweeps[0])
    lines = []
    for sw in sweeps[1:]:
        other = iters(sw)
        differ = [p for p in sorted(common, key=Point.series_order) if base[p] != other[p]]
        if differ:
            shown = "; ".join("%s: %s against %s" % (
                p.label(not across_kinds), "/".join(map(str, sorted(other[p]))),
                "/".join(map(str, sorted(base[p])))) for p in differ[:3])
            more = " and %d more" % (len(differ) - 3) if len(differ) > 3 else ""
            lines.append(f"warning: {sw.name} ran other iteration counts than "
                         f"{sweeps[0].name} at {len(differ)} of {len(common)} points "
                         f"compared ({shown}{more}): runs of other lengths are not the "
                         "same measurement, and the gate decides nothing there; make the "
                         "new sweep like the base's: "
                         + words.command("run", "--like", sweeps[0].path, "--bin", "NAME=PATH",
                                         "--out", "NEW"))
    return lines


def too_few_runs(raw, alpha):
    """One warning when the fewest runs a side cannot show a lone difference among all
    the figures compared, as Google Benchmark's compare.py warns of too few repetitions."""
    if not raw:
        return []
    fewest = min(min(len(b), len(o)) for _, _, _, b, o in raw)
    needed = stats.runs_needed(len(raw), alpha)
    if fewest >= needed:
        return []
    return ["warning: %s a side at the fewest; with %d figures compared at alpha %g, "
            "a difference needs at least %d runs a side to be found (run with --repeat %d)"
            % (words.count(fewest, "run"), len(raw), alpha, needed, needed)]
