"""glibc tunables as a dimension of the grid: --tunable NAME=V1,V2 runs every point once
per value, with the matching GLIBC_TUNABLES in the run's environment (glibc reads it in a
static executable too).

glibc silently ignores a tunable it does not know, so a misspelt name would measure the
default while the records claim otherwise: names (and numeric ranges) are checked against
what the loader of the same glibc version lists.
"""
import platform
import re
import subprocess

from .grid import PlanError

LOADER = "/lib64/ld-linux-x86-64.so.2"
NAME = re.compile(r"^glibc\.[A-Za-z0-9_]+\.[A-Za-z0-9_]+$")
VALUE = re.compile(r"^[A-Za-z0-9_.+-]+$")


def parse(options):
    """{name: [values]} from repeated NAME=V1,V2 options, in the order given."""
    tunables = {}
    for option in options or []:
        name, sep, values = option.partition("=")
        name = name.strip()
        if not sep or not NAME.match(name):
            raise PlanError(f"--tunable {option!r}: expected glibc.<namespace>.<name>=V1,V2")
        if name in tunables:
            raise PlanError(f"--tunable {name} given twice")
        listed = [v.strip() for v in values.split(",")]
        if not all(VALUE.match(v) for v in listed) or len(set(listed)) != len(listed):
            raise PlanError(f"--tunable {option!r}: values are plain words or numbers, "
                            "each once, separated by commas")
        tunables[name] = listed
    return tunables


def known(loader=LOADER):
    """{name: (min, max) or None} as this system's loader lists them; None if it cannot."""
    try:
        text = subprocess.run([loader, "--list-tunables"], capture_output=True, text=True,
                              timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = {}
    for line in text.splitlines():
        m = re.match(r"^(glibc\.\S+): .*\(min: (\S+), max: (\S+)\)", line)
        if m:
            try:
                found[m.group(1)] = (int(m.group(2), 0), int(m.group(3), 0))
            except ValueError:
                found[m.group(1)] = None
        elif line.startswith("glibc."):
            found[line.split(":", 1)[0]] = None
    return found or None


def check(tunables, glibc_versions, loader=LOADER):
    """Refuses unknown names and out-of-range numbers where the binaries' glibc is the
    system's; returns a note where the names could not be checked, else None."""
    if not tunables:
        return None
    system = platform.libc_ver()[1]
    # A dynamic binary runs the system's own glibc.
    versions = sorted({system if v.endswith(" (shared)") else v for v in glibc_versions})
    if versions != [system]:
        return ("tunable names not checked: the binaries' glibc (%s) is not the system's "
                "(%s), whose loader lists them" % (", ".join(versions), system or "unknown"))
    listed = known(loader)
    if listed is None:
        return "tunable names not checked: %s --list-tunables did not answer" % loader
    for name, values in tunables.items():
        if name not in listed:
            raise PlanError(f"--tunable {name}: glibc {system} has no such tunable (it would "
                            f"be ignored silently); see {loader} --list-tunables")
        bounds = listed[name]
        for v in values:
            try:
                number = int(v, 0)
            except ValueError:
                continue
            if bounds and not bounds[0] <= number <= bounds[1]:
                raise PlanError(f"--tunable {name}={v}: outside {bounds[0]} to {bounds[1]}")
    return None
