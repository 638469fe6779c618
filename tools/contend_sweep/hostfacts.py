"""What a host is: its machine (uname -m) before anything is copied there, then
machine.describe's facts and the perf probe, read there through its shell. The facts
script uses head, grep, cat and getconf besides what a run needs; a fact whose command is
missing there is recorded as unknown."""
import os
import re
import secrets
import tempfile

from . import counters, machine, placement, stops
from .ssh import (HostLost, HostRefused, clock_value, last_line, lost_words, q,
                  remote_command, script, section, sections, shell_command)


def host_machine(host, conn):
    """The host's machine as it names it itself (uname -m): which executables it runs."""
    token = secrets.token_hex(8)
    status, out, err = remote_command(host, conn, script(
        section(token, "machine"), "uname -m", section(token, "end")))
    found = sections(out, token)
    arch = found.get("machine", "").strip()
    if "end" not in found or not arch or "\n" in arch:
        raise HostRefused("uname -m did not name its machine (%s)" % (
            last_line(err) or last_line(arch) or "ssh exit status %s" % status))
    return arch


# A machine's own id: systemd's, or D-Bus's where there is no systemd's.
MACHINE_ID_FILES = ("/etc/machine-id", "/var/lib/dbus/machine-id")
MACHINE_ID = re.compile(r"[0-9a-f]{32}")


def machine_id(host, conn):
    """The host's machine id, which tells one machine reached under two names (a user,
    an alias, an address); None where it has none, or none as machine-id(5) writes it."""
    token = secrets.token_hex(8)
    status, out, err = remote_command(host, conn, script(
        section(token, "id"), " || ".join("cat %s 2>/dev/null" % path
                                          for path in MACHINE_ID_FILES) + " || :",
        section(token, "end")))
    found = sections(out, token)
    if "end" not in found:
        raise HostRefused("its machine id could not be read (%s)" % (
            last_line(err) or "ssh exit status %s" % status))
    said = found["id"].strip()
    return said if MACHINE_ID.fullmatch(said) else None


SYS_FILES = ("/sys/devices/system/cpu/cpu[0-9]*/topology/thread_siblings_list",
             "/sys/devices/system/cpu/cpu[0-9]*/topology/physical_package_id",
             "/sys/devices/system/cpu/cpu[0-9]*/cpufreq/scaling_governor",
             "/sys/devices/system/node/node[0-9]*/cpulist")


# The host's /proc/cpuinfo is read up to this many bytes: an Arm server's lists each of
# hundreds of CPUs in a few lines, well below it, and a host cannot flood the sweep.
CPUINFO_LIMIT = 1 << 20
# The facts script's sections: each a section's name and the command that prints it.
FACT_COMMANDS = (
    ("host", "uname -n"),
    ("kernel", "uname -r"),
    ("machine", "uname -m"),
    # The whole of it: Arm has no 'model name', its cores are told by several fields.
    ("cpuinfo", "head -c %d /proc/cpuinfo" % CPUINFO_LIMIT),
    ("usable", "grep '^Cpus_allowed_list' /proc/self/status"),
    ("tunables", "printf '%s' \"${GLIBC_TUNABLES-}\""),
    ("ticks", "getconf CLK_TCK"),
    ("load", "cat /proc/loadavg"))


# What placement.py reads of a machine's topology besides SYS_FILES' nodes and cores.
PLACEMENT_FILES = ("/sys/devices/system/cpu/online",
                   "/sys/devices/system/cpu/cpu[0-9]*/topology/thread_siblings_list",
                   "/sys/devices/system/cpu/cpu[0-9]*/topology/physical_package_id",
                   "/sys/devices/system/cpu/cpu[0-9]*/cache/index[0-9]*/level",
                   "/sys/devices/system/cpu/cpu[0-9]*/cache/index[0-9]*/shared_cpu_list",
                   "/sys/devices/system/node/node[0-9]*/cpulist")


def sysfs_lines(token, paths):
    """Script lines printing the host's CPU directories and the files `paths` match, as
    sysfs_tree reads them back."""
    return ["for d in /sys/devices/system/cpu/cpu[0-9]*; do [ -d \"$d\" ] && %s && "
            "echo \"$d\"; done" % section(token, "dir"),
            "for f in %s; do [ -r \"$f\" ] && %s && echo \"$f\" && cat \"$f\"; done"
            % (" ".join(paths), section(token, "file"))]


def facts_script(token):
    return script(
        *(line for name, command in FACT_COMMANDS
          for line in (section(token, name), command)),
        *sysfs_lines(token, SYS_FILES),
        section(token, "end"))


