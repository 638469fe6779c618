"""What the files of a sweep directory may hold, described once and checked on every read.

Every reader (report, plot, compare, run --resume) takes meta.json and summary.csv from
here, so a file edited by hand, or written by a tool of another version, is refused with
the key or line at fault instead of failing somewhere in the middle of a command.

A schema is a scalar name (SCALARS), a dict of the keys of an object (a key ending in
"?" may be absent; keys not named are allowed, for what later versions add), or a tuple:
("list", item), ("list+", item) non-empty, ("map", value) an object of any keys,
("null", schema) that or null. The checks raise ValueError with the message, without
the file's name.
"""
import csv
import io
import json
import math
import re

from .kinds import MAX_COUNT, MAX_ITERS, MAX_THREADS
from .point import build_of

# What the options of 'run' accept, and so what a plan read back may hold: a value beyond
# them (a file edited by hand) would have a resume take the machine's memory, pass contend
# a number it wraps, or wait on a timer that cannot be set.
MAX_REPEAT = 10000
MAX_TIMEOUT = 7 * 24 * 3600.0
MAX_RUNS = 1000000


def _int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _number(v):
    return (_int(v) or isinstance(v, float)) and math.isfinite(v)


SCALARS = {
    "string": (lambda v: isinstance(v, str), "a string"),
    "integer": (_int, "an integer"),
    "count": (lambda v: _int(v) and v >= 1, "an integer of 1 or more"),
    "natural": (lambda v: _int(v) and v >= 0, "an integer of 0 or more"),
    "positive": (lambda v: _number(v) and v > 0, "a finite number above 0"),
    "percentage": (lambda v: _number(v) and 0 < v < 100, "a number above 0 and below 100"),
    "threshold": (lambda v: _number(v) and 0 <= v < 1e6, "a number of 0 or more"),
    "fraction": (lambda v: _number(v) and 0 < v < 1, "a number above 0 and below 1"),
    # A limit that may be given as infinite: no limit.
    "limit": (lambda v: (_int(v) or isinstance(v, float)) and v >= 0, "a number of 0 or more"),
    "boolean": (lambda v: isinstance(v, bool), "true or false"),
    "threads": (lambda v: _int(v) and 1 <= v <= MAX_THREADS,
                "an integer from 1 to %d" % MAX_THREADS),
    "increments": (lambda v: _int(v) and 0 <= v <= MAX_COUNT,
                   "an integer from 0 to %d" % MAX_COUNT),
    "iters": (lambda v: _int(v) and 1 <= v <= MAX_ITERS, "an integer from 1 to %d" % MAX_ITERS),
    "repeat": (lambda v: _int(v) and 1 <= v <= MAX_REPEAT,
               "an integer from 1 to %d" % MAX_REPEAT),
    "timeout": (lambda v: _number(v) and 0 < v <= MAX_TIMEOUT,
                "a number of seconds above 0 and at most %g" % MAX_TIMEOUT),
    # A lock kind's name: it labels charts and records, where a control character would
    # break a line or a gnuplot string.
    "name": (lambda v: isinstance(v, str) and v != "" and not any(
        ord(c) < 32 or ord(c) == 127 for c in v), "a name without control characters"),
}

BINARY = {"path?": "string", "sha256?": "string", "glibc?": "string", "arch?": "string",
          "glibc_origin?": {"patches?": ("list", {})},
          # aarch64 executables: the form of the atomics their lock took, and why.
          "atomics?": {"form": "string", "how": "string"}}

ARM_CORE = {"implementer": "string", "implementer_name": "string", "part": "string",
            "variant": ("null", "natural"), "revision": ("null", "natural"),
            "core": "string", "cpus": "count"}

