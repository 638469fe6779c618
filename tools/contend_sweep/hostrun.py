"""Copying and running on a host: its directory made (or an earlier one taken back), the
binaries copied and checksummed there, and each contend run as one script down the host's
shell, recorded as a local run is. The host needs sh, uname, sha256sum, timeout and mktemp,
nothing else."""
import os
import re
import secrets
import tempfile
import time
from types import SimpleNamespace

from . import counters, detail, interference, machine, runner, stops, words
from .hostdir import KILL_RUN, NOT_OURS, OURS, PID_FILE, REMOTE_MARK, discard, remove_lines
from .ssh import (HostLost, HostRefused, clock_value, last_line, lost_words, q,
                  remote_command, script, section, sections, shell_command)

# A run's limit beyond its own timeout (the host's 'timeout' ends it first; this is for a
# host that stopped answering).
RUN_MARGIN = 30
TIMEOUT_EXPIRED = 124
TOOLS = ("sha256sum", "timeout", "mktemp")
# A run's files on the host stop growing here (blocks of ulimit -f, 512 bytes in a POSIX
# sh): contend prints a line, and a build that floods its output must neither fill the
# host's disk nor take longer to be read back (sh reads byte by byte) than the run's
# limit, which would have the host taken for lost.
OUTPUT_BLOCKS = 512


def remove_dir(host, conn, where):
    """Removes a directory of ours there, as hostdir.discard does, telling its note."""
    _, note = discard(host, conn, where)
    if note:
        words.say("run", note)


def prepare(host, conn, old_dir, binaries):
    """The host's private temporary directory with the binaries, checked there: a dir
    left by a session that lost the host is killed off and reused where its copies are
    intact. Returns (directory, {name: remote path}); raises HostRefused."""
    token = secrets.token_hex(8)
    code = script(
        "cd || exit 1",
        OURS,
        section(token, "missing"),
        "for t in %s; do command -v \"$t\" >/dev/null 2>&1 || echo \"$t\"; done"
        % " ".join(q(t) for t in TOOLS),
        *(stale_lines(token, old_dir) if old_dir else []),
        section(token, "new"),
        ("ours %s || " % q(old_dir) if old_dir else "")
        + '{ if d=$(mktemp -d "${TMPDIR:-/tmp}/contend-sweep.XXXXXXXX" 2>&1); then '
        'if : >"$d"/%s 2>/dev/null; then echo "$d"; else rmdir -- "$d"; '
        'echo "no room for a file in $d"; fi; else echo "$d"; fi; }' % REMOTE_MARK,
        section(token, "end"))
    status, out, err = remote_command(host, conn, code)
    found = sections(out, token)
    if "end" not in found:
        raise HostRefused("the host did not answer the set-up (%s)" % (
            last_line(err) or "ssh exit status %s" % status))
    new = found["new"].strip()
    missing = found["missing"].split()
    if old_dir and NOT_OURS in found.get("stale", ""):
        words.say("run", "%s: %s, named in fleet.json, was not made by contend-sweep "
                  "(no %s there, or not in the host's TMPDIR): left alone there"
                  % (host["text"], old_dir, REMOTE_MARK))
    if missing:
        if new.startswith("/"):
            remove_dir(host, conn, new)
        raise HostRefused("needs %s, not found there" % ", ".join(missing))
    if old_dir and found.get("stale", "").strip() == "kept":
        sums = found.get("sums", "")
        names = remote_names(binaries)
        bad = checksum_faults(old_dir, names, binaries, sums)
        if not bad:
            return old_dir, {k: old_dir + "/" + n for k, n in names.items()}
        remove_dir(host, conn, old_dir)
        raise HostRefused("%s; removed there (the next --resume copies the binaries "
                          "afresh)" % bad[0])
    if not new.startswith("/") or "\n" in new:
        raise HostRefused("no writable temporary directory (mktemp -d: %s)" % last_line(new))
    return new, copy_binaries(host, conn, new, binaries)


