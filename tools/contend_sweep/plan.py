"""Planning a sweep: from the options of 'run' to a plan, its binaries and its directory.

A plan is plain data (it is stored in meta.json): the kinds with their binaries, the grid,
the repetitions, the seed of the run order, the timeout and, once calibration.complete()
has filled them in, the iterations of its runs, given or calibrated. Making a plan runs
nothing: calibration is execution, and lives beside the runs. Whether a directory starts a
sweep, continues the same one or is refused is decided here too, so that the command line
only parses and reports.
"""
import argparse
import os
import random
import re
import shutil
import sys
from pathlib import Path

from . import builds, fleet_store, grid, kinds, machine, results, schema, tunables, words
from .exits import UsageError

DEFAULT_HOLD = "0,100,1000"
DEFAULT_WAIT = "100"
# Rounds, and the seconds one calibrated run should take: many short paired runs give
# narrower intervals than few long ones in the same time, down to about 0.1 s a run
# (bench/run_length.py, docs/measurements.md); 0.2 s is the shortest whose lost time the
# kernel's ticks still tell over a point's runs, and 20 rounds of it take less time than
# the 5 rounds of 1 s they replace.
DEFAULT_REPEAT = 20
DEFAULT_TIMEOUT = 600.0
DEFAULT_TARGET = 0.2
# Bounds of what a sweep can hold and contend can be told.
MAX_REPEAT = schema.MAX_REPEAT
# Runs a point may get at most when --precision or --until-decided asks for more.
DEFAULT_MAX_REPEAT = 100
MAX_RUNS = schema.MAX_RUNS
MAX_TIMEOUT = schema.MAX_TIMEOUT


# The options of 'run' (the names its parser gives them) that define a sweep, which
# --resume reads from its directory. The options themselves are the parser's namespace.
GRID_OPTIONS = ("threads", "hold", "wait", "iters", "repeat", "precision", "max_repeat", "bin",
                "kinds", "seed", "out", "tunable", "until_decided", "like", "futex")


def grid_options(opts):
    """The options of GRID_OPTIONS given, as typed ('max-repeat')."""
    return [name.replace("_", "-") for name in GRID_OPTIONS
            if getattr(opts, name) not in (None, False)]


def default_threads():
    """Every CPU, up to the most workers contend takes: a machine of more CPUs would be
    refused the default it was never asked to type."""
    return f"1-{min(os.cpu_count() or 1, kinds.MAX_THREADS)}"


def tool_dir():
    return Path(sys.argv[0] or __file__).resolve().parent


def default_binary():
    """The contend installed beside this tool, or built in the source tree's build/,
    else the one on PATH."""
    here = tool_dir()
    for candidate in (here / "contend", here.parent / "build" / "contend"):
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    found = shutil.which("contend")
    if found:
        return found
    raise UsageError(f"no contend executable found beside {here}, in ../build or on PATH: "
                     "build it (see README) or give --bin")


def check_executable(path, given=None):
    """`given`: how the user gave the path, for the message ('--bin PATH' by default)."""
    given = given or f"--bin {path}"
    if not os.path.exists(path):
        raise UsageError(f"{given}: no such file")
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise UsageError(f"{given}: not an executable file")


# A build's name as --bin NAME=PATH gives it: it names the build in runs.csv, in run
# ids, charts and tables, so it is a short word that needs no quoting anywhere.
# Not '-' first: it would read as an option where a later command names the build.
BUILD_NAME = re.compile(r"[A-Za-z0-9._][A-Za-z0-9._-]{0,31}")
NAME_RULE = "1 to 32 letters, digits, '.', '_' or '-', not '-' first"


def split_bin(arg):
    """(name, path) of one --bin: NAME=PATH, or a bare PATH named after its file (None:
    named later, after its kind as the file name tells). An existing file is a path even
    if its name holds '='."""
    if os.path.exists(arg) or "=" not in arg:
        return None, arg
    name, path = arg.split("=", 1)
    if not BUILD_NAME.fullmatch(name):
        raise UsageError(f"--bin {arg}: a build's name is {NAME_RULE}")
    if not path:
        raise UsageError(f"--bin {arg}: no path after '='")
    return name, path


def one_per_path(name, path):
    """NAME=PATH,PATH (one build, an executable per architecture) as NAME=PATH twice; a
    path that exists is one path, commas and all."""
    if name is None or "," not in path or os.path.exists(path):
        return [(name, path)]
    paths = path.split(",")
    if not all(paths):
        raise UsageError(f"--bin {name}={path}: an empty path between commas")
    return [(name, p) for p in paths]


