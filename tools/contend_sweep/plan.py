"""Planning a sweep: from the options of 'run' to a plan, its binaries and its directory.

A plan is plain data (it is stored in meta.json): the kinds with their binaries, the grid,
the repetitions, the seed of the run order and the timeout. Whether a directory starts a
sweep, continues the same one or is refused is decided here too, so that the command line
only parses and reports.
"""
import os
import random
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from . import grid, kinds, machine, results
from .grid import PlanError

DEFAULT_HOLD = "0,100,1000"
DEFAULT_WAIT = "100"
DEFAULT_REPEAT = 5
DEFAULT_TIMEOUT = 600.0
# Seconds one calibrated run should take.
DEFAULT_TARGET = 1.0


@dataclass
class RunOptions:
    """The options of 'run' as given; None where the user gave nothing."""
    threads: Optional[str] = None
    hold: Optional[str] = None
    wait: Optional[str] = None
    iters: Optional[int] = None
    repeat: Optional[int] = None
    bin: Optional[list] = None
    kinds: Optional[str] = None
    seed: Optional[int] = None
    timeout: float = DEFAULT_TIMEOUT
    target: float = DEFAULT_TARGET
    out: Optional[str] = None
    resume: Optional[str] = None

    def grid_options(self):
        """The options that define a sweep, which --resume reads from its directory."""
        return [name for name in ("threads", "hold", "wait", "iters", "repeat", "bin",
                                  "kinds", "seed", "out") if getattr(self, name) is not None]


def default_threads():
    return f"1-{os.cpu_count() or 1}"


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
    raise PlanError(f"no contend executable found beside {here}, in ../build or on PATH: "
                    "build it (see README) or give --bin")


def check_executable(path):
    if not os.path.exists(path):
        raise PlanError(f"--bin {path}: no such file")
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise PlanError(f"--bin {path}: not an executable file")


def resolve_binaries(bins, kind_list):
    """{kind: absolute path} from --bin (repeatable) and --kinds (builds found beside the
    first --bin, or beside the default binary)."""
    paths = list(bins or [])
    if kind_list:
        base = Path(paths[0] if paths else default_binary()).parent
        wanted = [k.strip() for k in kind_list.split(",") if k.strip()]
        if not wanted:
            raise PlanError("--kinds: empty list")
        for kind in wanted:
            if kind not in kinds.KINDS:
                raise PlanError(f"--kinds: unknown kind {kind!r} (known: {','.join(kinds.KINDS)})")
            path = str(kinds.executable_for(kind, base))
            if path not in paths:
                paths.append(path)
    if not paths:
        paths = [default_binary()]
    binaries = {}
    for path in paths:
        check_executable(path)
        kind = kinds.kind_of(path)
        if kind in binaries:
            raise PlanError(f"two binaries named {kind} ({binaries[kind]}, {path}): compare "
                            "builds of the same kind as separate sweeps with 'contend-sweep "
                            "compare'")
        binaries[kind] = os.path.abspath(path)
    return binaries


def new_plan(opts):
    """The plan the options ask for, with every default filled in and checked."""
    def given(value, default):
        return default if value is None else value

    threads = grid.parse_int_list(given(opts.threads, default_threads()), "--threads", 1,
                                  kinds.MAX_THREADS)
    hold = grid.parse_int_list(given(opts.hold, DEFAULT_HOLD), "--hold", 0, kinds.MAX_COUNT)
    wait = grid.parse_int_list(given(opts.wait, DEFAULT_WAIT), "--wait", 0, kinds.MAX_COUNT)
    repeat = given(opts.repeat, DEFAULT_REPEAT)
    if repeat < 1:
        raise PlanError("--repeat must be at least 1")
    if opts.iters is not None and opts.iters < 1:
        raise PlanError("--iters must be at least 1")
    if opts.timeout <= 0:
        raise PlanError("--timeout must be positive")
    binaries = resolve_binaries(opts.bin, opts.kinds)
    seed = opts.seed if opts.seed is not None else random.SystemRandom().randrange(2**31)
    return {"kinds": sorted(binaries), "binaries": binaries, "threads": threads, "hold": hold,
            "wait": wait, "repeat": repeat, "iters_given": opts.iters, "seed": seed,
            "timeout": opts.timeout, "target_s": opts.target}


def same_sweep(old, new, opts):
    """Whether the plan in a directory is the one the options ask for again. Iterations
    and seed count only where given: left out, they are whatever the sweep chose."""
    keys = ["kinds", "threads", "hold", "wait", "repeat"]
    if opts.iters is not None:
        keys.append("iters_given")
    if opts.seed is not None:
        keys.append("seed")
    return all(old.get(k) == new.get(k) for k in keys)


def binaries_unchanged(meta, binaries):
    recorded = meta["machine"]["binaries"]
    return all(machine.sha256(path) == recorded.get(kind, {}).get("sha256")
               for kind, path in binaries.items())


def default_out():
    return "contend-sweep-" + results.now_iso()[:19].replace(":", "").replace("T", "-")


def prepare(opts):
    """(out, plan, meta) for 'run': meta is None for a new sweep, the directory's own for
    a sweep that is resumed or continued."""
    if opts.resume:
        given = opts.grid_options()
        if given:
            raise PlanError(f"--resume reads the sweep from {opts.resume}: do not give "
                            f"--{given[0]}")
        out = opts.resume
        meta_path = os.path.join(out, "meta.json")
        if not os.path.exists(meta_path):
            raise PlanError(f"--resume {out}: no sweep there (no meta.json)")
        meta = results.read_json(meta_path)
        plan = meta["plan"]
        for path in plan["binaries"].values():
            check_executable(path)
        for kind, path in plan["binaries"].items():
            if not binaries_unchanged(meta, {kind: path}):
                raise PlanError(f"--resume: {path} has changed since the sweep began; its "
                                "results would not be comparable")
        return out, plan, meta

    plan = new_plan(opts)
    out = opts.out or default_out()
    meta_path = os.path.join(out, "meta.json")
    if os.path.exists(meta_path):
        meta = results.read_json(meta_path)
        if not same_sweep(meta["plan"], plan, opts) or not binaries_unchanged(
                meta, plan["binaries"]):
            raise PlanError(f"{out} holds a different sweep: choose another --out, or "
                            f"'run --resume {out}' to complete that one")
        print(f"continuing the sweep in {out}", file=sys.stderr)
        return out, meta["plan"], meta
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        raise PlanError(f"{out} exists and is not a sweep directory")
    return out, plan, None
