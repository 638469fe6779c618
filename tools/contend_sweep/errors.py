"""How a command ends on an exception: its exit status and the one line it says, for the
command line (cli.py) and a fleet host's child (fleet.py) alike. A user never sees a
traceback for any of these.
"""
from . import exits, plot, results
from .exits import UsageError
from .stops import Stopped

# What ends a command with a status of its own; anything else is a fault of the tool.
ENDINGS = (results.SweepError, UsageError, plot.PlotError, Stopped, OSError)


def ending(e):
    """(exit status, the line's text or None for none) for one of ENDINGS."""
    if isinstance(e, results.CorruptError):
        # A file that cannot be read as written: the command failed, not its user.
        return exits.FAILED, str(e)
    if isinstance(e, (UsageError, results.SweepError)):
        return exits.USAGE, str(e)
    if isinstance(e, plot.PlotError):
        # A missing gnuplot reaches here only from plot (see plot.GnuplotMissing).
        return exits.FAILED, str(e)
    if isinstance(e, Stopped):
        return exits.for_signal(e.signum), f"interrupted ({e})"
    if isinstance(e, BrokenPipeError):
        # Its reader has gone ('| head'): there is no one to tell.
        return exits.FAILED, None
    return exits.FAILED, results.os_error_text(e)
