"""What a test host that answers as a 64-bit Arm machine needs here (ssh_hosts.py beside it
makes the host): aarch64 executables run through qemu user-mode, registered with the
kernel's binfmt_misc, and a PATH for the host's sessions made of a static arm64 busybox's
commands, so that every command the sweep runs there (sh, uname, sha256sum, timeout,
contend) is an aarch64 program and `uname -m` answers aarch64, as qemu reports the guest's
machine.

What it proves: the tool reads each host's machine there, picks and copies the matching
executable, and the host runs it. What it does not: the CPU is this machine's, emulated
instruction by instruction, so timings mean nothing, and the files the kernel serves
(/proc/cpuinfo above all) are this x86-64 machine's.
Needs root (binfmt_misc), qemu-user-static, the aarch64 cross compiler and apt-get (the
busybox is fetched once, by tools/fetch-arm-guest, with the Arm guest's kernel).
"""
import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINFMT = "/proc/sys/fs/binfmt_misc"
RULE = "/usr/lib/binfmt.d/qemu-aarch64.conf"
# The commands a sweep runs on a host (hostrun.py, hostfacts.py), and a few a person
# trying it needs.
COMMANDS = ("sh", "uname", "cat", "grep", "head", "mktemp", "timeout", "sha256sum", "env",
            "rm", "mv", "chmod", "ls", "kill", "sleep")


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True)


def register_qemu():
    """(True, None) once aarch64 executables run here through qemu, else (False, why)."""
    if os.geteuid() != 0:
        return False, "an aarch64 test host needs root (binfmt_misc)"
    if not os.path.exists(RULE):
        return False, "qemu-user-static not installed (%s)" % RULE
    if not os.path.exists(os.path.join(BINFMT, "register")):
        done = run("mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT)
        if done.returncode != 0 and not os.path.exists(os.path.join(BINFMT, "register")):
            return False, "binfmt_misc cannot be mounted: " + done.stderr.strip()
    entry = os.path.join(BINFMT, "qemu-aarch64")
    if not os.path.exists(entry):
        with open(RULE) as f:
            rule = f.read().strip()
        try:
            with open(os.path.join(BINFMT, "register"), "w") as f:
                f.write(rule)
        except FileExistsError:
            pass  # another test process registered it meanwhile
    with open(entry) as f:
        if f.readline().strip() != "enabled":
            return False, "qemu-aarch64 is registered with binfmt_misc but disabled"
    return True, None


def busybox():
    """(path of the static arm64 busybox, None), or (None, why)."""
    done = run(os.path.join(ROOT, "tools", "fetch-arm-guest"))
    if done.returncode != 0:
        return None, "no arm64 busybox: " + (done.stderr.strip() or "fetch-arm-guest failed")
    # It lists the guest's kernel and its busybox.
    found = [line for line in done.stdout.splitlines() if line.endswith("/bin/busybox")]
    if not found:
        return None, "fetch-arm-guest named no busybox: " + done.stdout.strip()
    return found[0], None


class BuildFailed(AssertionError):
    """The aarch64 build broke with its compiler installed: the code's fault, never a skip."""


def arm_contend(work):
    """(directory of the aarch64 contend executables, None), or (None, why) where the
    cross compiler is missing: CONTEND_ARM_DIR as given, else cross-built into `work`
    (again only where it is stale). BuildFailed where the build itself breaks."""
    given = os.environ.get("CONTEND_ARM_DIR")
    if given:
        return given, None
    if not shutil.which("aarch64-linux-gnu-g++"):
        return None, "g++-aarch64-linux-gnu not installed"
    configure = run("cmake", "-S", ROOT, "-B", work, "-DCMAKE_BUILD_TYPE=Release",
                    "-DCONTEND_BUILD_TESTS=OFF",
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake",
                                                             "aarch64-linux-gnu.cmake"))
    build = configure if configure.returncode else run("cmake", "--build", work, "-j2")
    if build.returncode != 0:
        raise BuildFailed("the aarch64 build failed: " + (build.stdout + build.stderr)[-2000:])
    return work, None


def arm_path(tmp, box):
    """A directory for the host's PATH: busybox's commands, each a link to it (busybox
    runs the command its name says)."""
    where = os.path.join(tmp, "arm-bin")
    os.makedirs(where, exist_ok=True)
    for command in COMMANDS:
        link = os.path.join(where, command)
        if not os.path.lexists(link):
            os.symlink(box, link)
    return where