def bin_entries(bins, kind_list):
    """[(name or None, path)] from --bin (repeatable) and --kinds (builds found beside the
    first --bin, or beside the default binary, named by their kind)."""
    entries = [entry for arg in bins or [] for entry in one_per_path(*split_bin(arg))]
    if kind_list:
        base = Path(entries[0][1] if entries else default_binary()).parent
        wanted = [k.strip() for k in kind_list.split(",") if k.strip()]
        if not wanted:
            raise UsageError("--kinds: empty list")
        for kind in wanted:
            if kind not in kinds.KINDS:
                raise UsageError(f"--kinds: unknown kind {kind!r} (known: {','.join(kinds.KINDS)})")
            path = str(kinds.executable_for(kind, base))
            if path not in [p for _, p in entries]:
                entries.append((kind, path))
    return entries or [(None, default_binary())]


def file_name(path):
    """The name of a build given as a bare PATH: its kind as the file name says. A file
    that says none ('contend-') would leave the build unnamed, and runs.csv takes an
    empty build for the kind: its runs would count as another build's."""
    name = kinds.kind_of(path)
    if not name:
        raise UsageError(f"--bin {path}: its file name names no build: give one, as "
                         f"--bin NAME={path}")
    # Held to the rule of a given name: it is named the same ways later (compare --base,
    # plot --kinds, bench.out's variants).
    if not BUILD_NAME.fullmatch(name):
        raise UsageError(f"--bin {path}: its file name gives the build the name {name!r}, "
                         f"but a build's name is {NAME_RULE}: give one, as --bin NAME=PATH")
    return name


def resolve_builds(bins, kind_list):
    """{name: {architecture: absolute path}} of the builds to sweep: a name given to
    executables of several machines is one build, run on each machine as its own."""
    entries = []
    for name, path in bin_entries(bins, kind_list):
        if results.has_control(path):
            # Recorded in meta.json and runs.csv and named in charts and messages, where
            # a carriage return or a newline would break lines that others read.
            raise UsageError(f"--bin {path!r}: a path without control characters, please")
        check_executable(path)
        entries.append((name or file_name(path), os.path.abspath(path)))
    found = builds.group(entries)
    for name, variants in found.items():
        # One build is one lock kind, whichever machine runs it.
        seen = {kinds.kind_in(p) for p in variants.values()}
        if len(seen) > 1:
            raise UsageError(f"build {name}: its executables are of different lock kinds "
                             f"({', '.join(sorted(str(k) for k in seen))}): name them apart")
    return found


def check_out(out):
    # A control character (a newline above all) in a path would split the lines of the
    # tool's own messages and of gnuplot's scripts.
    if not out or results.has_control(out):
        raise UsageError(f"--out {out!r}: a directory name without control characters, "
                         "please")
    return out