def stale_lines(token, old_dir):
    """A directory of a session that lost the host: whatever it still runs is killed,
    and its binaries are checksummed for reuse; what a clean-up renamed and could not
    remove goes. A directory on file that is not of this tool's making is left alone."""
    return [section(token, "stale"),
            "if ours %s.gone; then %s; fi" % (q(old_dir), remove_lines(old_dir + ".gone")),
            "if ours %s; then cd %s && %s; cd && echo kept; "
            "elif [ -e %s ] || [ -L %s ]; then echo %s; fi"
            % (q(old_dir), q(old_dir), KILL_RUN, q(old_dir), q(old_dir), NOT_OURS),
            section(token, "sums"),
            "if ours %s && cd %s; then sha256sum -- bin-* 2>&1; fi" % (q(old_dir), q(old_dir))]


def remote_names(binaries):
    """The file each binary gets in the host's directory, by its name in the plan."""
    # '+' is in no build's name: "NAME+detail", a build's companion, is a file of its own.
    return {name: "bin-" + re.sub(r"[^A-Za-z0-9._+-]", "_", name) for name in binaries}


def checksum_faults(where, names, binaries, sums):
    """What sha256sum's output shows wrong about the copies, one line each."""
    seen = {}
    for line in sums.splitlines():
        digest, _, file = line.partition("  ")
        seen[file.strip()] = digest.strip()
    faults = []
    for name, path in binaries.items():
        want = machine.sha256(path)
        got = seen.get(names[name])
        if got != want:
            faults.append("%s/%s: SHA-256 %s there, not %s as %s has" % (
                where, names[name], got or "missing", want, path))
    return faults


def copy_binaries(host, conn, where, binaries):
    """Each binary copied once into the host's directory, then checksummed there."""
    names = remote_names(binaries)
    for name, path in binaries.items():
        target = where + "/" + names[name]
        with open(path, "rb") as f:
            status, _, err = remote_command(host, conn, script(
                "cat >%s && chmod 700 %s" % (q(target), q(target))), stdin=f)
        if status != 0:
            remove_dir(host, conn, where)
            raise HostRefused("copying %s there failed: %s" % (path, last_line(err)))
    # In a section of its own: what the host's login shell prints comes first.
    token = secrets.token_hex(8)
    status, out, err = remote_command(host, conn, script(
        section(token, "sums"),
        "cd %s && sha256sum -- %s" % (q(where), " ".join(q(n) for n in names.values()))))
    bad = checksum_faults(where, names, binaries, sections(out, token).get("sums", ""))
    if status != 0 or bad:
        remove_dir(host, conn, where)
        raise HostRefused(bad[0] if bad else "sha256sum failed there: %s" % last_line(err))
    return {name: where + "/" + n for name, n in names.items()}


# Shell functions of a run's script. Only the run itself forks: on a busy host every
# process started costs milliseconds, which a run would pay. show prints a file as it
# is (a last line without its newline too); cpu_lines the cpu lines of /proc/stat,
# which come first.
RUN_FUNCTIONS = (
    "show() { while IFS= read -r l; do printf '%s\\n' \"$l\"; done <\"$1\"; "
    "[ -z \"$l\" ] || printf '%s' \"$l\"; }",
    "cpu_lines() { while IFS= read -r l; do case $l in cpu*) printf '%s\\n' \"$l\";; "
    "*) break;; esac; done </proc/stat; }")
# The clock read without a process: /proc/uptime, in hundredths of a second (a tenth of
# a percent of a calibrated run).
READ_CLOCK = "read u _ </proc/uptime; echo \"$u\""


def run_script(token, where, argv, timeout, tunables):
    """One run on the host: /proc/stat and the clock around 'timeout' + contend, started
    in the background so that its process group is on file before it is waited for."""
    env = ["env", "GLIBC_TUNABLES=" + tunables] if tunables else []
    limit = "%g" % timeout
    return script(
        "cd %s || exit 125" % q(where),
        *RUN_FUNCTIONS,
        ": >perf.out",
        # Ignored, SIGXFSZ makes a write past the limit fail rather than kill (and dump).
        "trap '' XFSZ; ulimit -f %d" % OUTPUT_BLOCKS,
        section(token, "stat0"), "cpu_lines",
        section(token, "times0"), "times",
        section(token, "t0"), READ_CLOCK,
        " ".join(q(w) for w in ["timeout", "-k", "2", limit, *env, *argv])
        + " >out 2>err </dev/null &",
        "p=$!",
        # The clean-up removes the directory after reading the file: either it finds the
        # file, or this finds the directory gone and ends the run itself.
        'echo "$p" >%s && [ -f %s ] || kill -s KILL -- -"$p" "$p" 2>/dev/null'
        % (PID_FILE, q(where + "/" + PID_FILE)),
        'wait "$p"; s=$?; : >%s' % PID_FILE,
        section(token, "t1"), READ_CLOCK,
        section(token, "times1"), "times",
        section(token, "stat1"), "cpu_lines",
        section(token, "status"), 'echo "$s"',
        section(token, "out"), "show out",
        section(token, "err"), "show err",
        section(token, "perf"), "show perf.out",
        section(token, "end"))


