"""Facts about the machine and the binaries that a result must carry to be comparable."""
import glob
import hashlib
import json
import os
import platform
import re
import socket
import struct

from . import arm, elf, kinds


def read_text(path, default=""):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return default


# Where the kernel describes the CPUs and memory nodes; under another root for a copy of
# another machine's tree (an emulated server's, read off its console).
SYS_CPU = "sys/devices/system/cpu"
SYS_NODE = "sys/devices/system/node"


def cpu_model(cpuinfo=None, otherwise=None):
    """x86-64's 'model name'; on Arm, which has none, the cores and their atomics; where
    the text names neither, `otherwise`, by default this machine's processor as Python
    names it (another machine's text must not take this one's name)."""
    cpuinfo = read_text("/proc/cpuinfo") if cpuinfo is None else cpuinfo
    for line in cpuinfo.splitlines():
        # "model name\t: ..."; a line cut or garbled (another machine's text) is passed
        # over, and the next CPU's read.
        name, colon, value = line.partition(":")
        if colon and name.strip() == "model name" and value.strip():
            return value.strip()
    facts = arm.cpu_facts(cpuinfo)
    if facts:
        return arm.model_text(facts)
    if otherwise is not None:
        return otherwise
    return platform.processor() or "unknown"


def governors(root="/"):
    """The distinct cpufreq governors in use, or [] where the kernel exposes none."""
    paths = glob.glob(os.path.join(root, SYS_CPU, "cpu[0-9]*/cpufreq/scaling_governor"))
    return sorted({read_text(p) for p in paths} - {""})


def cpu_list(text):
    """'0-2,4' -> [0, 1, 2, 4]"""
    cpus = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.extend(range(int(a), int(b) + 1))
        elif part.strip():
            cpus.append(int(part))
    return cpus


def smt_siblings(cpus, root="/"):
    """Groups of CPUs among `cpus` that are SMT siblings of one another."""
    groups = set()
    for cpu in cpus:
        text = read_text(os.path.join(root, SYS_CPU, "cpu%d/topology/thread_siblings_list"
                                      % cpu))
        if not text:
            continue
        shared = tuple(c for c in cpu_list(text) if c in cpus)
        if len(shared) > 1:
            groups.add(shared)
    return sorted(groups)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def glibc_version(binary, data=None):
    """The version of the C library linked into a static binary, read from its symbol
    __nptl_version by the ELF reader (no binutils needed); a dynamic binary runs the
    machine's shared glibc, which is reported as such."""
    try:
        if data is None:
            with open(binary, "rb") as f:
                data = f.read()
        if elf.is_dynamic(data):
            libc = platform.libc_ver()[1]
            return "%s (shared)" % libc if libc else "unknown (shared)"
        raw = elf.symbol_bytes(data, "__nptl_version", 16)
    except (OSError, elf.ElfError, struct.error):
        return "unknown"
    version = (raw or b"").split(b"\0", 1)[0].decode("ascii", "replace")
    return version if re.fullmatch(r"\d+\.\d+(\.\d+)?", version) else "unknown"


def cpu_count(root="/"):
    """CPUs configured, as sysconf counts them: the cpuN directories of the tree."""
    if root == "/":
        return os.cpu_count()
    found = [d for d in os.listdir(os.path.join(root, SYS_CPU)) if re.fullmatch(r"cpu\d+", d)]
    return len(found) or None


def numa_nodes(root="/"):
    """The CPUs of each NUMA node, by node number; [] where the kernel shows no nodes."""
    nodes = {}
    for path in glob.glob(os.path.join(root, SYS_NODE, "node[0-9]*", "cpulist")):
        number = int(re.search(r"node(\d+)", path).group(1))
        nodes[number] = cpu_list(read_text(path))
    return [nodes[n] for n in sorted(nodes)]


def topology(max_threads, root="/", pinned=None):
    """Where the workers of a run of max_threads land: the CPU count, the SMT siblings and
    sockets among the CPUs they are pinned to (CPU i for worker i, or `pinned`, the CPUs
    of run --detail's placement in worker order), and the NUMA nodes."""
    cpus = cpu_count(root)
    pinned = list(range(min(max_threads, cpus or 1))) if pinned is None else list(pinned)
    return {
        "num_cpus": cpus,
        "smt_sibling_groups": [list(g) for g in smt_siblings(pinned, root)],
        # The socket of each worker's CPU, in worker order.
        "packages": [int(read_text(os.path.join(root, SYS_CPU, "cpu%d/topology/"
                                                "physical_package_id" % cpu), "0") or 0)
                     for cpu in pinned],
        "numa_nodes": numa_nodes(root),
    }