def new_plan(opts, notes=None, fleet=False):
    """The plan the options ask for, with every default filled in and checked: every grid
    it accepts can be measured by contend. What the user should know about it is added
    to `notes` (lines), for the command line to say: planning never prints. A fleet's
    plan has its builds and no binaries: each host's plan takes those of its machine."""
    notes = [] if notes is None else notes
    like = like_plan(opts.like) if opts.like is not None else None
    if like is not None:
        opts = like_options(opts, like)

    def given(value, default):
        return default if value is None else value

    threads = grid.parse_int_list(given(opts.threads, default_threads()), "--threads", 1,
                                  kinds.MAX_THREADS)
    hold = grid.parse_int_list(given(opts.hold, DEFAULT_HOLD), "--hold", 0, kinds.MAX_COUNT)
    wait = grid.parse_int_list(given(opts.wait, DEFAULT_WAIT), "--wait", 0, kinds.MAX_COUNT)
    if 0 in hold and 0 in wait:
        # Each figure is divided by (hold + wait) x iterations.
        raise UsageError("--hold 0 with --wait 0 leaves no increments to divide by: drop "
                         "one of the zeros")
    # The options' ranges are their parser's types (cli.RANGES); a --like plan's values
    # were held to the same when it was read.
    repeat = given(opts.repeat, DEFAULT_REPEAT)
    timeout = given(opts.timeout, DEFAULT_TIMEOUT)
    precision = opts.precision
    decided = opts.until_decided
    if decided is not None and precision is not None:
        raise UsageError("--until-decided and --precision each add rounds their own way: "
                         "give one")
    if opts.max_repeat is not None and precision is None and decided is None:
        raise UsageError("--max-repeat goes with --precision or --until-decided")
    max_repeat = given(opts.max_repeat, max(DEFAULT_MAX_REPEAT, repeat)) \
        if precision or decided is not None else repeat
    if not repeat <= max_repeat <= MAX_REPEAT:
        raise UsageError(f"--max-repeat must be from --repeat ({repeat}) to {MAX_REPEAT}")
    by_arch = resolve_builds(opts.bin, opts.kinds)
    binaries = {n: next(iter(v.values())) for n, v in by_arch.items()} if fleet \
        else builds.local(by_arch)
    chosen, note = tunables.check(tunables.parse(opts.tunable),
                                  [machine.glibc_version(p)
                                   for v in by_arch.values() for p in v.values()])
    if note:
        notes.append(note)
    runs = (len(binaries) * len(threads) * len(hold) * len(wait)
            * len(grid.settings(chosen)) * max_repeat)
    if runs > MAX_RUNS:
        raise UsageError(f"the grid holds {runs} runs; a sweep holds at most {MAX_RUNS}")
    seed = opts.seed if opts.seed is not None else random.SystemRandom().randrange(2**31)
    the_plan = {
        "kinds": sorted(binaries), "binaries": binaries, "builds": by_arch,
        "build_kinds": {name: kinds.kind_in(path) for name, path in binaries.items()},
        "order": grid.ROUNDS, "threads": threads, "hold": hold,
        "wait": wait, "repeat": repeat, "precision": precision, "max_repeat": max_repeat,
        "iters_given": opts.iters, "seed": seed, "timeout": timeout,
        "target_s": opts.target, "futex": opts.futex, "tunables": chosen}
    if like is not None:
        # Its iterations too: the runs of both sweeps are then the same measurement.
        the_plan.update(iters=dict(like["iters"]), iters_given=like["iters_given"],
                        target_s=like["target_s"], like=os.path.abspath(opts.like))
    if opts.base is not None:
        check_base(the_plan, opts.base.strip())
    if decided is not None:
        the_plan["decide"] = {"threshold": decided, "base": decide_base(the_plan, opts.base),
                              "looks": 2}
    if fleet:
        del the_plan["binaries"]
    return the_plan


# What run --like takes from the sweep it is made like, and cannot be given beside it.
LIKE_TAKES = ("threads", "hold", "wait", "iters", "repeat", "precision", "max_repeat",
              "tunable", "futex")


def like_plan(old):
    """The plan of the sweep in `old` (run --like): a sweep's own directory, complete."""
    meta_path = os.path.join(old, schema.META_FILE)
    if not os.path.isfile(meta_path):
        fleet = os.path.isfile(fleet_store.path_in(old))
        raise UsageError(f"--like {old}: no sweep there (no meta.json)"
                         + ("; a fleet's sweep: give one host's directory in it" if fleet
                            else ""))
    try:
        plan = results.read_meta(meta_path)["plan"]
    except results.SweepError as e:
        raise UsageError(f"--like {old}: {e}") from None
    if not plan.get("iters"):
        raise UsageError(f"--like {old}: its plan has no iterations yet")
    return plan


def like_options(opts, like):
    """The options of a sweep like `like`: its grid, rounds, tunables and counting, with
    the builds, seed, timeout and output of the options given."""
    given = [name.replace("_", "-") for name in LIKE_TAKES
             if getattr(opts, name) not in (None, False)]
    if given:
        raise UsageError(f"--like {opts.like} takes --{given[0]} from the sweep there: do "
                         "not give it")
    listed = ",".join
    return argparse.Namespace(**dict(
        vars(opts), threads=listed(map(str, like["threads"])), hold=listed(map(str, like["hold"])),
        wait=listed(map(str, like["wait"])), repeat=like["repeat"],
        precision=like.get("precision"),
        max_repeat=like.get("max_repeat") if like.get("precision") else None,
        tunable=["%s=%s" % (name, listed(values))
                 for name, values in (like.get("tunables") or {}).items()] or None,
        futex=bool(like.get("futex")),
        timeout=opts.timeout if opts.timeout is not None else like.get("timeout")))


def like_detail(opts):
    """run --like of a sweep made with --detail is one too, its workers placed as there:
    (detail, cpus) as that sweep ran, the options refused beside --like as the others
    it takes are."""
    given = [name for name in ("detail", "cpus") if getattr(opts, name) not in (None, False)]
    if given:
        raise UsageError(f"--like {opts.like} takes --{given[0]} from the sweep there: do "
                         "not give it")
    detail = like_plan(opts.like).get("detail")
    return (True, detail["cpus"]) if detail else (False, None)


