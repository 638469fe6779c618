"""Words of the lines a user reads: counts with the right number, and commands shown as
the user would type them again."""
import os
import shlex
import shutil
import sys


def said(command, text):
    """A line of `command` as the user reads it: 'contend-sweep run: TEXT'."""
    return "contend-sweep %s: %s" % (command, text)


def say(command, text):
    """Prints said(command, text) on stderr, where the notes and warnings go."""
    print(said(command, text), file=sys.stderr)


def count(n, noun, plural=None):
    """'1 run', '2 runs', '1 grid point', '0 grid points'."""
    return "%d %s" % (n, noun if n == 1 else plural or noun + "s")


# The widest half-width told as a number: beyond it an interval says only that it is
# no measurement (two rounds of a t interval reach out by factors of millions).
WIDEST_TOLD = 1000.0


def plus_minus(percent):
    """'\u00b17.1 %' for an interval's half-width; 'more than \u00b11000 %' past
    WIDEST_TOLD."""
    if percent > WIDEST_TOLD:
        return "more than \u00b1%g %%" % WIDEST_TOLD
    return "\u00b1%.1f %%" % percent


def program():
    """This tool as it was invoked: 'tools/contend-sweep' where that was typed, the bare
    name where the shell found it on PATH (a script started from PATH sees its full
    path), and 'contend-sweep' when it was not started as a script (tests, python -m)."""
    typed = sys.argv[0] if sys.argv and sys.argv[0] else ""
    if os.path.basename(typed) != "contend-sweep":
        return "contend-sweep"
    if os.path.isabs(typed):
        found = shutil.which("contend-sweep")
        if found and os.path.realpath(found) == os.path.realpath(typed):
            return "contend-sweep"
    return typed


def command(*args):
    """A command line of this tool to paste into a shell: the program as invoked and the
    arguments, each quoted where the shell would read it otherwise."""
    return " ".join(shlex.quote(a) for a in (program(), *args))