def children_times(text):
    """(user, system) seconds of the shell's children from the output of 'times'."""
    lines = text.strip().splitlines()
    if len(lines) < 2:
        return 0.0, 0.0
    found = re.findall(r"(\d+)m([\d.]+)s", lines[1])
    if len(found) < 2:
        return 0.0, 0.0
    return tuple(int(m) * 60 + float(s) for m, s in found[:2])


def snapshot(scratch, text):
    """A /proc/stat as the host printed it, in a file for counters to read as locally."""
    fd, path = tempfile.mkstemp(dir=scratch, prefix="stat-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


def run_on_host(job, binary, threads, iters, hold, wait, timeout, kind=None, perf=None,
                tunables="", cpus=None):
    """run_contend's counterpart: one contend run on the host, recorded as a local run
    is (resource usage from the shell's 'times'; context switches cannot be read there
    and stay empty). With cpus, binary is a contend-detail companion and worker i runs on
    cpus[i] (detail.runner_for). Raises Stopped on a stop signal, HostLost when the host
    is gone."""
    stops.check_stop()
    token = secrets.token_hex(8)
    argv = [binary, str(threads), str(iters), str(hold), str(wait)]
    if cpus is not None:
        argv.append(",".join(map(str, cpus)))
    if perf:
        tie = [perf["setpriv"], "--pdeathsig", "KILL"] if perf.get("setpriv") else []
        argv = counters.perf_argv(perf["perf"], kind, argv, "perf.out", tie)
    code = run_script(token, job.remote_dir, argv, timeout, tunables)
    started = time.monotonic()
    status, out, err = shell_command(job.shell, code, limit=timeout + RUN_MARGIN)
    local_wall = time.monotonic() - started
    stops.check_stop()
    found = sections(out, token)
    if "end" not in found:
        raise HostLost(lost_words(status, err))
    return host_record(job, found, threads, iters, timeout, kind, local_wall, bool(perf), cpus)


def host_record(job, found, threads, iters, timeout, kind, local_wall, counted, cpus=None):
    code = int(found["status"].strip() or 255)
    t0 = clock_value(found["t0"], 0.0)
    wall = max(0.0, clock_value(found["t1"], t0 + local_wall) - t0)
    user0, sys0 = children_times(found["times0"])
    user1, sys1 = children_times(found["times1"])
    usage = SimpleNamespace(ru_utime=max(0.0, user1 - user0), ru_stime=max(0.0, sys1 - sys0),
                            ru_nvcsw=0, ru_nivcsw=0)
    made = runner.make_record if cpus is None else detail.make_record
    record = made(found["out"], found["err"], code, code == TIMEOUT_EXPIRED, timeout, wall,
                  usage, threads * iters)
    for name in ("voluntary_switches", "involuntary_switches", "sleeps_per_acquisition"):
        if name in record:
            record[name] = ""
    perf_path = snapshot(job.scratch, found["perf"]) if counted else None
    record.update(counters.counted_fields(kind, perf_path, threads, iters))
    pinned = set(cpus) if cpus is not None else interference.cpus_worked_on(
        threads, job.facts["usable_cpus"] or range(job.facts["num_cpus"] or 1))
    record["worker_cpus"] = len(pinned)
    record.update(interference.fields(stat_sample(found["stat0"], pinned),
                                      stat_sample(found["stat1"], pinned),
                                      usage.ru_utime + usage.ru_stime,
                                      job.facts["clock_ticks"]))
    return record


def stat_sample(text, cpus):
    """The host's /proc/stat lines as a local run samples its own; no CPU time of this
    process is spent there (the host's shell and sshd are other processes to it). None
    where the host printed none."""
    try:
        if not any(line.startswith("cpu") for line in text.splitlines()):
            return None
        return interference.Sample(*interference.stat_ticks(text, cpus), 0.0)
    except ValueError:
        return None