def build_names(plan):
    """The builds of a plan, in the order given: a fleet's plan names them by architecture
    only (each host picks its own executables)."""
    return list(plan.get("binaries") or plan.get("builds") or {})


def check_base(plan, base):
    """run --base: a build of the plan, one of its settings, or BUILD/SETTING; refused
    before anything is made."""
    builds, settings = build_names(plan), grid.settings(plan.get("tunables"))
    build, _, setting = base.partition("/")
    if not (base in builds or base in settings
            or (setting and build in builds and setting in settings)):
        raise UsageError(f"--base {base}: not a build or setting of this sweep "
                         f"(builds: {', '.join(builds)}; settings: "
                         f"{', '.join(s for s in settings if s) or 'none'})")


def decide_base(plan, given):
    """What --until-decided compares against: --base, else the first --bin, else the first
    setting; refused where the sweep holds nothing to compare."""
    builds, settings = build_names(plan), grid.settings(plan.get("tunables"))
    if len(builds) < 2 and len(settings) < 2:
        raise UsageError("--until-decided compares builds or settings: give --bin more "
                         "than once, or a --tunable with several values")
    if given is not None:
        return given.strip()
    return builds[0] if len(builds) > 1 else settings[0]


def extend_until_decided(meta, opts, out):
    """Makes the sweep in meta a sweep run until decided, from where it is: the rounds
    it holds (its --repeat) are the pilot, tested at alpha / 2 as a pilot of run
    --until-decided is, and the rounds it adds are tested with them at alpha / 2 again:
    two looks, whose error rates add up to alpha. A sweep that already looked twice has
    no error left to spend on a third."""
    plan = meta["plan"]
    threshold = opts.until_decided
    if not 0 <= threshold < 1e6:
        raise UsageError("--until-decided is a percentage of 0 or more")
    decided = plan.get("decide")
    if decided:
        if decided.get("threshold") == threshold and opts.max_repeat in (
                None, plan["max_repeat"]):
            return  # the same sweep until decided: --resume completes it
        raise UsageError(f"{out} was already run until decided at +-{decided.get('threshold'):g}"
                         " % and looked at twice: more rounds would be a third look its "
                         "error rates have not room for; start another sweep")
    if plan.get("precision"):
        raise UsageError(f"{out} added rounds for --precision: --until-decided adds rounds "
                         "its own way; start another sweep")
    if not grid.in_rounds(plan):
        raise UsageError(f"{out} was recorded before runs were made in rounds: its runs "
                         "cannot be paired round by round; start another sweep")
    repeat = plan["repeat"]
    max_repeat = opts.max_repeat if opts.max_repeat is not None else max(
        DEFAULT_MAX_REPEAT, repeat)
    if not repeat < max_repeat <= MAX_REPEAT:
        raise UsageError(f"--max-repeat must be above the {repeat} rounds {out} holds, and "
                         f"at most {MAX_REPEAT}")
    runs = len(grid.plan_runs(dict(plan, repeat=max_repeat)))
    if runs > MAX_RUNS:
        raise UsageError(f"the grid would hold {runs} runs; a sweep holds at most {MAX_RUNS}")
    plan["decide"] = {"threshold": threshold, "base": decide_base(plan, opts.base),
                      "looks": 2, "pilot": repeat}
    plan["max_repeat"] = max_repeat
    # Not finished until the rounds it now adds are made.
    meta.pop("finished", None)


def same_sweep(old, new, opts):
    """Whether the plan in a directory is the one the options ask for again. Iterations
    and seed count only where given: left out, they are whatever the sweep chose."""
    if (old.get("tunables") or {}) != (new.get("tunables") or {}):
        return False
    keys = ["kinds", "threads", "hold", "wait", "repeat"]
    if opts.iters is not None:
        keys.append("iters_given")
    if opts.seed is not None:
        keys.append("seed")
    if old.get("decide") != new.get("decide"):
        return False
    if old.get("precision") != new.get("precision") or (
            new.get("precision") and old.get("max_repeat") != new.get("max_repeat")):
        return False
    return all(old.get(k) == new.get(k) for k in keys)


def binaries_unchanged(meta, binaries):
    recorded = meta["machine"]["binaries"]
    return all(machine.sha256(path) == recorded.get(kind, {}).get("sha256")
               for kind, path in binaries.items())


