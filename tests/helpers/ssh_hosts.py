"""Test hosts for contend-sweep's fleet: real OpenSSH servers, each in a network namespace
of its own joined to this one by a veth pair, reached through a generated ssh
configuration. Nothing of the system's own ssh set-up is read or changed.

A host is lost for real by taking its link down (the multiplexed connection then hangs
until the keep-alives give up), as a machine that drops off the network. Each host's
sessions get a TMPDIR of their own (sshd's SetEnv), so what a sweep leaves there shows,
and a machine id of its own (/etc/machine-id), as distinct machines have.
A test process killed outright leaves its hosts behind (namespace, link, route, tmpfs); the
next start() removes them, and picks subnets no link on this machine uses, so that nothing a
killed run left can route a later run's packets elsewhere. Each live host holds a lock of
its own, which is what tells it from a leftover.
Needs root (namespaces), sshd and ip.
"""
import contextlib
import fcntl
import os
import re
import secrets
import shlex
import shutil
import subprocess
import time

SSHD = "/usr/sbin/sshd"
MACHINE_ID = "/etc/machine-id"
TMPFS_KIB = 16384
# A lock per live host (named after its namespace), and one held while hosts are made.
LOCKS = "/run/contend-test-hosts"
NETNS = re.compile(r"cs\d+-\d+$")
made = 0  # hosts this process made: their namespaces are cs<pid>-<made>


def available():
    """(True, None), or (False, what is missing)."""
    if os.geteuid() != 0:
        return False, "the ssh test hosts need root (network namespaces)"
    for tool, package in ((SSHD, "openssh-server"), (shutil.which("ssh-keygen"),
                                                     "openssh-client"),
                          (shutil.which("ip"), "iproute2")):
        if not tool or not os.path.exists(tool):
            return False, "%s not installed" % package
    return True, None


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True)


def keygen(path):
    sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path)
    with open(path + ".pub") as f:
        return f.read().strip()


def subnet():
    """Link-local addresses for a new pair, in a /24 no address or route on this machine
    is in: other test processes may run beside, and a run killed outright may have left
    its link. Called with the making lock held."""
    used = sh("ip", "-4", "-o", "addr", "show").stdout + sh("ip", "-4", "route").stdout
    taken = {int(third) for third in re.findall(r"169\.254\.(\d+)\.", used)}
    for third in range(1, 255):
        if third not in taken:
            return "169.254.%d.1" % third, "169.254.%d.2" % third
    raise RuntimeError("no link-local subnet left for a test host")


def lock(name, wait=True):
    """An open descriptor holding the lock `name`, or None if another process holds it."""
    os.makedirs(LOCKS, exist_ok=True)
    fd = os.open(os.path.join(LOCKS, name), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def reclaim():
    """Removes the hosts of test processes that ended without stop(): those whose lock
    nobody holds."""
    for line in sh("ip", "netns", "list").stdout.splitlines():
        netns = line.split(" ", 1)[0]
        if not NETNS.match(netns):
            continue
        held = lock(netns + ".lock", wait=False)
        if held is None:
            continue  # its process lives
        remove(netns)
        os.close(held)


def remove(netns, link=None):
    """Everything of a host: the processes in its namespace (sessions outlive the
    listening server), the namespace (which takes the pair, and so the link, along),
    the link should the namespace be gone already, and its tmpfs."""
    for pid in sh("ip", "netns", "pids", netns, check=False).stdout.split():
        try:
            os.kill(int(pid), 9)
        except (OSError, ValueError):
            pass
    sh("ip", "netns", "del", netns, check=False)
    if link:
        sh("ip", "link", "del", link, check=False)
    with open("/proc/self/mounts") as f:
        mounted = [line.split()[1] for line in f if line.split()[0] == "contend-" + netns]
    for where in mounted:
        sh("umount", "-l", where, check=False)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(LOCKS, netns + ".lock"))


def start(tmp, count, port=2222, paths=None, greetings=None):
    """`count` hosts h0, h1, ...: returns the fleet dict (config, hosts) for stop().
    paths: {index: directory}, the PATH of that host's sessions; greetings: {index: text},
    what every session of that host prints first, as a login shell's rc file may."""
    user_key = os.path.join(tmp, "user_key")
    user_pub = keygen(user_key)
    authorized = os.path.join(tmp, "authorized_keys")
    with open(authorized, "w") as f:
        f.write(user_pub + "\n")
    os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory
    fleet = {"tmp": tmp, "hosts": [], "config": os.path.join(tmp, "ssh_config")}
    known = []
    making = lock("making.lock")
    try:
        reclaim()
        for i in range(count):
            host = start_host(tmp, i, port, authorized, (paths or {}).get(i),
                              (greetings or {}).get(i), fleet)
            known.append("%s %s" % (host["alias"], host["host_key"]))
    except BaseException:
        stop(fleet)
        raise
    finally:
        os.close(making)
    known_path = os.path.join(tmp, "known_hosts")
    with open(known_path, "w") as f:
        f.write("\n".join(known) + "\n")
    with open(fleet["config"], "w") as f:
        for host in fleet["hosts"]:
            f.write("Host %s\n  HostName %s\n  Port %d\n  User root\n  IdentityFile %s\n"
                    "  IdentitiesOnly yes\n  HostKeyAlias %s\n  UserKnownHostsFile %s\n"
                    "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n"
                    "  LogLevel ERROR\n"
                    % (host["alias"], host["address"], port, user_key, host["alias"],
                       known_path))
    return fleet


