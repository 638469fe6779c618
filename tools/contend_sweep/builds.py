"""A build under one name with one executable per architecture: the architecture read from
the executable's ELF header, never from its file name, and the executable a machine runs
chosen by what that machine says it is (`uname -m`).

A plan keeps them as {build: {architecture: path}}. A file that is not ELF (a script
standing in for contend) says no architecture: it is kept under ANY and runs anywhere,
alone in its build, since nothing would tell it from another of the same build.
"""
import platform

from . import elf
from .exits import UsageError

ANY = "any"


def architecture(path):
    """The machine `path` is built for, as `uname -m` names it; ANY for a file that is not
    ELF."""
    with open(path, "rb") as f:
        return elf.machine_of(f.read(64)) or ANY


def group(entries):
    """{name: {architecture: path}} from [(name, path)] in the order given: several paths
    under one name are one build for several machines, each of its own architecture."""
    found = {}
    for name, path in entries:
        arch = architecture(path)
        variants = found.setdefault(name, {})
        if arch in variants or (variants and ANY in (arch, *variants)):
            other = variants.get(arch) or next(iter(variants.values()))
            if arch == ANY or ANY in variants:
                raise UsageError(
                    f"two builds named {name} ({other}, {path}), and "
                    f"{path if arch == ANY else other} is not an ELF executable, whose "
                    "machine could tell them apart: name them apart, e.g. --bin base=PATH "
                    "--bin new=PATH")
            raise UsageError(
                f"two builds named {name} ({other}, {path}), both for {arch}: name them "
                "apart, e.g. --bin base=PATH --bin new=PATH; one name holds one "
                "executable per architecture")
        variants[arch] = path
    return found


def of_plan(plan):
    """A plan's builds by architecture; a plan made before they were kept ran each build's
    one executable wherever it ran."""
    return plan.get("builds") or {n: {ANY: p} for n, p in plan["binaries"].items()}


def executables(plan):
    """Every path a plan may run, once each."""
    return sorted({p for variants in of_plan(plan).values() for p in variants.values()})


def architectures_text(builds):
    """'base (x86_64), new (x86_64, aarch64)': what the builds were given for."""
    return ", ".join("%s (%s)" % (name, ", ".join(
        "any machine" if a == ANY else a for a in variants))
        for name, variants in sorted(builds.items()))


def missing(builds, arch):
    """The builds with no executable for `arch`."""
    return [n for n, variants in sorted(builds.items())
            if arch not in variants and ANY not in variants]


def choose(builds, arch):
    """{name: path} of the executables a machine of `arch` runs; None where a build has
    none for it."""
    if missing(builds, arch):
        return None
    return {n: variants.get(arch) or variants[ANY] for n, variants in builds.items()}


def local(builds):
    """{name: path} of this machine's executables; refused where a build has none."""
    arch = platform.machine()
    chosen = choose(builds, arch)
    if chosen is None:
        raise UsageError(
            "this machine is %s; no executable for it in build %s: the builds are %s (give "
            "one with --bin NAME=PATH, or run them on their machines with --host)"
            % (arch, ", ".join(missing(builds, arch)), architectures_text(builds)))
    return chosen
