"""The store of a fleet's directory: fleet.json (its format is schema.FLEET), read and
written as a sweep directory's files are (results.py). Each host's sweep is an ordinary
sweep directory beside it.
"""
import os
import re

from . import hostargs, results, schema
from .exits import UsageError


# Files of the fleet's directory beside the hosts' own: its state, its page, its charts
# (hosts.svg, hosts-pi.png, ...), its lock and the temporaries of its writers.
OWN_FILES = re.compile(r"fleet\.json|report\.html|hosts.*\.(?:svg|png)|\..*|.*\.tmp\..*")


def own_file(name):
    """Whether a host's directory called `name` would take the place of the fleet's own
    files."""
    return bool(OWN_FILES.fullmatch(name)) or results.is_own_litter(name)


def path_in(directory):
    return os.path.join(directory, schema.FLEET_FILE)


def is_fleet(directory):
    """Whether `directory` is a fleet's (its fleet.json), not one sweep's."""
    return os.path.exists(path_in(directory))


def read_state(out):
    """fleet.json of the fleet in `out`, checked; CorruptError where it is not one."""
    path = path_in(out)
    state = results.read_json(path)
    try:
        if not isinstance(state, dict):
            raise ValueError("not a JSON object")
        schema.conform(state, schema.FLEET, "")
        for h in state["hosts"]:
            if h["dir"] != hostargs.dir_name(h["host"]) or own_file(h["dir"]):
                raise ValueError(f"host {h['host']!r} has the directory {h['dir']!r}")
    except ValueError:
        raise results.CorruptError(f"{path}: not a fleet sweep's {schema.FLEET_FILE}") \
            from None
    for h in state["hosts"]:
        hostargs.parse_host(h["host"])
    return state


def host_of(directory):
    """The host whose directory of a fleet sweep `directory` is, else None: its parent
    holds fleet.json naming it (one that cannot be read, or is not a fleet's, names every
    directory there)."""
    path = os.path.abspath(directory)
    parent = os.path.dirname(path)
    if not os.path.lexists(path_in(parent)):
        return None
    try:
        hosts = read_state(parent)["hosts"]
    except (OSError, results.CorruptError, UsageError):
        return os.path.basename(path)
    return next((h["host"] for h in hosts if h["dir"] == os.path.basename(path)), None)


def write_state(out, state):
    state["updated"] = results.now_iso()
    results.write_json(path_in(out), state)


def placed_before(out, record):
    """The CPUs the sweep of the host of `record` placed its workers on (run --detail),
    or None before it began, or where its meta.json does not read (its sweep says so
    when it starts)."""
    try:
        meta = results.read_meta(os.path.join(out, record["dir"], schema.META_FILE))
        return meta["plan"]["detail"]["placement"]["cpus"]
    except (OSError, results.SweepError, KeyError, TypeError):
        return None
