"""The SSH transport of a fleet sweep: the one multiplexed connection (master) per host,
ssh commands through it, and the one shell a host's sweep keeps open.

Every command a host runs is a POSIX sh script made of shlex.quote()d words, handed to
'sh -c' as one quoted word (the set-up and clean-up) or sent down the one shell a host's
sweep keeps open (its runs), so no text of the user's (a host, a path, a tunable) is ever
read by a shell as code. What a script prints comes back in sections, each behind a marker
line holding a token drawn for that command, so no output of contend can pass for a marker.
"""
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

from . import stops

# Seconds a connection may take, and keep-alives that notice a host gone silent.
CONNECT_TIMEOUT = 10
ALIVE_INTERVAL = 5
ALIVE_COUNT = 3
# The master goes by itself this long after its last command, should the sweep be
# killed outright.
PERSIST = 120
# A set-up or clean-up command's limit.
COMMAND_LIMIT = 120


class HostLost(Exception):
    """The host stopped answering, or its temporary directory went away, mid-sweep."""


class HostRefused(Exception):
    """The host cannot take part: unreachable, or without what a sweep needs there."""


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
                                preexec_fn=stops.die_with_parent, process_group=0)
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
        stops.kill_group(proc.pid)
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
    with stops.watching(proc.pid):
        try:
            view = memoryview(framed)
            while view:
                view = view[os.write(proc.stdin.fileno(), view):]
            while end not in got or not got.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                    stops.kill_group(proc.pid)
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


def lost_words(status, err):
    """Why a command came back without its end: ssh's own words where it said any."""
    if status == 125:
        return "its temporary directory there is gone"
    said = last_line(err)
    return said or ("the connection broke" if status == 255 else "exit status %s" % status)


def clock_value(text, fallback):
    """The number a section holds; `fallback` where it holds none."""
    try:
        return float(text.strip())
    except ValueError:
        return fallback
