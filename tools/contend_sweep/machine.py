"""Facts about the machine and the binaries that a result must carry to be comparable."""
import glob
import hashlib
import os
import platform
import re
import socket
import struct

from . import elf


def read_text(path, default=""):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return default


def cpu_model():
    for line in read_text("/proc/cpuinfo").splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def governors():
    """The distinct cpufreq governors in use, or [] where the kernel exposes none."""
    paths = glob.glob("/sys/devices/system/cpu/cpu[0-9]*/cpufreq/scaling_governor")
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


def smt_siblings(cpus):
    """Groups of CPUs among `cpus` that are SMT siblings of one another."""
    groups = set()
    for cpu in cpus:
        text = read_text("/sys/devices/system/cpu/cpu%d/topology/thread_siblings_list" % cpu)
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


def glibc_version(binary):
    """The version of the C library linked into a static binary, read from its symbol
    __nptl_version by the ELF reader (no binutils needed); a dynamic binary runs the
    machine's shared glibc, which is reported as such."""
    try:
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


def describe(binaries, max_threads):
    """The machine and binary facts recorded with every sweep."""
    pinned = list(range(min(max_threads, os.cpu_count() or 1)))
    return {
        "host_name": socket.gethostname(),
        "cpu_model": cpu_model(),
        "num_cpus": os.cpu_count(),
        "usable_cpus": sorted(os.sched_getaffinity(0)),
        "smt_sibling_groups": [list(g) for g in smt_siblings(pinned)],
        # The socket of each CPU a worker is pinned to, by CPU number.
        "packages": [int(read_text("/sys/devices/system/cpu/cpu%d/topology/"
                                   "physical_package_id" % cpu, "0") or 0) for cpu in pinned],
        "governors": governors() or ["unknown (no cpufreq)"],
        "kernel": platform.release(),
        "machine": platform.machine(),
        "binaries": {kind: {"path": os.path.abspath(path), "sha256": sha256(path),
                            "glibc": glibc_version(path)}
                     for kind, path in binaries.items()},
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