def place_workers(host, conn, how, workers, placed=None):
    """placement.record of --cpus `how` for `workers` workers on the host's topology and
    the CPUs a process may use there, or of `placed`, the CPUs its sweep placed them on
    when it began (a resume), checked there; HostRefused naming what cannot be met."""
    token = secrets.token_hex(8)
    status, out, err = remote_command(host, conn, script(
        section(token, "usable"), "grep '^Cpus_allowed_list' /proc/self/status",
        *sysfs_lines(token, PLACEMENT_FILES), section(token, "end")))
    found = sections(out, token)
    if "end" not in found:
        raise HostRefused("its CPUs' topology could not be read (%s)" % (
            last_line(err) or "ssh exit status %s" % status))
    usable = found["usable"].partition(":")[2].strip()
    with tempfile.TemporaryDirectory(prefix="contend-sys-") as root:
        sysfs_tree(root, out, token)
        try:
            usable = set(machine.cpu_list(usable)) if usable else None
            if placed:
                placement.check_placed(placed, root, usable)
            cpus = placed or placement.choose(how, workers, root, usable)
            return placement.record(how, cpus, root, usable)
        except placement.PlacementError as e:
            raise HostRefused(placement.refusal_words(e, how, workers)) from None
        except ValueError as e:  # a sysfs file there that says no CPU list or number
            raise HostRefused("its CPUs' topology could not be read (%s)" % e) from None


def sysfs_tree(root, text, token):
    """The host's sysfs files the machine reader reads, rebuilt under root."""
    for part in text.split("\n@@%s " % token)[1:]:
        name, _, body = part.partition("\n")
        path, _, content = body.partition("\n")
        if name not in ("dir", "file") or not path.startswith("/sys/") or ".." in path:
            continue
        local = os.path.join(root, path.lstrip("/"))
        if name == "dir":
            os.makedirs(local, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(local), exist_ok=True)
            with open(local, "w") as f:
                f.write(content)


def describe_host(job, binaries, max_threads, pinned=None):
    """machine.describe's facts, read on the host; the binaries' from the local files
    whose copies were checked there."""
    token = secrets.token_hex(8)
    status, out, err = shell_command(job.shell, facts_script(token))
    stops.check_stop()
    found = sections(out, token)
    if "end" not in found:
        raise HostLost(lost_words(status, err))
    root = tempfile.mkdtemp(dir=job.scratch, prefix="sys-")
    sysfs_tree(root, out, token)
    said = read_facts(found)
    # The lock's atomics on an Arm host: the form its CPU has them in.
    lse = said["arm"]["lse_atomics"] if "arm" in said else None
    return {
        **said,
        **machine.topology(max_threads, root, pinned),
        "governors": machine.governors(root) or ["unknown (no cpufreq)"],
        "binaries": {kind: machine.binary_facts(path, lse) for kind, path in binaries.items()},
        "ssh_host": job.host["text"],
    }


def read_facts(found):
    """The facts the script's sections give by themselves, as machine.describe names
    them: the host, its CPU (on Arm its cores and atomics, read from its /proc/cpuinfo),
    the CPUs a process may use there, the kernel, the tunables, the load, the clock."""
    cpuinfo = found.get("cpuinfo", "")
    on_arm = machine.arm_facts(cpuinfo)
    usable = found["usable"].partition(":")[2].strip()
    return {
        "host_name": found["host"].strip(),
        "cpu_model": machine.cpu_model(cpuinfo, otherwise="unknown"),
        **({"arm": on_arm} if on_arm else {}),
        "usable_cpus": machine.cpu_list(usable) if usable else [],
        "kernel": found["kernel"].strip(),
        "machine": found["machine"].strip(),
        "glibc_tunables": found["tunables"].strip("\n"),
        "load_avg": [clock_value(v, 0.0) for v in found["load"].split()[:3]],
        "clock_ticks": int(clock_value(found["ticks"], 100)) or 100,
    }


def probe_host(job):
    """counters.probe on the host: (perf's and setpriv's paths there, None) where futex
    tracepoints can be counted, else (None, why)."""
    token = secrets.token_hex(8)
    code = script(
        "cd %s || exit 125" % q(job.remote_dir),
        section(token, "perf"), "command -v perf || :",
        section(token, "setpriv"), "command -v setpriv || :",
        "p=$(command -v perf) && \"$p\" stat -x , -o probe.out -e %s -- true "
        ">/dev/null 2>probe.err; s=$?" % q(counters.EVENT),
        section(token, "status"), 'echo "${s:-127}"',
        section(token, "out"), "cat probe.out 2>/dev/null",
        section(token, "err"), "cat probe.err 2>/dev/null; rm -f probe.out probe.err",
        section(token, "end"))
    status, out, err = shell_command(job.shell, code)
    stops.check_stop()
    found = sections(out, token)
    if "end" not in found:
        raise HostLost(lost_words(status, err))
    perf = found["perf"].strip()
    if not perf:
        return None, "perf not found on %s" % job.host["text"]
    why = counters.probe_verdict(int(found["status"].strip() or 1), found["out"],
                                 found["err"])
    if why:
        return None, "%s on %s" % (why, job.host["text"])
    return {"perf": perf, "setpriv": found["setpriv"].strip()}, None