MACHINE = {
    "binaries": ("map", BINARY),
    # Every version wrote these two, and the warnings read them.
    "governors": ("list", "string"),
    "smt_sibling_groups": ("list", ("list", "natural")),
    "host_name?": "string", "cpu_model?": "string", "kernel?": "string",
    "machine?": "string", "num_cpus?": ("null", "count"),
    "usable_cpus?": ("list", "natural"), "packages?": ("list", "natural"),
    "numa_nodes?": ("list", ("list", "natural")),
    # Arm machines: their cores (from /proc/cpuinfo) and whether they have LSE atomics.
    "arm?": {"cores": ("list+", ARM_CORE), "lse_atomics": "boolean"},
    # GLIBC_TUNABLES of the environment the runs started from ("" when unset).
    "glibc_tunables?": "string",
}

META = {
    "plan": {
        "kinds": ("list+", "name"),
        "binaries": ("map", "string"),
        # Each build's executables by the machine they are for (builds.py): the binaries
        # are those of the machine that made the runs.
        "builds?": ("map", ("map", "string")),
        "threads": ("list+", "threads"),
        "hold": ("list+", "increments"),
        "wait": ("list+", "increments"),
        "repeat": "repeat",
        "seed": "integer",
        "timeout": "timeout",
        "iters": ("map", "iters"),
        "iters_given": ("null", "iters"),
        "target_s": "positive",
        "precision?": ("null", "percentage"),
        "max_repeat?": "repeat",
        # run --until-decided: the threshold, the base and the looks at the data (2);
        # the rounds of the pilot (the sweep's --repeat, or the rounds it held when it was
        # extended), and once the pilot is done the rounds fixed from it for each cell
        # it could not decide, [workers, hold, wait, rounds].
        "decide?": {"threshold": "threshold", "base": "string", "looks": "count",
                    "pilot?": "repeat", "targets?": ("list", ("list", "natural"))},
        "futex?": "boolean",
        "tunables?": ("map", ("list+", "string")),
        # Each build's lock kind, as read from its executable (grid.build_kind): plans
        # made before named each build after its kind.
        "build_kinds?": ("map", "name"),
        # "rounds" (grid.ROUNDS): the runs are made in rounds. Absent: made before.
        "order?": "string",
        # run --like: the sweep whose plan and iterations this one took.
        "like?": "string",
        # run --detail: each executable's companion, --cpus as given, and the CPUs of the
        # workers in order (a fleet's plan has none: each host places its own).
        "detail?": {"cpus": "string", "companions": ("map", "string"),
                    "placement?": {"how": "string", "cpus": ("list+", "natural"),
                                   "nodes?": ("list", "natural"),
                                   "caches?": ("list", ("list", "natural"))}},
    },
    "machine": MACHINE,
    "last_machine?": MACHINE,
    "command_lines": ("list", ("list", "string")),
    "created": "string",
    "finished?": "string",
    # A sweep stopped by a signal: when, by which, and how many of its runs it had.
    "interrupted?": {"at": "string", "signal": "string", "runs_recorded": "natural",
                     "runs_planned": "natural"},
}


# The files of a sweep directory, each described here (results.json and bench.out, other
# tools' formats, by exports.py and benchout.py), and a fleet's state file.
RUNS_FILE = "runs.csv"
SUMMARY_FILE = "summary.csv"
META_FILE = "meta.json"
RESULTS_FILE = "results.json"
BENCHOUT_FILE = "bench.out"