def check_environment(meta, plan, out):
    """Refuses to add runs under another GLIBC_TUNABLES than the recorded runs had: the
    sweep records one value for all of them. With --tunable every run sets its own."""
    if plan.get("tunables"):
        return
    recorded = [facts["glibc_tunables"] for facts in (meta.get("last_machine") or {},
                                                      meta["machine"])
                if "glibc_tunables" in facts]  # not in sweeps made before it was kept
    here = os.environ.get("GLIBC_TUNABLES", "")
    if recorded and recorded[0] != here:
        def shown(value):
            return repr(value) if value else "unset"
        raise UsageError(f"GLIBC_TUNABLES is {shown(here)} here but was {shown(recorded[0])} "
                         f"for the runs in {out}: set it as it was, or start another sweep")


def refuse_fleet_host(meta, out, option="--resume"):
    """A fleet's host directory holds runs made on that host: more runs here would be
    another machine's."""
    host = (meta or {}).get("machine", {}).get("ssh_host") or fleet_store.host_of(out)
    if host:
        fleet = os.path.dirname(os.path.abspath(out))
        raise UsageError(f"{option} {out}: a fleet sweep's directory for the runs made on "
                         f"{host} over ssh, not here; continue the fleet's sweep with "
                         f"'{words.command('run', '--resume', fleet)}'")


def default_out():
    return "contend-sweep-" + results.now_iso()[:19].replace(":", "").replace("T", "-")


def prepare(opts, notes=None):
    """(out, plan, meta, lock) for 'run': meta is None for a new sweep, the directory's
    own for a sweep that is resumed or continued. The directory is locked for the whole
    sweep (lock, a results.DirectoryLock, which execute releases), so a second writer is
    refused. Lines for the user are added to `notes`."""
    notes = [] if notes is None else notes
    if opts.resume:
        # --until-decided (with --max-repeat) extends the sweep from where it is; every
        # other option of the grid is the sweep's own.
        given = [g for g in grid_options(opts) if g not in ("until-decided", "max-repeat")]
        if opts.max_repeat is not None and opts.until_decided is None:
            given = ["max-repeat"]
        if given:
            raise UsageError(f"--resume reads the sweep from {opts.resume}: do not give "
                             f"--{given[0]}")
        out = opts.resume
        meta_path = os.path.join(out, schema.META_FILE)
        if not os.path.exists(meta_path):
            raise UsageError(f"--resume {out}: no sweep there (no meta.json)")
        lock = results.DirectoryLock(out)
        with lock.released_on_error():
            meta = results.read_meta(meta_path)
            plan = meta["plan"]
            refuse_fleet_host(meta, out)
            for name, path in plan["binaries"].items():
                # Named as the sweep recorded it: this command line gave no --bin.
                check_executable(path, f"--resume {out}: build {name}, {path}")
            for kind, path in plan["binaries"].items():
                if not binaries_unchanged(meta, {kind: path}):
                    raise UsageError(f"--resume: {path} has changed since the sweep began; "
                                     "its results would not be comparable")
            check_environment(meta, plan, out)
            if opts.until_decided is not None:
                extend_until_decided(meta, opts, out)
            if opts.timeout is not None and opts.timeout != plan["timeout"]:
                # Honoured from here on, and recorded with the command line in meta.json.
                notes.append(f"timeout per run now {opts.timeout:g} s (was "
                             f"{plan['timeout']:g} s)")
                plan["timeout"] = opts.timeout
        results.remove_stale_temporaries(out)
        return out, plan, meta, lock

    plan = new_plan(opts, notes)
    out = check_out(opts.out or default_out())
    refuse_fleet_host(None, out, "--out")
    if os.path.exists(out) and not os.path.isdir(out):
        raise UsageError(f"{out} exists and is not a sweep directory")
    meta_path = os.path.join(out, schema.META_FILE)
    if os.path.isdir(out) and not os.path.exists(meta_path) and any(
            not results.is_own_litter(name) for name in os.listdir(out)):
        raise UsageError(f"{out} exists and is not a sweep directory")
    os.makedirs(out, exist_ok=True)
    lock = results.DirectoryLock(out)
    with lock.released_on_error():
        meta = None
        if os.path.exists(meta_path):
            meta = results.read_meta(meta_path)
            extending = (plan.get("decide") is not None and not meta["plan"].get("decide")
                         and same_sweep(meta["plan"], dict(plan, decide=None), opts))
            if not extending and not same_sweep(meta["plan"], plan, opts) or \
                    not binaries_unchanged(meta, plan["binaries"]):
                raise UsageError(f"{out} holds a different sweep: choose another --out, or "
                                 f"'run --resume {out}' to complete that one")
            check_environment(meta, meta["plan"], out)
            if extending:
                extend_until_decided(meta, opts, out)
            notes.append(f"continuing the sweep in {out}")
            plan = meta["plan"]
    results.remove_stale_temporaries(out)
    return out, plan, meta, lock
