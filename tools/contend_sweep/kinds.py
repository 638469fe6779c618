"""What the Python side knows about the contend executables, in one place.

The limits are contend's own (src/run_state.hpp, and the int32_t it reads iterations
into) and the lock kinds are the build's (CONTEND_LOCK_KINDS in CMakeLists.txt); a test
fails if either copy drifts. Adding a lock kind means its lock calls in
src/lock_kind.hpp, its name in CONTEND_LOCK_KINDS, its man page, and one entry in
TABLE below: everything else on this side reads the table.
"""
import struct
from pathlib import Path
from typing import NamedTuple

from . import elf

# Workers a run can have: the size of the run state's arrays.
MAX_THREADS = 128
# Largest magnitude of a hold or wait count: half of RAND_MAX, rounded down.
MAX_COUNT = 1073741823
# Iterations a run can do: contend reads them into an int32_t.
MAX_ITERS = 2**31 - 1


class LockKind(NamedTuple):
    """The facts of one lock kind.

    lock: the glibc object the executable locks ("mutex" or "spin").
    mutex_type: the kind field glibc stores in a mutex of this kind (what gdb reads to
        check the executable), None for a lock that is no mutex.
    futex: the private futex operations a contended lock makes, as (number, word) pairs:
        the one a waiter sleeps (or takes the lock) in, then the one an owner wakes (or
        hands over) with; None for a kind that never sleeps in the kernel.
    """
    name: str
    lock: str
    mutex_type: object
    futex: object


# Lock kinds, in the order the build lists them.
TABLE = (
    LockKind("default", "mutex", 0, ((128, "wait"), (129, "wake"))),       # FUTEX_WAIT/WAKE
    LockKind("adaptive", "mutex", 3, ((128, "wait"), (129, "wake"))),
    LockKind("pi", "mutex", 32, ((134, "lock_pi"), (135, "unlock_pi"))),  # FUTEX_(UN)LOCK_PI
    LockKind("spin", "spin", None, None),
)
KINDS = tuple(k.name for k in TABLE)
BY_NAME = {k.name: k for k in TABLE}
DEFAULT_KIND = KINDS[0]


def futex_numbers(kind):
    """The futex operations to count for `kind`: none for a kind the table does not know
    (a renamed build), whose calls cannot be told apart."""
    known = BY_NAME.get(kind)
    return tuple(op for op, _ in known.futex) if known and known.futex else ()


def futex_words(kind):
    """('wait', 'wake') or what the kind's operations are instead; None where unknown or
    the kind never sleeps."""
    known = BY_NAME.get(kind)
    return tuple(word for _, word in known.futex) if known and known.futex else None


def never_sleeps(kind):
    """What a record says of the futex calls of a kind that never enters the kernel; None
    for the others."""
    known = BY_NAME.get(kind)
    if known and known.futex is None:
        return f"none (a {known.name} lock never sleeps in the kernel)"
    return None


def sleepless_kinds():
    return [k.name for k in TABLE if k.futex is None]


def other_futex_words():
    """'lock_pi/unlock_pi for pi': the kinds whose operations are not wait and wake."""
    return ", ".join("%s for %s" % ("/".join(futex_words(k.name)), k.name) for k in TABLE
                     if k.futex and futex_words(k.name) != ("wait", "wake"))


def executable_name(kind):
    """'contend' for the default mutex, 'contend-<kind>' for the others."""
    return "contend" if kind == DEFAULT_KIND else f"contend-{kind}"


# The section each contend build carries its lock kind in, as text ending in a NUL
# (CONTEND_LOCK_KIND, defined by the build from CONTEND_LOCK_KINDS; src/main.cpp).
KIND_SECTION = ".contend_lock_kind"


def kind_in(path):
    """The lock kind an executable measures, as it says itself; for an executable that
    does not (built before it carried its kind, or no contend at all), what its file
    name says."""
    try:
        with open(path, "rb") as f:
            mark = elf.section_bytes(f.read(), KIND_SECTION)
    except (OSError, elf.ElfError, struct.error):
        mark = None
    name = mark.split(b"\0", 1)[0].decode("ascii", "replace") if mark else ""
    if name and name.isprintable():
        return name
    return kind_of(path)


def kind_of(path):
    """The lock kind an executable measures, from its file name; any other name is
    its own kind, so that renamed builds of one kind can be swept side by side."""
    name = Path(path).name
    if name == "contend":
        return DEFAULT_KIND
    return name[len("contend-"):] if name.startswith("contend-") else name


def executable_for(kind, directory):
    """The build of `kind` that sits in `directory`."""
    return Path(directory) / executable_name(kind)