# The columns of runs.csv, in the file's order, described once: its writer (results.RunLog)
# and its reader (results.parse_runs) loop over them. (name, cell):
#   "text" as written; "whole" a whole number; "count?" a whole number of 1 or more, or
#   empty; "whole?" one of 0 or more, or empty; "number?" a finite number, or empty.
RUNS = [
    ("run_id", "text"), ("kind", "text"), ("threads", "whole"), ("hold", "whole"),
    ("wait", "whole"), ("tunables", "text"), ("iters", "whole"), ("rep", "whole"),
    ("status", "text"), ("exit_status", "text"), ("fastest_ns", "number?"),
    ("slowest_ns", "number?"), ("wall_s", "number?"), ("user_s", "number?"),
    ("sys_s", "number?"), ("voluntary_switches", "text"), ("involuntary_switches", "text"),
    ("sleeps_per_acquisition", "number?"), ("futex_waits_per_acquisition", "number?"),
    ("futex_wakes_per_acquisition", "number?"), ("futex_ops", "text"),
    ("cpu_migrations", "number?"), ("steal_s", "number?"), ("unpinned_workers", "text"),
    ("error", "text"), ("stderr", "text"), ("finished_at", "text"),
    # How many CPUs the run's workers were pinned to; a steal share is taken against them.
    ("worker_cpus", "count?"),
    # The run's build (--bin NAME=PATH, or its kind), its round (grid.ROUNDS), and the CPU
    # time other processes took from its CPUs.
    ("build", "text"), ("round", "whole?"), ("other_s", "number?")]
RUN_COLUMNS = [name for name, _ in RUNS]


# Numbers as the writer writes them: int() and float() also read '1_0', ' 1' and
# digits of other scripts ('１'), which no sweep wrote.
WRITTEN_INT = re.compile(r"-?[0-9]+")
# Not finite, in any spelling, is read to be named as such (check_figures).
WRITTEN_FLOAT = re.compile(r"-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?"
                           r"|[-+]?(?i:inf|infinity|nan)")


def written_int(text):
    if not WRITTEN_INT.fullmatch(text):
        raise ValueError(text)
    return int(text)


def written_float(text):
    if not WRITTEN_FLOAT.fullmatch(text):
        raise ValueError(text)
    return float(text)


def run_value(cell, text):
    """A runs.csv cell read as its column holds it: text as it is, a number as a number
    (None where it may be empty and is); ValueError where it is not a number."""
    if cell == "text":
        return text
    if cell == "whole":
        return written_int(text)
    if text == "":
        return None
    return written_float(text) if cell == "number?" else written_int(text)


# runs.csv as earlier versions wrote it, newest first; each still reads (the missing
# columns empty: a row's build is then its kind, its round unknown) and is resumed in its
# own format.
RUN_HEADERS_BEFORE = [
    # Before builds were named and run in rounds, and other processes' time recorded.
    RUN_COLUMNS[:-3],
    # Before each run said how many CPUs its workers were pinned to: the steal share is
    # taken against the CPU count meta.json recorded for the machine.
    RUN_COLUMNS[:-4],
    # Before the per-run counters and the tunables.
    [c for c in RUN_COLUMNS[:-4] if c not in (
        "tunables", "futex_waits_per_acquisition", "futex_wakes_per_acquisition",
        "futex_ops", "cpu_migrations", "steal_s")],
]

# fleet.json: a fleet sweep's state (fleet_store.py), written by the fleet's parent as it
# goes. Each host's record names the host as given, its directory (hostargs.dir_name of it)
# and its state; a host's directory on the machine while one exists (remote_dir).
FLEET_FILE = "fleet.json"
FLEET_STATES = ("pending", "running", "complete", "failed", "lost", "refused", "skipped",
                "interrupted")
SCALARS["host state"] = (lambda v: v in FLEET_STATES, "one of " + ", ".join(FLEET_STATES))
FLEET = {
    # The sweep every host runs, as meta.json's plan, and each binary's sha256 by kind.
    "plan": {},
    "binaries": {},
    "hosts": ("list", {"host": "string", "dir": "string", "state": "host state",
                       "remote_dir?": ("null", "string"), "note?": "string"}),
    "created?": "string", "updated?": "string",
    "ssh_config?": ("null", "string"), "ssh_options?": ("list", "string"),
    "keep_going?": "boolean",
}


def shown(value):
    """A value as the message quotes it: JSON, on one line, cut short."""
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def expected(schema):
    if isinstance(schema, str):
        return SCALARS[schema][1]
    if isinstance(schema, dict) or schema[0] == "map":
        return "an object"
    if schema[0] == "null":
        return expected(schema[1]) + " or null"
    return "a list" if schema[0] == "list" else "a non-empty list"


