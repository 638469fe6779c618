"""The SSH transport of a fleet sweep: host strings, the one multiplexed connection per
host, and what runs there.

Every command a host runs is a POSIX sh script made of shlex.quote()d words, handed to
'sh -c' as one quoted word (the set-up and clean-up) or sent down the one shell a host's
sweep keeps open (its runs), so no text of the user's (a host, a path, a tunable) is ever
read by a shell as code. The host needs sh, uname, sha256sum, timeout and mktemp, nothing
else. What a script prints comes back in sections, each behind a marker line holding a token
drawn for that command, so no output of contend can pass for a marker.
"""
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

from . import counters, interference, machine, runner
from .exits import UsageError

# [USER@]HOST[:PORT] or [USER@][ADDR]:PORT: what a host name, an ssh alias or an IPv4
# address is made of, and IPv6 between brackets (with a zone).
HOST_PATTERN = re.compile(r"(?:(?P<user>[A-Za-z0-9_][A-Za-z0-9._-]*)@)?"
                          r"(?:(?P<name>[A-Za-z0-9_][A-Za-z0-9._-]*)"
                          r"|\[(?P<v6>[0-9A-Fa-f:.]+(?:%[A-Za-z0-9_.-]+)?)\])"
                          r"(?::(?P<port>[0-9]{1,5}))?")
# Seconds a connection may take, and keep-alives that notice a host gone silent.
CONNECT_TIMEOUT = 10
ALIVE_INTERVAL = 5
ALIVE_COUNT = 3
# The master goes by itself this long after its last command, should the sweep be
# killed outright.
PERSIST = 120
# A setup or clean-up command's limit, and a run's beyond its own timeout (the host's
# 'timeout' ends it first; this is for a host that stopped answering).
COMMAND_LIMIT = 120
RUN_MARGIN = 30
TIMEOUT_EXPIRED = 124
TOOLS = ("sha256sum", "timeout", "mktemp")
PID_FILE = "run.pid"
# A run's files on the host stop growing here (blocks of ulimit -f, 512 bytes in a POSIX
# sh): contend prints a line, and a build that floods its output must neither fill the
# host's disk nor take longer to be read back (sh reads byte by byte) than the run's
# limit, which would have the host taken for lost.
OUTPUT_BLOCKS = 512
# In the host's directory: what its run in progress still runs ends, 'timeout' and its
# whole group (timeout makes itself a group's leader).
# A finished run empties the file. A group is killed only while its leader still works
# in this directory: after a reboot of a lost host the file's pid may be another's.
KILL_RUN = ('{ p=; [ -f %s ] && read p <%s; [ -z "$p" ] || ! [ /proc/"$p"/cwd -ef . ] || '
            'kill -s KILL -- -"$p" 2>/dev/null; :; }' % (PID_FILE, PID_FILE))


class HostLost(Exception):
    """The host stopped answering, or its temporary directory went away, mid-sweep."""


class HostRefused(Exception):
    """The host cannot take part: unreachable, or without what a sweep needs there."""


def parse_host(text):
    """{'text', 'user', 'name', 'port'} of a host string; UsageError for one ssh would
    read as an option or that holds characters no host name has."""
    if not isinstance(text, str) or not text:
        raise UsageError("--host: an empty host name")
    if text.startswith("-"):
        raise UsageError(f"--host {text!r}: a host cannot start with '-' (ssh would read "
                         "it as an option)")
    found = HOST_PATTERN.fullmatch(text)
    if not found:
        raise UsageError(f"--host {text!r}: not [USER@]HOST[:PORT] (host names, aliases "
                         "and addresses hold letters, digits, '.', '-' and '_'; IPv6 as "
                         "[ADDR]:PORT)")
    port = int(found["port"]) if found["port"] else None
    if port is not None and not 1 <= port <= 65535:
        raise UsageError(f"--host {text!r}: port {port} is not from 1 to 65535")
    name = found["name"] or found["v6"]
    if len(name) > 253:
        raise UsageError(f"--host {text[:40]!r}...: longer than any host name")
    return {"text": text, "user": found["user"], "name": name, "port": port}


