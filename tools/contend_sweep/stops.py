"""How contend-sweep stops: SIGINT, SIGTERM and SIGHUP, the state they leave, and the
processes they end.

A stop signal never raises at a random point of a sweep. The handler records the signal
and kills the process group of the run in progress (watching); the sweep raises Stopped
(check_stop) once that run has returned, or before the next one starts, so a row is never
half-made and no child is left behind. The command line asks stop_requested() at the end,
for a signal that came after the last check. The commands that only read and compute, and
run while it reads its inputs (a hung file system can keep it waiting in open or read),
are stopped at once instead (install_prompt_stop_handlers, stops_at_once).
"""
import contextlib
import ctypes
import os
import signal

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# Looked up once, in the parent: between fork and exec the child may only make the call,
# not load or resolve anything.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
PR_SET_PDEATHSIG = 1

_stop_signal = None
_running_group = None


class Stopped(Exception):
    """A stop signal arrived; the run in progress, if any, was ended and not recorded."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _on_stop_signal(signum, frame):
    global _stop_signal
    if _stop_signal is None:
        _stop_signal = signum
    kill_group(_running_group)


def install_stop_handlers():
    for signum in STOP_SIGNALS:
        signal.signal(signum, _on_stop_signal)


def install_prompt_stop_handlers(unbroken=()):
    """For the commands that only read and compute (compare, report, plot): a stop
    signal raises Stopped where the program is, at once. Inside a function whose code
    is in `unbroken` (a file being written) it is only recorded, for check_stop() after
    it. Only the first signal raises: a second must not break the handling of the
    first."""
    def on_signal(signum, frame):
        first = _stop_signal is None
        _on_stop_signal(signum, frame)
        while frame is not None:
            if frame.f_code in unbroken:
                return
            frame = frame.f_back
        if first:
            raise Stopped(signum)

    for signum in STOP_SIGNALS:
        signal.signal(signum, on_signal)


def hold_stop_signals():
    """Stop signals held (blocked) until take_stop_signals: a child before its handlers
    are in place."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def take_stop_signals():
    """The handlers that record a signal in place, then the signals let through."""
    install_stop_handlers()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def ignore_stop_signals():
    """Once the outcome is decided: a late signal must not kill the interpreter as it
    shuts down (Python puts the default action back for signals it handled)."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)


@contextlib.contextmanager
def stops_at_once(unbroken=()):
    """For what run does before its sweep begins (the reading of its inputs, which a
    hung file system can keep waiting in open or read): a stop signal ends it there at
    once, as it ends the commands that only read, rather than wait to be looked at
    between runs that have not begun. Then signals are only recorded again."""
    install_prompt_stop_handlers(unbroken)
    try:
        yield
    finally:
        install_stop_handlers()
    check_stop()


def stop_requested():
    return _stop_signal


def check_stop():
    if _stop_signal is not None:
        raise Stopped(_stop_signal)


def kill_group(pgid):
    """SIGKILL to a run's whole process group (the remote side uses it for its ssh too)."""
    if pgid is not None and pgid > 0:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except OSError:
            pass


@contextlib.contextmanager
def watching(pgid):
    """While in it, a stop signal kills the process group `pgid` at once (a run of
    contend; the long-lived ssh of a fleet host, while a command of the sweep runs
    there)."""
    global _running_group
    _running_group = pgid
    try:
        if _stop_signal is not None:  # arrived before the line above
            kill_group(pgid)
        yield
    finally:
        _running_group = None


def on_parent_death(signum):
    """In a child, before exec: the kernel sends it `signum` when its parent dies."""
    _prctl(PR_SET_PDEATHSIG, signum)


def die_with_parent():
    """In the child, before exec: a sweep killed outright (kill -9) takes its run with it,
    so no orphaned contend disturbs the runs of a resumed sweep."""
    on_parent_death(signal.SIGKILL)