def fits(value, schema):
    """Whether the value itself (not its items) has the schema's type."""
    if isinstance(schema, str):
        return SCALARS[schema][0](value)
    if isinstance(schema, dict) or schema[0] == "map":
        return isinstance(value, dict)
    if schema[0] == "null":
        return value is None or fits(value, schema[1])
    return isinstance(value, list) and (schema[0] == "list" or bool(value))


def conform(value, schema, key):
    """Raises ValueError naming the first key (dotted, with list indexes) at fault."""
    if not fits(value, schema):
        raise ValueError(f"{key} is {shown(value)}, not {expected(schema)}")
    if isinstance(schema, dict):
        for name, inner in schema.items():
            optional = name.endswith("?")
            name = name.rstrip("?")
            where = f"{key}.{name}" if key else name
            if name in value:
                conform(value[name], inner, where)
            elif not optional:
                raise ValueError(f"no key {where}")
    elif isinstance(schema, tuple) and schema[0] == "map":
        for name, item in value.items():
            conform(item, schema[1], f"{key}.{name}")
    elif isinstance(schema, tuple) and schema[0] == "null":
        if value is not None:
            conform(value, schema[1], key)
    elif isinstance(schema, tuple):
        for i, item in enumerate(value):
            conform(item, schema[1], f"{key}[{i}]")


def iters_key(hold, wait, threads=None):
    """How a plan keys the iterations of one cell (meta.json: plan.iters): threads/hold/wait,
    or hold/wait alone in plans made when one count served every worker count."""
    return f"{hold}/{wait}" if threads is None else f"{threads}/{hold}/{wait}"


def iters_of(plan, threads, hold, wait):
    """The iterations of the plan's runs at one cell (workers, hold, wait), shared by every
    build and setting there; an older plan's count for the hold/wait pair otherwise."""
    found = plan["iters"].get(iters_key(hold, wait, threads))
    return found if found is not None else plan["iters"][iters_key(hold, wait)]


def check_iters(plan):
    """Every cell of the plan has its iterations: its own, or its hold/wait pair's."""
    for hold in plan["hold"]:
        for wait in plan["wait"]:
            missing = [t for t in plan["threads"]
                       if iters_key(hold, wait, t) not in plan["iters"]]
            if missing and iters_key(hold, wait) not in plan["iters"]:
                raise ValueError("plan.iters has no entry "
                                 f"{iters_key(hold, wait, missing[0])}")


def check_meta(meta):
    """meta.json as a sweep writes it: its types, then what its keys say of each other."""
    if not isinstance(meta, dict):
        raise ValueError("not a JSON object")
    conform(meta, META, "")
    plan = meta["plan"]
    if sorted(plan["binaries"]) != sorted(plan["kinds"]):
        raise ValueError("plan.binaries does not match plan.kinds")
    if "build_kinds" in plan and sorted(plan["build_kinds"]) != sorted(plan["kinds"]):
        raise ValueError("plan.build_kinds does not match plan.kinds")
    check_iters(plan)
    if (plan.get("precision") or plan.get("decide")) and \
            plan.get("max_repeat", 0) < plan["repeat"]:
        raise ValueError("plan.max_repeat is missing or below plan.repeat")
    settings = math.prod(len(v) for v in (plan.get("tunables") or {}).values())
    runs = (len(plan["kinds"]) * len(plan["threads"]) * len(plan["hold"]) * len(plan["wait"])
            * settings * max(plan["repeat"], plan.get("max_repeat", 0)))
    if runs > MAX_RUNS:
        raise ValueError(f"plan holds {runs} runs; a sweep holds at most {MAX_RUNS}")
    return meta