def dir_name(text):
    """The host's directory under the fleet's: the host as given, port included, with
    what a file name should not hold replaced."""
    return re.sub(r"[^A-Za-z0-9._@-]", "_", text)


# A file of hosts is a list of names: one longer than this is not one (/dev/zero, a
# binary given by mistake) and is not read further.
HOSTS_FILE_LIMIT = 1 << 20


def read_hosts_file(path):
    """Hosts of a --hosts file: one a line, '#' starts a comment."""
    try:
        with open(path, "rb") as f:
            data = f.read(HOSTS_FILE_LIMIT + 1)
        if len(data) > HOSTS_FILE_LIMIT:
            raise UsageError(f"--hosts {path}: longer than {HOSTS_FILE_LIMIT >> 20} MiB, not "
                             "a file of hosts")
        lines = data.decode("utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise UsageError(f"--hosts {path}: cannot be read ({getattr(e, 'strerror', e)})") \
            from None
    return [line.split("#", 1)[0].strip() for line in lines
            if line.split("#", 1)[0].strip()]


def check_ssh_option(option):
    if not option or option.startswith("-") or any(ord(c) < 32 for c in option):
        raise UsageError(f"--ssh-option {option!r}: an ssh_config option as KEY=VALUE, "
                         "please")
    return option


def ssh_argv(host, conn, master=False, extra=()):
    """ssh and its options for `host`, up to the destination: the user's configuration as
    it is, batch mode (no prompt can stall a sweep), a connect timeout and keep-alives,
    and the host's control socket. Host key checking is left to the user's settings."""
    # -T whatever the user's RequestTTY says: a terminal there would read the binaries'
    # bytes and the scripts as keystrokes (a copy never ends) and add \r to every line.
    argv = ["ssh", "-T", "-o", "BatchMode=yes",
            "-o", "ControlPath=" + conn["sockets"][host["text"]],
            "-o", "ControlMaster=" + ("yes" if master else "no")]
    if conn.get("config"):
        argv += ["-F", conn["config"]]
    for option in conn.get("options") or ():
        argv += ["-o", option]
    # After the user's: ssh keeps the first value it reads, so theirs win.
    argv += ["-o", "ConnectTimeout=%d" % CONNECT_TIMEOUT,
             "-o", "ServerAliveInterval=%d" % ALIVE_INTERVAL,
             "-o", "ServerAliveCountMax=%d" % ALIVE_COUNT]
    if master:
        argv += ["-o", "ControlPersist=%d" % PERSIST]
    if host["port"]:
        argv += ["-p", str(host["port"])]
    dest = host["name"] if not host["user"] else host["user"] + "@" + host["name"]
    return argv + list(extra) + ["--", dest]


# The local directory of a fleet sweep's control sockets and its hosts' scratch files
# holds this file: a --resume after the sweep was killed outright removes a directory
# that has it, and no other.
LOCAL_MARK = ".made-by-contend-sweep"
# What ssh reads as it is in a ControlPath: ssh expands '%' and '${' there, and splits
# its option at a space.
PLAIN_PATH = re.compile(r"[A-Za-z0-9._/-]+")


def new_connections(hosts, config, options):
    """A private local directory for the hosts' control sockets (short names: a socket's
    path is limited to about 100 bytes), and the hosts' scratch files."""
    where = tempfile.mkdtemp(prefix="cs-")
    if len(where) > 80 or not PLAIN_PATH.fullmatch(where):
        # A long TMPDIR, or one holding what ssh would expand: the sockets go to /tmp,
        # still in a private directory.
        os.rmdir(where)
        where = tempfile.mkdtemp(prefix="cs-", dir="/tmp")
    with open(os.path.join(where, LOCAL_MARK), "w") as f:
        f.write("contend-sweep's control sockets: removed when its sweep ends\n")
    return {"dir": where, "config": config, "options": list(options or ()),
            "sockets": {h["text"]: os.path.join(where, "%d" % i) for i, h in enumerate(hosts)}}


def remove_local_leftover(where):
    """Removes the local directory of an earlier session killed outright, where it is one
    (its name and mark), ending the masters whose sockets it still holds. True where it
    is gone; False where it is not this tool's, and left alone."""
    if not where or not isinstance(where, str):
        return True
    if not os.path.lexists(where):
        return True
    if (os.path.islink(where) or not os.path.isdir(where)
            or not os.path.basename(where).startswith("cs-")
            or not os.path.isfile(os.path.join(where, LOCAL_MARK))):
        return False
    for name in os.listdir(where):
        path = os.path.join(where, name)
        if name.isdigit() and not os.path.islink(path):
            try:
                subprocess.run(["ssh", "-o", "ControlPath=" + path, "-O", "exit", "--",
                                "leftover"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=CONNECT_TIMEOUT)
            except (OSError, subprocess.SubprocessError):
                pass
    shutil.rmtree(where, ignore_errors=True)
    return not os.path.lexists(where)


def last_line(text):
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    return lines[-1][:300] if lines else ""


def connect(host, conn):
    """Starts the host's master connection (in the background, ControlPersist); raises
    HostRefused with ssh's own reason where it cannot."""
    with tempfile.TemporaryFile() as err:
        # Its stderr is a file, not a pipe: the master lives on with it open.
        try:
            done = subprocess.run(ssh_argv(host, conn, True, ["-f", "-N"]),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=err, timeout=CONNECT_TIMEOUT * 3)
        except subprocess.TimeoutExpired:
            raise HostRefused("no connection within %d s" % (CONNECT_TIMEOUT * 3)) from None
        err.seek(0)
        said = last_line(err.read().decode("utf-8", "replace"))
    if done.returncode != 0:
        raise HostRefused("cannot connect: %s"
                          % (said or "ssh exit status %d" % done.returncode))


def disconnect(host, conn, limit=COMMAND_LIMIT):
    """Ends the host's master connection, if it is still there."""
    argv = ssh_argv(host, conn, extra=["-O", "exit"])
    try:
        subprocess.run(argv, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=limit)
    except (OSError, subprocess.SubprocessError):
        pass


def script(*lines):
    """A script from its lines: a string is the script's own code (what it holds of
    values went through q()); a list is a command whose every word is quoted."""
    return "\n".join(line if isinstance(line, str) else " ".join(q(w) for w in line)
                     for line in lines) + "\n"


def q(value):
    return shlex.quote(str(value))


def section(token, name):
    """The line that starts a section of output (after a newline, so that text without
    one of its own ends where it should)."""
    return "printf '\\n@@%%s %%s\\n' %s %s" % (q(token), q(name))


def sections(text, token):
    """{name: text} of a script's output; 'end' present only if it ran to its end."""
    parts = text.split("\n@@%s " % token)
    found = {}
    for part in parts[1:]:
        name, _, body = part.partition("\n")
        found[name] = body
    return found


def remote_command(host, conn, code, stdin=None, limit=COMMAND_LIMIT):
    """Runs a script on the host through its master, as an ssh command of its own: (ssh's
    exit status, stdout, stderr). For the set-up and the clean-up; a host's sweep sends
    its commands down its shell (open_shell)."""
    argv = ssh_argv(host, conn) + ["sh -c " + shlex.quote(code)]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            status = subprocess.run(argv, stdin=stdin or subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=limit).returncode
            timed_out = False
        except subprocess.TimeoutExpired:
            status, timed_out = None, True
        out.seek(0)
        err.seek(0)
        said = err.read().decode("utf-8", "replace")
        if timed_out:
            said += "\nno answer within %g s" % limit
        return status, out.read().decode("utf-8", "replace"), said


def open_shell(host, conn):
    """One sh on the host for a host's whole sweep, through its master, fed each
    command's script on its stdin: a command then costs no ssh client here, no session
    and no login shell there (an ssh command per run cost 5 % of a 1-second run)."""
    err = tempfile.TemporaryFile()
    try:
        proc = subprocess.Popen(ssh_argv(host, conn) + ["exec sh"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=err, bufsize=0,
                                preexec_fn=runner.die_with_parent, process_group=0)
    except BaseException:
        err.close()
        raise
    return {"proc": proc, "err": err}


def close_shell(shell):
    """Ends the shell: its stdin closed (the host's sh ends at its end), killed if it
    lingers."""
    proc = shell["proc"]
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        runner.kill_group(proc.pid)
        proc.wait()
    proc.stdout.close()
    shell["err"].close()


def shell_command(shell, code, limit=COMMAND_LIMIT):
    """Runs a script in the host's shell: (its exit status, stdout, ssh's stderr), the
    status None where the shell ended or gave no answer within `limit` (it is killed
    then). The script runs in a subshell whose stdin is /dev/null: it can neither end
    the shell nor read the scripts that follow. A stop signal kills the shell at once."""
    proc = shell["proc"]
    token = secrets.token_hex(8)
    end = ("\n@@%s " % token).encode()
    framed = ("(\n%s) </dev/null\nprintf '\\n@@%%s %%s\\n' %s \"$?\"\n"
              % (code, q(token))).encode()
    got = bytearray()
    said_from = shell["err"].seek(0, os.SEEK_END)
    deadline = time.monotonic() + limit
    with runner.watching(proc.pid):
        try:
            view = memoryview(framed)
            while view:
                view = view[os.write(proc.stdin.fileno(), view):]
            while end not in got or not got.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                    runner.kill_group(proc.pid)
                    return None, got.decode("utf-8", "replace"), \
                        "no answer within %g s" % limit
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                got += chunk
        except OSError:  # a shell gone: its stdin is a broken pipe
            pass
    text = got.decode("utf-8", "replace")
    body, found, status = text.rpartition(end.decode())
    if found and status.strip().isdigit():
        return int(status), body, ""
    proc.wait()
    shell["err"].seek(said_from)
    said = last_line(shell["err"].read().decode("utf-8", "replace"))
    if said or proc.returncode == 255:
        return None, text, said or "the connection broke"
    if proc.returncode < 0:
        return None, text, "ssh ended by %s" % signal.Signals(-proc.returncode).name
    return None, text, "ssh exit status %d" % proc.returncode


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


# The host's directory holds this file from its making on: only a directory named as
# mktemp makes them, in the host's TMPDIR, with this file in it, is ever removed there.
REMOTE_MARK = ".made-by-contend-sweep"
# ours DIR: whether DIR is such a directory (or one a clean-up renamed and left).
OURS = ('ours() { [ -d "$1" ] && ! [ -L "$1" ] && [ -f "$1"/%s ] && ! [ -L "$1"/%s ] && '
        '[ "${1%%/*}" -ef "${TMPDIR:-/tmp}" ] && case ${1##*/} in '
        'contend-sweep.????????|contend-sweep.????????.gone) :;; *) false;; esac; }'
        % (REMOTE_MARK, REMOTE_MARK))
# Printed by a script that found a directory on file that is not of this tool's making.
NOT_OURS = "not-made-by-contend-sweep"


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
        print("contend-sweep run: %s: %s, named in fleet.json, was not made by contend-sweep "
              "(no %s there, or not in the host's TMPDIR): left alone there"
              % (host["text"], old_dir, REMOTE_MARK), file=sys.stderr)
    if missing:
        if new.startswith("/"):
            discard(host, conn, new)
        raise HostRefused("needs %s, not found there" % ", ".join(missing))
    if old_dir and found.get("stale", "").strip() == "kept":
        sums = found.get("sums", "")
        names = remote_names(binaries)
        bad = checksum_faults(old_dir, names, binaries, sums)
        if not bad:
            return old_dir, {k: old_dir + "/" + n for k, n in names.items()}
        discard(host, conn, old_dir)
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


def remove_lines(gone):
    """sh that ends what the renamed directory's run still runs and removes it. The run's
    shell, woken by the kill, may write its pid file there once more while it is being
    removed: the removal is tried again until nothing is left."""
    return ("cd %s && %s; cd / && n=0 && until rm -rf -- %s 2>/dev/null && ! [ -e %s ]; do "
            "n=$((n + 1)); [ $n -lt 50 ] || break; sleep 0.1 2>/dev/null || sleep 1; done; "
            "! [ -e %s ]" % (q(gone), KILL_RUN, q(gone), q(gone), q(gone)))


def remote_names(binaries):
    """The file each binary gets in the host's directory, by its name in the plan."""
    return {name: "bin-" + re.sub(r"[^A-Za-z0-9._-]", "_", name) for name in binaries}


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
            discard(host, conn, where)
            raise HostRefused("copying %s there failed: %s" % (path, last_line(err)))
    # In a section of its own: what the host's login shell prints comes first.
    token = secrets.token_hex(8)
    status, out, err = remote_command(host, conn, script(
        section(token, "sums"),
        "cd %s && sha256sum -- %s" % (q(where), " ".join(q(n) for n in names.values()))))
    bad = checksum_faults(where, names, binaries, sections(out, token).get("sums", ""))
    if status != 0 or bad:
        discard(host, conn, where)
        raise HostRefused(bad[0] if bad else "sha256sum failed there: %s" % last_line(err))
    return {name: where + "/" + n for name, n in names.items()}


def clean_code(where):
    """Kills what the directory's run still runs (timeout's whole group) and removes it,
    where the host shows it to be of this tool's making (exit status 3 where it is not).
    The directory is renamed first: a run starting meanwhile finds its pid file gone from
    the old name and ends itself (run_script), or its pid file is read here."""
    gone = where + ".gone"
    return script(
        OURS,
        "if ours %s; then mv -- %s %s || exit 1; "
        "elif [ -e %s ] || [ -L %s ]; then echo %s; exit 3; fi"
        % (q(where), q(where), q(gone), q(where), q(where), NOT_OURS),
        "if ours %s; then %s; fi" % (q(gone), remove_lines(gone)))


def discard(host, conn, where, limit=COMMAND_LIMIT):
    """Removes the host's directory; True where that is known to be done, or where it is
    not this tool's to remove (said in a line, and left alone)."""
    if not where:
        return True
    if not isinstance(where, str) or not where.startswith("/"):
        print("contend-sweep run: %s: %r, named as its directory there, is not a path made "
              "by contend-sweep: left alone" % (host["text"], where), file=sys.stderr)
        return True
    try:
        status, out, _ = remote_command(host, conn, clean_code(where), limit=limit)
    except OSError:
        return False
    if status == 3 and NOT_OURS in out:
        print("contend-sweep run: %s: %s was not made by contend-sweep (no %s there, or not "
              "in the host's TMPDIR): left alone there" % (host["text"], where, REMOTE_MARK),
              file=sys.stderr)
        return True
    return status == 0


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


def lost_words(status, err):
    """Why a command came back without its end: ssh's own words where it said any."""
    if status == 125:
        return "its temporary directory there is gone"
    said = last_line(err)
    return said or ("the connection broke" if status == 255 else "exit status %s" % status)


def children_times(text):
    """(user, system) seconds of the shell's children from the output of 'times'."""
    lines = text.strip().splitlines()
    if len(lines) < 2:
        return 0.0, 0.0
    found = re.findall(r"(\d+)m([\d.]+)s", lines[1])
    if len(found) < 2:
        return 0.0, 0.0
    return tuple(int(m) * 60 + float(s) for m, s in found[:2])


def clock_value(text, fallback):
    try:
        return float(text.strip())
    except ValueError:
        return fallback


def snapshot(scratch, text):
    """A /proc/stat as the host printed it, in a file for counters to read as locally."""
    fd, path = tempfile.mkstemp(dir=scratch, prefix="stat-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


def run_on_host(job, binary, threads, iters, hold, wait, timeout, kind=None, perf=None,
                tunables=""):
    """run_contend's counterpart: one contend run on the host, recorded as a local run
    is (resource usage from the shell's 'times'; context switches cannot be read there
    and stay empty). Raises Stopped on a stop signal, HostLost when the host is gone."""
    runner.check_stop()
    token = secrets.token_hex(8)
    argv = [binary, str(threads), str(iters), str(hold), str(wait)]
    if perf:
        tie = [perf["setpriv"], "--pdeathsig", "KILL"] if perf.get("setpriv") else []
        argv = counters.perf_argv(perf["perf"], kind, argv, "perf.out", tie)
    code = run_script(token, job.remote_dir, argv, timeout, tunables)
    started = time.monotonic()
    status, out, err = shell_command(job.shell, code, limit=timeout + RUN_MARGIN)
    local_wall = time.monotonic() - started
    runner.check_stop()
    found = sections(out, token)
    if "end" not in found:
        raise HostLost(lost_words(status, err))
    return host_record(job, found, threads, iters, timeout, kind, local_wall, bool(perf))


def host_record(job, found, threads, iters, timeout, kind, local_wall, counted):
    code = int(found["status"].strip() or 255)
    t0 = clock_value(found["t0"], 0.0)
    wall = max(0.0, clock_value(found["t1"], t0 + local_wall) - t0)
    user0, sys0 = children_times(found["times0"])
    user1, sys1 = children_times(found["times1"])
    usage = SimpleNamespace(ru_utime=max(0.0, user1 - user0), ru_stime=max(0.0, sys1 - sys0),
                            ru_nvcsw=0, ru_nivcsw=0)
    record = runner.make_record(found["out"], found["err"], code, code == TIMEOUT_EXPIRED,
                                timeout, wall, usage, threads * iters)
    for name in ("voluntary_switches", "involuntary_switches", "sleeps_per_acquisition"):
        if name in record:
            record[name] = ""
    perf_path = snapshot(job.scratch, found["perf"]) if counted else None
    record.update(counters.counted_fields(kind, perf_path, threads, iters))
    pinned = set(range(min(threads, job.facts["num_cpus"] or 1)))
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


SYS_FILES = ("/sys/devices/system/cpu/cpu[0-9]*/topology/thread_siblings_list",
             "/sys/devices/system/cpu/cpu[0-9]*/topology/physical_package_id",
             "/sys/devices/system/cpu/cpu[0-9]*/cpufreq/scaling_governor",
             "/sys/devices/system/node/node[0-9]*/cpulist")


def facts_script(token):
    return script(
        section(token, "host"), "uname -n",
        section(token, "kernel"), "uname -r",
        section(token, "machine"), "uname -m",
        section(token, "model"), "grep -m1 '^model name' /proc/cpuinfo",
        section(token, "usable"), "grep '^Cpus_allowed_list' /proc/self/status",
        section(token, "tunables"), "printf '%s' \"${GLIBC_TUNABLES-}\"",
        section(token, "ticks"), "getconf CLK_TCK",
        section(token, "load"), "cat /proc/loadavg",
        "for d in /sys/devices/system/cpu/cpu[0-9]*; do [ -d \"$d\" ] && %s && "
        "echo \"$d\"; done" % section(token, "dir"),
        "for f in %s; do [ -r \"$f\" ] && %s && echo \"$f\" && cat \"$f\"; done"
        % (" ".join(SYS_FILES), section(token, "file")),
        section(token, "end"))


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


def describe_host(job, binaries, max_threads):
    """machine.describe's facts, read on the host; the binaries' from the local files
    whose copies were checked there."""
    token = secrets.token_hex(8)
    status, out, err = shell_command(job.shell, facts_script(token))
    runner.check_stop()
    found = sections(out, token)
    if "end" not in found:
        raise HostLost(lost_words(status, err))
    root = tempfile.mkdtemp(dir=job.scratch, prefix="sys-")
    sysfs_tree(root, out, token)
    usable = found["usable"].partition(":")[2].strip()
    facts = {
        "host_name": found["host"].strip(),
        "cpu_model": found["model"].partition(":")[2].strip() or "unknown",
        "usable_cpus": machine.cpu_list(usable) if usable else [],
        **machine.topology(max_threads, root),
        "governors": machine.governors(root) or ["unknown (no cpufreq)"],
        "kernel": found["kernel"].strip(),
        "machine": found["machine"].strip(),
        "binaries": {kind: machine.binary_facts(path) for kind, path in binaries.items()},
        "glibc_tunables": found["tunables"].strip("\n"),
        "ssh_host": job.host["text"],
        "load_avg": [clock_value(v, 0.0) for v in found["load"].split()[:3]],
    }
    facts["clock_ticks"] = int(clock_value(found["ticks"], 100)) or 100
    return facts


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
    runner.check_stop()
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


def clean_all(hosts, conn, dirs, limit=30):
    """Removes the hosts' directories in parallel; {host text: done}."""
    done = {}

    def one(host):
        done[host["text"]] = discard(host, conn, dirs.get(host["text"]), limit)

    threads = [threading.Thread(target=one, args=(h,)) for h in hosts
               if dirs.get(h["text"])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done
