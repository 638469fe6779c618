"""What a test needs from the machine, and what happens when it is not there.

Outside CI a test whose tool is missing skips, saying why, and the reason goes to the file
named by CONTEND_SKIP_LOG, which tools/run-tests prints in its closing summary. Under CI
(CI=true) tools/setup has installed every tool, so a missing one is a failure: a run that
quietly tested less must not pass. A reason that is not a missing tool (a sanitized build,
a machine without a second CPU to bind) skips everywhere, and is logged the same way.
"""
import os
import sys
import unittest

# What ctest reads as "skipped" from a test script (SKIP_RETURN_CODE).
SKIP = 77
FAILED = 1


def in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def log_skip(where, why):
    path = os.environ.get("CONTEND_SKIP_LOG")
    if path:
        with open(path, "a") as f:
            f.write("%s: %s\n" % (where, why))


def ci_failure(why):
    return ("%s; under CI no test skips for a missing tool (tools/setup installs it)" % why)


def require_tool(ok, why, where):
    """In a test (or its class set-up): skip outside CI, fail under it, unless `ok`."""
    if ok:
        return
    if in_ci():
        raise AssertionError(ci_failure(why))
    log_skip(where, why)
    raise unittest.SkipTest(why)


def skip(why, where):
    """A skip that no installation would mend: logged for the summary, never a failure."""
    log_skip(where, why)
    raise unittest.SkipTest(why)


def script_missing_tool(why):
    """A test script's exit status for a missing tool: 77 (skipped) outside CI, 1 under it."""
    name = os.path.basename(sys.argv[0]) + " " + " ".join(
        os.path.basename(a) for a in sys.argv[1:2])
    if in_ci():
        print("failed: " + ci_failure(why))
        return FAILED
    log_skip(name.strip(), why)
    print("skipped: " + why)
    return SKIP


def script_skip(why):
    """A test script's exit status for a skip that no installation would mend."""
    name = os.path.basename(sys.argv[0]) + " " + " ".join(
        os.path.basename(a) for a in sys.argv[1:2])
    log_skip(name.strip(), why)
    print("skipped: " + why)
    return SKIP


def with_tool(ok, why):
    """A decorator for a test method or class: require_tool before it runs."""
    def decorate(target):
        if isinstance(target, type):
            set_up = target.__dict__.get("setUpClass")
            set_up = set_up.__func__ if set_up else None

            def set_up_class(cls):
                require_tool(ok, why, cls.__module__ + "." + cls.__name__)
                if set_up:
                    set_up(cls)
                else:
                    super(target, cls).setUpClass()
            target.setUpClass = classmethod(set_up_class)
            return target

        def wrapped(self, *args, **kwargs):
            require_tool(ok, why, self.id())
            return target(self, *args, **kwargs)
        wrapped.__name__, wrapped.__doc__ = target.__name__, target.__doc__
        return wrapped
    return decorate
