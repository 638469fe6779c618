"""The host's private directory: the mark that makes it this tool's, what ends the run it
still runs, and its removal, which leaves alone whatever the host shows not to be ours."""
import threading

from .ssh import COMMAND_LIMIT, q, remote_command, script

# The pid of the run in progress, in the host's directory.
PID_FILE = "run.pid"
# In the host's directory: what its run in progress still runs ends, 'timeout' and its
# whole group (timeout makes itself a group's leader).
# A finished run empties the file. A group is killed only while its leader still works
# in this directory: after a reboot of a lost host the file's pid may be another's.
KILL_RUN = ('{ p=; [ -f %s ] && read p <%s; [ -z "$p" ] || ! [ /proc/"$p"/cwd -ef . ] || '
            'kill -s KILL -- -"$p" 2>/dev/null; :; }' % (PID_FILE, PID_FILE))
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


def remove_lines(gone):
    """sh that ends what the renamed directory's run still runs and removes it. The run's
    shell, woken by the kill, may write its pid file there once more while it is being
    removed: the removal is tried again until nothing is left."""
    return ("cd %s && %s; cd / && n=0 && until rm -rf -- %s 2>/dev/null && ! [ -e %s ]; do "
            "n=$((n + 1)); [ $n -lt 50 ] || break; sleep 0.1 2>/dev/null || sleep 1; done; "
            "! [ -e %s ]" % (q(gone), KILL_RUN, q(gone), q(gone), q(gone)))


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
    """Removes the host's directory: (done, note). Done where that is known to be done, or
    where it is not this tool's to remove, left alone with a note for the user saying so
    (None otherwise)."""
    if not where:
        return True, None
    if not isinstance(where, str) or not where.startswith("/"):
        return True, ("%s: %r, named as its directory there, is not a path made by "
                      "contend-sweep: left alone" % (host["text"], where))
    try:
        status, out, _ = remote_command(host, conn, clean_code(where), limit=limit)
    except OSError:
        return False, None
    if status == 3 and NOT_OURS in out:
        return True, ("%s: %s was not made by contend-sweep (no %s there, or not in the "
                      "host's TMPDIR): left alone there" % (host["text"], where, REMOTE_MARK))
    return status == 0, None


def clean_all(hosts, conn, dirs, limit=30):
    """Removes the hosts' directories in parallel; {host text: (done, note)}, as discard."""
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
