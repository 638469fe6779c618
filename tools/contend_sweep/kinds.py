"""What the Python side knows about the contend executables, in one place.

The limits are contend's own (src/run_state.hpp) and the lock kinds are the build's
(CONTEND_LOCK_KINDS in CMakeLists.txt); a test fails if either copy drifts.
"""
from pathlib import Path

# Workers a run can have: the size of the run state's arrays.
MAX_THREADS = 128
# Largest magnitude of a hold or wait count: half of RAND_MAX, rounded down.
MAX_COUNT = 1073741823

# Lock kinds, in the order the build lists them.
KINDS = ("default", "adaptive", "pi", "spin")
DEFAULT_KIND = "default"


def executable_name(kind):
    """'contend' for the default mutex, 'contend-<kind>' for the others."""
    return "contend" if kind == DEFAULT_KIND else f"contend-{kind}"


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


def iters_key(hold, wait):
    """How a plan keys the iterations of one hold/wait pair (meta.json: plan.iters)."""
    return f"{hold}/{wait}"
