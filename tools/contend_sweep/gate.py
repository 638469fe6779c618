"""compare's gate (--threshold): it passes only what it has seen.

Every compared point of every other build must be shown not slower by more than the
threshold: each figure the same within it, or faster. A line per point that fails says
why. A regression shown (a figure slower beyond the threshold) and a build that failed
runs the base passed are the change's fault: status 1. A point the comparison could not
decide (cannot tell yet, too few pairs, a sweep that did not finish, a machine that other
processes or guests took too much of) is not: status 3, which a CI job may retry on a
quieter machine; --allow-undecided lets those pass, still with their lines.
"""
import math

from . import exits, interference, outcomes, words

# The share of the pinned CPUs' time (other processes and steal together) above which a
# point's runs are not trusted to decide. run warns from 2 %; the paired design cancels
# much of what a round shares, so the gate allows more before it refuses to decide.
DEFAULT_BUSY_LIMIT = 10.0


def lost(f):
    return interference.lost_of(f) or 0


def ratio_interval_words(f):
    return "%.3fx [%.3f, %.3f]" % (f.ratio, f.ci_low, f.ci_high)


def explained(f, workers):
    """The most a point's lost time could slow its runs: every second other processes or
    guests took from any of its workers' CPUs stalling all of them (a preempted lock
    holder stalls every waiter). Infinite where they took a CPU's worth or more."""
    taken = lost(f) * workers
    return math.inf if taken >= 1 else 1 / (1 - taken)


def untrusted(f, workers, busy_limit, threshold):
    """Why a slower figure cannot fail the gate ("" where it can): its runs were not the
    same measurement as the base's (other iteration counts), or its CPUs were busier
    than the limit and the lost time could account for the slowdown beyond the threshold.
    Such a slowdown may be the length's or the machine's, not the change's: it leaves the
    point undecided (status 3), never a regression."""
    if f.iters_differ:
        return "not trusted here"
    if lost(f) * 100 <= busy_limit:
        return ""
    most = explained(f, workers)
    if f.ci_low > (1 + threshold / 100) * most:
        return ""
    return ("not trusted here: the time others took could slow it %s"
            % ("by any amount" if math.isinf(most) else "up to %.2fx" % most))


def unlike_words(base):
    """Why a point whose runs differ in length from the base's decides nothing, and how
    to make a sweep that pairs with the base's."""
    return ("its runs are of other iteration counts than %s's, not the same measurement "
            "(make the new sweep like the base's: run --like %s)" % (base, base))


def judge(c, busy_limit=DEFAULT_BUSY_LIMIT, allow_undecided=False):
    """(status, lines): the gate's verdict on comparison c, a line per point that fails
    it. c.threshold must be set."""
    regressions, undecided = [], []
    for p in c.points:
        for other in dict.fromkeys(f.sweep for f in p.figures):
            figures = [f for f in p.figures if f.sweep == other]
            where = "%s at %s" % (other, p.point.label(with_kind=not c.across_kinds))
            slower = [(f, "%s %s %s" % (f.figure, ratio_interval_words(f), f.outcome_words))
                      for f in figures if f.outcome == outcomes.SLOWER]
            doubt = {id(f): untrusted(f, p.point.threads, busy_limit, c.threshold)
                     for f, _ in slower}
            bad = [text for f, text in slower if not doubt[id(f)]]
            failed = max(f.failed_runs for f in figures)
            if failed:
                bad.append(words.count(failed, "run") + " failed in rounds the base ran well")
            if bad:
                regressions.append("gate: regression: %s: %s" % (where, "; ".join(bad)))
                continue
            why = ["%s %s" % (f.figure, f.outcome_words) for f in figures
                   if f.outcome == outcomes.CANNOT_TELL]
            why += ["%s, %s" % (text, doubt[id(f)]) for f, text in slower if doubt[id(f)]]
            f = figures[0]
            if f.iters_differ:
                why.append(unlike_words(c.names[0]))
            if f.crowded:
                why.append(words.count(f.crowded, "round") + " with several runs of a side "
                           "(runs.csv merged or edited?)")
            if f.unfinished:
                why.append("the sweep did not finish")
            if lost(f) * 100 > busy_limit:
                why.append("other processes and guests took %.0f %% of its CPUs' time "
                           "(more than --busy-limit %g %%)" % (lost(f) * 100, busy_limit))
            if why:
                undecided.append("gate: %s: %s: %s" % (
                    "undecided (allowed)" if allow_undecided else "undecided", where,
                    "; ".join(why)))
    failures = ["gate: " + f.text(c.across_kinds) for f in c.failures]
    lines = failures + regressions + undecided
    if failures or regressions:
        return exits.FAILED, lines
    if undecided and not allow_undecided:
        return exits.UNDECIDED, lines
    points = len({(p.point, f.sweep) for p in c.points for f in p.figures})
    lines.append("gate: passed: %s shown not slower than %s by more than %g %%%s"
                 % (words.count(points - len(undecided), "point"), c.names[0], c.threshold,
                    "; %d undecided, allowed" % len(undecided) if undecided else ""))
    return exits.OK, lines