def glibc_origin(data):
    """Where the glibc linked into an executable came from, as a build against another
    glibc records it in the executable (symbol contend_glibc_origin: JSON with the prefix
    and, from tools/build-glibc, the source's commit or checksum and the patches); None
    for the system's glibc."""
    try:
        raw = elf.symbol_bytes(data, "contend_glibc_origin", 1 << 16)
    except (elf.ElfError, struct.error):
        return None
    if not raw:
        return None
    text = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
    try:
        record = json.loads(text)
    except ValueError:
        return {"record": text}
    return record if isinstance(record, dict) else {"record": text}


def binary_facts(path, lse=None):
    """Path, SHA-256, machine (as uname -m names it) and C library of one executable; for
    an aarch64 one, the form of the atomics its lock took on a CPU with LSE atomics (lse
    True), without (False) or not known (None)."""
    with open(path, "rb") as f:
        data = f.read()
    facts = {"path": os.path.abspath(path), "sha256": hashlib.sha256(data).hexdigest(),
             "arch": elf.machine_of(data) or "any", "glibc": glibc_version(path, data)}
    origin = glibc_origin(data)
    if origin is not None:
        facts["glibc_origin"] = origin
    kind = kinds.BY_NAME.get(kinds.kind_in(path))
    atomics = arm.lock_atomics(data, "pthread_%s_lock" % (kind.lock if kind else "mutex"), lse)
    if atomics is not None:
        facts["atomics"] = atomics
    return facts


def arm_facts(cpuinfo=None):
    """The Arm CPU facts of this machine (arm.cpu_facts), or None on another one."""
    return arm.cpu_facts(read_text("/proc/cpuinfo") if cpuinfo is None else cpuinfo)


def describe(binaries, max_threads, pinned=None):
    """The machine and binary facts recorded with every sweep (topology's `pinned`)."""
    cpuinfo = read_text("/proc/cpuinfo")
    on_arm = arm_facts(cpuinfo)
    lse = on_arm["lse_atomics"] if on_arm else None
    return {
        "host_name": socket.gethostname(),
        "cpu_model": cpu_model(cpuinfo),
        # Only on Arm: the cores' implementer, part, variant and revision, and LSE.
        **({"arm": on_arm} if on_arm else {}),
        "usable_cpus": sorted(os.sched_getaffinity(0)),
        **topology(max_threads, pinned=pinned),
        "governors": governors() or ["unknown (no cpufreq)"],
        "kernel": platform.release(),
        "machine": platform.machine(),
        "binaries": {kind: binary_facts(path, lse) for kind, path in binaries.items()},
        # glibc reads it in every run that --tunable does not give its own.
        "glibc_tunables": os.environ.get("GLIBC_TUNABLES", ""),
    }


def warnings(facts):
    """Reasons to distrust the figures, one line each."""
    lines = []
    known = [g for g in facts["governors"] if not g.startswith("unknown")]
    if known and known != ["performance"]:
        lines.append("frequency governor is %s, not performance: figures will move with the "
                     "clock" % ",".join(known))
    for group in facts["smt_sibling_groups"]:
        lines.append("CPUs %s are SMT siblings: workers pinned there share a core"
                     % ",".join(map(str, group)))
    return lines


def unbound_warning(facts, threads):
    """One line where a point has more workers than the CPUs its workers can be bound to
    (worker i to CPU i, which must be among the CPUs this process may use), else None:
    the workers past them run unpinned, sharing CPUs, and measure that."""
    usable = set(facts.get("usable_cpus") or range(facts.get("num_cpus") or 0))
    if not usable:
        return None
    most = max(threads)
    bound = sum(1 for i in range(most) if i in usable)
    if bound == most:
        return None
    over = [t for t in threads if any(i not in usable for i in range(t))]
    return ("--threads %s: more workers than CPUs that can be bound (worker i goes to "
            "CPU i; %s may be used here): at %d workers, %d run%s unpinned, sharing CPUs"
            % (",".join(map(str, over)), cpu_ranges(sorted(usable)), most, most - bound,
               "s" if most - bound == 1 else ""))


def cpu_ranges(cpus):
    """[0, 1, 2, 4] -> 'CPUs 0-2,4', as cpu_list reads it."""
    parts, start = [], None
    for i, cpu in enumerate(cpus):
        if start is None:
            start = cpu
        if i + 1 == len(cpus) or cpus[i + 1] != cpu + 1:
            parts.append("%d" % start if start == cpu else "%d-%d" % (start, cpu))
            start = None
    return ("CPU " if len(cpus) == 1 else "CPUs ") + ",".join(parts)