def start_host(tmp, index, port, authorized, path, greeting, fleet):
    global made
    alias = "h%d" % index
    netns = "cs%d-%d" % (os.getpid(), made)
    outside, inside = subnet()
    link = "cs%dv%d" % (os.getpid() % 100000, made)
    made += 1
    host = {"alias": alias, "netns": netns, "link": link, "address": inside, "proc": None,
            "tmpdir": os.path.join(tmp, alias + "-tmp"), "lock": lock(netns + ".lock")}
    fleet["hosts"].append(host)
    os.mkdir(host["tmpdir"])
    # A small tmpfs of its own, mounted before the server starts so that the server's
    # mount namespace (ip netns exec makes one) has it too: a test can fill it. Its
    # source names the namespace, so that a leftover is found with it.
    sh("mount", "-t", "tmpfs", "-o", "size=%dk" % TMPFS_KIB, "contend-" + netns,
       host["tmpdir"])
    key = os.path.join(tmp, alias + "_host_key")
    host["host_key"] = " ".join(keygen(key).split()[:2])
    sh("ip", "netns", "add", netns)
    sh("ip", "link", "add", link, "type", "veth", "peer", "name", link + "p")
    sh("ip", "link", "set", link + "p", "netns", netns)
    sh("ip", "addr", "add", outside + "/30", "dev", link)
    sh("ip", "link", "set", link, "up")
    inns = ("ip", "netns", "exec", netns)
    sh(*inns, "ip", "addr", "add", inside + "/30", "dev", link + "p")
    sh(*inns, "ip", "link", "set", link + "p", "up")
    sh(*inns, "ip", "link", "set", "lo", "up")
    config = os.path.join(tmp, alias + "_sshd_config")
    # SHLVL=1: bash, started by sshd for a command, reads the user's ~/.bashrc unless it
    # runs below another shell (SHLVL set); a slow one there would slow every run.
    with open(config, "w") as f:
        f.write("ListenAddress %s:%d\nHostKey %s\nAuthorizedKeysFile %s\nStrictModes no\n"
                "UsePAM no\nPidFile %s\nPermitRootLogin prohibit-password\n"
                "PasswordAuthentication no\nSetEnv TMPDIR=%s SHLVL=1%s\nLogLevel ERROR\n"
                "MaxSessions 50\nMaxStartups 50\n"
                % (inside, port, key, authorized, os.path.join(tmp, alias + ".pid"),
                   host["tmpdir"], " PATH=" + path if path else ""))
        if greeting:
            # Before the command asked for, through the user's shell as sshd runs it.
            f.write("ForceCommand printf %%s %s; eval \"$SSH_ORIGINAL_COMMAND\"\n"
                    % shlex.quote(greeting))
    # A machine id of its own, as another machine has: bound over /etc/machine-id in the
    # server's mount namespace alone (ip netns exec makes one, a slave of this one's).
    own_id = []
    host["machine_id"] = None
    if os.path.isfile(MACHINE_ID):
        host["machine_id"] = secrets.token_hex(16)
        id_file = os.path.join(tmp, alias + "_machine_id")
        with open(id_file, "w") as f:
            f.write(host["machine_id"] + "\n")
        own_id = ["sh", "-c", 'mount --bind "$0" %s && exec "$@"' % MACHINE_ID, id_file]
    with open(os.path.join(tmp, alias + ".log"), "w") as log:
        host["proc"] = subprocess.Popen([*inns, *own_id, SSHD, "-D", "-e", "-f", config],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=log)
    wait_listening(host, port)
    return host


def wait_listening(host, port, limit=20):
    """Until the server accepts connections (it binds after reading its keys)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if host["proc"].poll() is not None:
            raise RuntimeError("sshd of %s exited with status %d" % (host["alias"],
                                                                     host["proc"].returncode))
        done = sh("ip", "netns", "exec", host["netns"], "ss", "-ltn", check=False)
        if ":%d " % port in done.stdout:
            return
        time.sleep(0.1)
    raise RuntimeError("sshd of %s is not listening after %d s" % (host["alias"], limit))


def bare_path(tmp, leave_out):
    """A directory for PATH holding the commands a sweep uses on a host, less
    `leave_out`: a host that lacks one."""
    where = os.path.join(tmp, "bare-bin")
    os.mkdir(where)
    for tool in ("sh", "bash", "cat", "chmod", "mktemp", "timeout", "sha256sum", "env", "rm",
                 "mv", "uname", "grep", "getconf", "perf", "setpriv"):
        found = shutil.which(tool)
        if found and tool != leave_out:
            os.symlink(found, os.path.join(where, tool))
    return where


def fill(host, room):
    """Fills the host's TMPDIR up to `room` bytes left; returns the filler's path."""
    path = os.path.join(host["tmpdir"], "filler")
    free = os.statvfs(host["tmpdir"])
    with open(path, "wb") as f:
        f.truncate(0)
        f.write(b"\0" * max(0, free.f_bavail * free.f_frsize - room))
    return path


def cut(host):
    """The host drops off the network: packets to it go nowhere."""
    sh("ip", "link", "set", host["link"], "down")


def mend(host):
    sh("ip", "link", "set", host["link"], "up")


def stop(fleet):
    for host in fleet["hosts"]:
        if host["proc"] is not None and host["proc"].poll() is None:
            host["proc"].kill()
            host["proc"].wait()
        remove(host["netns"], host["link"])
        os.close(host["lock"])