# summary.csv as earlier versions wrote it; each still reads, its missing columns empty.
SUMMARY_HEADERS_BEFORE = [
    ["kind", "threads", "hold", "wait", "iters", "runs_ok", "runs_failed",
     "fastest_median", "fastest_min", "fastest_max", "fastest_cv",
     "slowest_median", "slowest_min", "slowest_max", "slowest_cv",
     "fairness_ratio", "slowdown_fastest", "slowdown_slowest",
     "sleeps_per_acquisition", "wall_s_median"],
    ["kind", "threads", "hold", "wait", "iters", "runs_ok", "runs_failed",
     "fastest_median", "fastest_ci_low", "fastest_ci_high", "fastest_min",
     "fastest_max", "fastest_cv",
     "slowest_median", "slowest_ci_low", "slowest_ci_high", "slowest_min",
     "slowest_max", "slowest_cv", "ci_level",
     "fairness_ratio", "slowdown_fastest", "slowdown_slowest",
     "sleeps_per_acquisition", "wall_s_median", "precision_met"],
]
SUMMARY_HEADERS_BEFORE.append(
    SUMMARY_HEADERS_BEFORE[1][:24] + ["futex_waits_per_acquisition",
                                      "futex_wakes_per_acquisition", "futex_ops",
                                      "cpu_migrations", "steal_share"]
    + SUMMARY_HEADERS_BEFORE[1][24:])
# Before builds were named (a point's build is its kind) and other processes' share
# of the CPUs' time was kept.
SUMMARY_HEADERS_BEFORE.append(
    SUMMARY_HEADERS_BEFORE[2][:4] + ["tunables"] + SUMMARY_HEADERS_BEFORE[2][4:])
# The two figures contend prints per run, in its order: the fastest worker's ns per
# increment, then the slowest's. Every column and statistic made of them loops over this.
FIGURES = ("fastest", "slowest")


def _figure_columns(figure):
    return [(f"{figure}_{statistic}", "number")
            for statistic in ("median", "ci_low", "ci_high", "min", "max", "cv")]


# The columns of summary.csv, in the file's order, described once: the writer and the
# reader loop over them (the page and run's closing table show some, as they say).
# (name, cell), the cell what the file holds and how it is written: "name" (a kind or a
# build's name: text without control characters, not empty), "name?" (such a text, or
# empty), "text", ("whole", least) a whole number of at least `least`, ("one of", ...)
# one of these texts, "number" a finite number written to 6 significant digits (empty
# where there is none).
SUMMARY = (
    [("kind", "name"), ("threads", ("whole", 1)), ("hold", ("whole", 0)),
     ("wait", ("whole", 0)), ("tunables", "name?"), ("iters", ("whole", 1)),
     ("runs_ok", ("whole", 0)), ("runs_failed", ("whole", 0))]
    + _figure_columns(FIGURES[0]) + _figure_columns(FIGURES[1])
    + [("ci_level", "number"), ("fairness_ratio", "number"), ("slowdown_fastest", "number"),
       ("slowdown_slowest", "number"), ("sleeps_per_acquisition", "number"),
       ("futex_waits_per_acquisition", "number"), ("futex_wakes_per_acquisition", "number"),
       ("futex_ops", "text"), ("cpu_migrations", "number"), ("steal_share", "number"),
       # Other processes' time on the pinned CPUs, as a share of them over the run, as
       # steal_share is taken.
       ("other_share", "number"), ("wall_s_median", "number"),
       ("precision_met", ("one of", "", "yes", "no")),
       # The point's build, named on the command line (--bin NAME=PATH) or after its
       # kind; the kind column is the lock kind its executable measures. Last, so that
       # scripts that read the columns by position before it still do.
       ("build", "name")])
SUMMARY_COLUMNS = [name for name, _ in SUMMARY]
SUMMARY_CELLS = dict(SUMMARY)


def summary_text(value):
    """A summary.csv cell as the writer writes it (and the page quotes it): a number to 6
    significant digits, nothing for none."""
    if value is None:
        return ""
    return "%.6g" % value if isinstance(value, float) else str(value)


