"""The exit statuses of contend-sweep, as the man page lists them."""
OK = 0
# Some runs failed, a chart could not be drawn, or a file could not be written.
FAILED = 1
# Bad usage: the command line, a binary or an output directory that cannot be used.
USAGE = 2
# compare --threshold could not decide: a point it could not tell, or could not trust (too
# few pairs, an unfinished sweep, a busy machine). Not a regression: CI may run it again.
UNDECIDED = 3
# A fleet host's child, for its host lost mid-sweep: a status between the processes only
# (the command reports FAILED for it), so it may share UNDECIDED's number.
LOST = 3


class UsageError(ValueError):
    """What was asked cannot be done as asked (an option, a selection that matches
    nothing, a directory of another sweep); the message says why, and the command line
    reports it with status USAGE."""


def for_signal(signum):
    """Ended by a signal: 128 + its number, as a shell reports it (SIGHUP 129, SIGINT 130,
    SIGTERM 143); the finished runs are kept."""
    return 128 + signum
