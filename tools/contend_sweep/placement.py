"""Where contend-detail's workers go: the CPU list for --cpus compact, spread or a list,
from the kernel's topology (/sys/devices/system/cpu and .../node, or a copy of another
machine's under another root).

compact fills one place before the next: a core's SMT threads, then the cores sharing its
last-level cache, then the rest of its NUMA node, then the next node. spread does the
opposite: one CPU in each node before a second in any, within a node one in each
last-level cache before a second, one on each core before a sibling thread. With two
workers, compact puts them as close as the machine allows (one core, or one cache) and
spread as far (two nodes, or two caches)."""
import glob
import os
import re

from . import machine, words

CHOICES = ("compact", "spread")


class PlacementError(Exception):
    """A --cpus that cannot be met: one line for the user."""


def _read(root, cpu, name):
    return machine.read_text(os.path.join(root, machine.SYS_CPU, "cpu%d" % cpu, name))


def online_cpus(root="/"):
    """The CPUs the kernel has online (all its cpuN directories where it says nothing)."""
    text = machine.read_text(os.path.join(root, machine.SYS_CPU, "online"))
    if text:
        return machine.cpu_list(text)
    found = glob.glob(os.path.join(root, machine.SYS_CPU, "cpu[0-9]*"))
    return sorted(int(re.search(r"cpu(\d+)$", p).group(1)) for p in found)


def last_level_cache(root, cpu):
    """The CPUs sharing `cpu`'s last-level cache (its highest cache index), as a tuple;
    () where the kernel says nothing of its caches: unknown, the same for every CPU, so
    that the cores and nodes still order them."""
    indexes = glob.glob(os.path.join(root, machine.SYS_CPU, "cpu%d" % cpu, "cache", "index[0-9]*"))
    best = None
    for path in indexes:
        level = machine.read_text(os.path.join(path, "level"), "0")
        shared = machine.read_text(os.path.join(path, "shared_cpu_list"))
        if shared and (best is None or int(level or 0) > best[0]):
            best = (int(level or 0), tuple(machine.cpu_list(shared)))
    return best[1] if best else ()


def describe(root="/", usable=None):
    """{cpu: (node, package, last-level cache, core)} for the online CPUs in `usable`
    (by default those this process may run on, when root is this machine's)."""
    if usable is None:
        usable = set(os.sched_getaffinity(0)) if root == "/" else None
    node_of = {}
    for number, cpus in enumerate(machine.numa_nodes(root)):
        for cpu in cpus:
            node_of[cpu] = number
    places = {}
    for cpu in online_cpus(root):
        if usable is not None and cpu not in usable:
            continue
        core = _read(root, cpu, "topology/thread_siblings_list")
        places[cpu] = (node_of.get(cpu, 0),
                       int(_read(root, cpu, "topology/physical_package_id") or 0),
                       last_level_cache(root, cpu),
                       tuple(machine.cpu_list(core)) if core else (cpu,))
    return places


def _rank(values):
    """Each distinct value's position in sorted order."""
    return {v: i for i, v in enumerate(sorted(set(values)))}


def order(places, how):
    """Every CPU of `places` in the order compact or spread gives them to workers."""
    cpus = sorted(places)
    if how == "compact":
        return sorted(cpus, key=lambda c: (places[c][0], places[c][1], places[c][2],
                                           places[c][3], c))

    def position(cpu, level):
        """cpu's group at `level`, ranked among the groups one level up that hold it."""
        up = places[cpu][:level]
        return _rank(places[c][level] for c in cpus if places[c][:level] == up)[places[cpu][level]]

    # The thread's place on its core, the core's in its cache, the cache's in its node and
    # package, then the node: sorted on these, the nodes alternate fastest.
    def key(cpu):
        thread = places[cpu][3].index(cpu) if cpu in places[cpu][3] else 0
        return (thread, position(cpu, 3), position(cpu, 2), position(cpu, 1), places[cpu][0],
                cpu)
    return sorted(cpus, key=key)


def check(how):
    """Raises PlacementError unless `how` is compact, spread or a CPU list: what can be
    told before a machine's topology is read."""
    if how not in CHOICES and not re.fullmatch(r"\d+(-\d+)?(,\d+(-\d+)?)*", how):
        raise PlacementError("--cpus %s: expected compact, spread or a CPU list such as "
                             "0,2,4-7" % (how or "''"))


def default_for(workers):
    """What --detail places by without --cpus: worker i on CPU i, as contend does."""
    return "0-%d" % (workers - 1)


def refusal_words(error, how, workers):
    """A refusal as the user should read it: the default placement was never typed as
    --cpus, so it is named for what it is."""
    text, prefix = str(error), "--cpus %s: " % how
    if how != default_for(workers) or not text.startswith(prefix):
        return text
    return ("--detail puts worker i on CPU i without --cpus (CPUs %s): %s; give --cpus to "
            "place them otherwise" % (how, text[len(prefix):]))


def choose(how, workers, root="/", usable=None):
    """The CPUs for `workers` workers, in order: compact, spread or a CPU list ("0,2,4-7").
    Raises PlacementError naming what cannot be met."""
    check(how)
    places = describe(root, usable)
    if how in CHOICES:
        cpus = order(places, how)
    else:
        cpus = listed(how, places)
    if len(cpus) < workers:
        raise PlacementError("--cpus %s: %s for %d workers"
                             % (how, words.count(len(cpus), "CPU"), workers))
    return cpus[:workers]


def listed(how, places):
    """The CPUs of the list `how`, in order; PlacementError at the first one not in
    `places`. A range is walked only as far as its CPUs are there: 0-99999999999 is
    refused at the machine's last CPU, not expanded."""
    cpus = []
    for part in how.split(","):
        first, _, last = part.partition("-")
        cpu = int(first)
        while cpu <= int(last or first):
            if cpu not in places:
                raise PlacementError("--cpus %s: CPU %d is not one the workers can run on"
                                     % (how, cpu))
            cpus.append(cpu)
            cpu += 1
    return cpus


def check_placed(cpus, root="/", usable=None):
    """Raises PlacementError unless every CPU a sweep placed its workers on (`cpus`, as
    meta.json keeps them) is one they can run on now: what a resume must meet."""
    places = describe(root, usable)
    for cpu in cpus:
        if cpu not in places:
            raise PlacementError("its workers were placed on CPUs %s when the sweep began, "
                                 "and CPU %d is not one they can run on now"
                                 % (",".join(map(str, cpus)), cpu))


def record(how, cpus, root="/", usable=None):
    """What meta.json keeps of a placement: how it was asked, the CPUs in order, and the
    node and last-level cache of each."""
    places = describe(root, usable)
    return {"how": how, "cpus": cpus,
            "nodes": [places[c][0] if c in places else None for c in cpus],
            "caches": [list(places[c][2]) if c in places else None for c in cpus]}