def summary_cell(column, text):
    """A summary.csv cell as the writer wrote it: a whole number, a finite number or
    empty, or text; ValueError names the column."""
    cell = SUMMARY_CELLS[column]
    if cell in ("name", "name?", "text") or cell[0] == "one of":
        if cell == "name" and not text:
            raise ValueError(f"{column} is empty")
        if cell in ("name", "name?") and not SCALARS["name"][0](text or "x"):
            raise ValueError(f"{column} {text!r} holds a control character")
        if cell[0] == "one of" and text not in cell[1:]:
            raise ValueError(f"{column} {text!r} is not %s or empty"
                             % ", ".join(t for t in cell[1:] if t))
        return text
    if cell[0] == "whole":
        # ASCII digits alone, as the writer writes them: int() also reads '1_0' and '１'.
        if not (text.isascii() and text.isdigit()) or int(text) < cell[1]:
            raise ValueError(f"{column} {text!r} is not a whole number of at least "
                             f"{cell[1]}")
        return int(text)
    if text == "":
        return None
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise ValueError(f"{column} {text!r} is not a finite number")
    return value


# Columns the writer fills together or leaves empty together.
SUMMARY_PAIRS = [("fastest_median", "slowest_median"),
                 ("futex_waits_per_acquisition", "futex_wakes_per_acquisition")]


def check_summary_row(row):
    """What the cells of one point say of each other, as the writer fills them."""
    for a, b in SUMMARY_PAIRS:
        if (row[a] is None) != (row[b] is None):
            raise ValueError(f"{a} and {b} are not both given or both empty")
    if (row["runs_ok"] > 0) != (row["fastest_median"] is not None):
        raise ValueError(f"runs_ok {row['runs_ok']} does not fit fastest_median "
                         f"{row['fastest_median']}")
    # A worker's time per increment is above 0, and the slowest worker's, run by run, is
    # at least the fastest's: so are their medians and extremes.
    for figure in FIGURES:
        for stat in ("median", "ci_low", "ci_high", "min", "max"):
            value = row.get(f"{figure}_{stat}")
            if value is not None and value <= 0:
                raise ValueError(f"{figure}_{stat} {summary_text(value)} is not above 0")
    for stat in ("median", "min", "max"):
        fastest, slowest = row.get("fastest_" + stat), row.get("slowest_" + stat)
        if fastest is not None and slowest is not None and slowest < fastest:
            raise ValueError(f"slowest_{stat} {summary_text(slowest)} is below fastest_{stat} "
                             f"{summary_text(fastest)}")


def parse_summary(data, columns=SUMMARY_COLUMNS):
    """The rows of summary.csv from its bytes, with every column of `columns` (those an
    older header lacks empty); ValueError names the line at fault."""
    lines = data.split(b"\n")
    for number, line in enumerate(lines, start=1):
        try:
            line.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError(f"line {number}: not UTF-8") from None
    reader = csv.reader(io.StringIO(data.decode("utf-8"), newline=""))
    try:
        records = [(reader.line_num, fields) for fields in reader]
    except csv.Error as e:
        raise ValueError(f"line {reader.line_num}: {e}") from None
    if not records or records[0][1] not in [columns] + SUMMARY_HEADERS_BEFORE:
        raise ValueError("line 1: not the header of a summary.csv")
    header, rows = records[0][1], []
    for number, fields in records[1:]:
        if len(fields) != len(header):
            raise ValueError(f"line {number}: {len(fields)} fields, expected {len(header)}")
        row = {k: None if SUMMARY_CELLS[k] == "number" or SUMMARY_CELLS[k][0] == "whole"
               else "" for k in columns}
        try:
            row.update((k, summary_cell(k, v)) for k, v in zip(header, fields))
            row["build"] = build_of(row)
            check_summary_row(row)
        except ValueError as e:
            raise ValueError(f"line {number}: {e}") from None
        rows.append(row)
    return rows
