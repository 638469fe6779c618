"""glibc tunables as a dimension of the grid: --tunable NAME=V1,V2 runs every point once
per value, with the matching GLIBC_TUNABLES in the run's environment (glibc reads it in a
static executable too).

glibc silently ignores a tunable it does not know, so a misspelt name would measure the
default while the records claim otherwise: names (and numeric ranges) are checked against
what the loader of the same glibc version lists.

glibc reads a number its own way: a leading 0 makes it octal, 0x hex, and it stops at the
first character it cannot read ("1_000" is 1, "08" is 0, "abc" is 0). A numeric value is
therefore taken only where glibc and this tool read the same number, and is recorded as
that number.
"""
import platform
import re
import string
import subprocess

from .exits import UsageError

LOADER = "/lib64/ld-linux-x86-64.so.2"
NAME = re.compile(r"^glibc\.[A-Za-z0-9_]+\.[A-Za-z0-9_]+$")
VALUE = re.compile(r"^[A-Za-z0-9_.+-]+$")
# Numbers both read alike: decimal without a leading zero, and hex after 0x.
NUMBER = re.compile(r"^(0|[1-9][0-9]*|0[xX][0-9a-fA-F]+)$")
UINT64_MAX = 2**64 - 1
NUMBER_USAGE = "a number is plain decimal without a leading zero, or hex after 0x"
# The type of a tunable the system's loader does not list: told by the value's shape.
UNKNOWN = "unknown"


def parse(options):
    """{name: [values]} from repeated NAME=V1,V2 options, in the order given."""
    tunables = {}
    for option in options or []:
        name, sep, values = option.partition("=")
        name = name.strip()
        if not sep or not NAME.match(name):
            raise UsageError(f"--tunable {option!r}: expected glibc.<namespace>.<name>=V1,V2")
        if name in tunables:
            raise UsageError(f"--tunable {name} given twice")
        listed = [v.strip() for v in values.split(",")]
        if not all(VALUE.match(v) for v in listed) or len(set(listed)) != len(listed):
            raise UsageError(f"--tunable {option!r}: values are plain words or numbers, "
                             "each once, separated by commas")
        tunables[name] = listed
    return tunables


def glibc_reads(text):
    """The number glibc's tunable parser reads from text: an optional sign, octal after
    a leading 0, hex after 0x, up to the first character it cannot read; it gives up at
    2**64 - 1 as soon as one more digit might overflow."""
    negative = text[:1] == "-"
    text = text[1:] if text[:1] in "+-" else text
    if not text[:1].isdigit():
        return 0
    base = 16 if text[:2].lower() == "0x" else 8 if text[0] == "0" else 10
    result = 0
    for ch in text[2:] if base == 16 else text:
        digit = int(ch, 16) if ch in string.hexdigits else base
        if digit >= base:
            break
        if result >= (UINT64_MAX - digit) // base:
            return UINT64_MAX
        result = result * base + digit
    return -result % 2**64 if negative else result


def number(text):
    """The number a value stands for where glibc and Python read it alike, else None."""
    if not NUMBER.match(text):
        return None
    value = int(text, 0)
    return value if glibc_reads(text) == value else None


def looks_numeric(text):
    # What glibc would start to read as a number.
    return text[:1].isdigit() or text[:1] in "+-"


def known(loader=LOADER):
    """{name: (min, max) or None} as this system's loader lists them, None for a string
    tunable (listed without a range); None if the loader cannot list them."""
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
                found[m.group(1)] = (None, None)  # numeric, bounds unreadable
        elif line.startswith("glibc."):
            found[line.split(":", 1)[0]] = None
    return found or None


def settle(name, value, bounds):
    """The value as recorded. bounds: (min, max) of a numeric tunable (None for either
    where unknown), None for a string one, UNKNOWN where the type is unknown."""
    if bounds is None or (bounds == UNKNOWN and not looks_numeric(value)):
        return value
    read = number(value)
    if read is None:
        raise UsageError(f"--tunable {name}={value}: glibc reads this as "
                         f"{glibc_reads(value)}; {NUMBER_USAGE}")
    if bounds != UNKNOWN and None not in bounds and not bounds[0] <= read <= bounds[1]:
        raise UsageError(f"--tunable {name}={value}: outside {bounds[0]} to {bounds[1]}")
    return str(read)


def check(tunables, glibc_versions, loader=LOADER):
    """(tunables as recorded, note): numbers in decimal, names and ranges checked where
    the binaries' glibc is the system's; the note says where the names could not be
    checked (None where they were). A value glibc would misread is refused everywhere:
    the types come from the system's list where it has the name, else from the value."""
    if not tunables:
        return tunables, None
    system = platform.libc_ver()[1]
    # A dynamic binary runs the system's own glibc.
    versions = sorted({system if v.endswith(" (shared)") else v for v in glibc_versions})
    listed = known(loader)
    note = None
    if versions != [system]:
        note = ("tunable names not checked: the binaries' glibc (%s) is not the system's "
                "(%s), whose loader lists them" % (", ".join(versions), system or "unknown"))
    elif listed is None:
        note = "tunable names not checked: %s --list-tunables did not answer" % loader
    settled = {}
    for name, values in tunables.items():
        if note is None and name not in listed:
            raise UsageError(f"--tunable {name}: glibc {system} has no such tunable (it would "
                             f"be ignored silently); see {loader} --list-tunables")
        bounds = (listed or {}).get(name, UNKNOWN)
        if note is not None and bounds not in (None, UNKNOWN):
            bounds = (None, None)  # another glibc's ranges may differ
        settled[name] = [settle(name, v, bounds) for v in values]
        if len(set(settled[name])) != len(values):
            raise UsageError(f"--tunable {name}: the same number given twice "
                             f"({','.join(values)})")
    return settled, note
