"""What a compared figure shows, in one of four words, and what the gate makes of it.

With a threshold of T %, each figure of another build against the base is
- slower / faster: a difference shown (adjusted p below alpha) and its estimate beyond
  T %, decided in exact arithmetic on the figures as recorded (exactly +T % is not beyond);
- same: the whole band of +-T % shown to hold it, by two one-sided tests at alpha on the
  paired log ratios (for sweeps run apart: the (1 - 2 alpha) bootstrap interval of the
  ratio of medians inside the band). The gate passes when every figure is the same, or
  faster: "all inside the band" is an intersection of tests each at alpha, so no
  adjustment for their number is needed (the intersection-union principle);
- cannot tell yet: neither, with the rounds the spread seen suggests would decide it.
Without a threshold there is no band: a figure differs or no difference is shown, with the
interval's half-width to say what could hide in it.
"""
import math
import statistics
from dataclasses import dataclass
from fractions import Fraction

from . import stats
from .words import plus_minus

SLOWER, FASTER, SAME, CANNOT_TELL, NOT_SHOWN = (
    "slower", "faster", "same", "cannot-tell", "not-shown")


@dataclass(frozen=True)
class Outcome:
    word: str  # one of the five above
    half_width: float  # percent of the ratio the 95 % interval reaches out, at most
    tost_p: float  # the larger one-sided p of the band's two tests (paired), NaN otherwise
    rounds: object  # rounds (runs a side) the spread seen suggests would decide; None
    reason: str = ""  # why a figure cannot be told, where not for its spread


def exact(value):
    """A figure as recorded: 4.2 is 21/5, not the binary double nearest to it."""
    return Fraction(repr(value))


def band_side_paired(base, other, threshold):
    """+1 where the geometric mean of other / base lies beyond +T %, -1 beyond -T %, 0
    inside the closed band: prod(o / b) against (1 +- T/100) ** n, in exact fractions."""
    t = exact(threshold) / 100
    n = len(base)
    product = Fraction(1)
    for b, o in zip(base, other):
        product *= exact(o) / exact(b)
    if product > (1 + t) ** n:
        return 1
    if t < 1 and product < (1 - t) ** n:
        return -1
    return 0


def band_side_medians(base_median, other_median, threshold):
    """As band_side_paired for the ratio of two medians (a median of an even count is the
    mean of two recorded figures, exact in fractions too)."""
    t = exact(threshold) / 100
    b, o = exact(base_median), exact(other_median)
    if o > b * (1 + t):
        return 1
    if o < b * (1 - t):
        return -1
    return 0


def band_logs(threshold):
    t = threshold / 100
    return (math.log(1 - t) if t < 1 else -math.inf), math.log1p(t)


def half_width(ratio, low, high):
    if any(math.isnan(v) or math.isinf(v) for v in (ratio, low, high)) or ratio <= 0:
        return math.nan
    return max(high / ratio - 1, 1 - low / ratio) * 100


def differs_word(ratio):
    return SLOWER if ratio > 1 else FASTER


def first_look(n, ratio, low, high, p_adj, alpha, threshold, too_few):
    """What paired and unpaired figures decide alike before their own tests: (the
    interval's half-width, whether the difference is shown, the outcome where n runs are
    too few or no band was asked for, else None)."""
    width = half_width(ratio, low, high)
    if n < 2:
        return width, False, Outcome(CANNOT_TELL, width, math.nan, 2, too_few)
    shown = not math.isnan(p_adj) and p_adj < alpha
    if threshold is None:
        return width, shown, Outcome(differs_word(ratio) if shown else NOT_SHOWN, width,
                                     math.nan, None)
    return width, shown, None


def paired(base, other, ratio, low, high, p_adj, alpha, threshold):
    """The outcome of one figure of runs paired round by round."""
    width, shown, settled = first_look(len(base), ratio, low, high, p_adj, alpha, threshold,
                                       "fewer than two good pairs")
    if settled is not None:
        return settled
    side = band_side_paired(base, other, threshold)
    logs = [math.log(o) - math.log(b) for b, o in zip(base, other)]
    low_log, high_log = band_logs(threshold)
    tost = stats.paired_tost(logs, low_log, high_log)
    if shown and side:
        word = SLOWER if side > 0 else FASTER
    elif (math.isnan(tost) and side == 0) or tost < alpha:
        # No spread at all is decided on the exact figures: inside the closed band.
        word = SAME
    else:
        return Outcome(CANNOT_TELL, width, tost,
                       paired_rounds(logs, low_log, high_log, alpha))
    moved = stats.drift(logs)
    if (moved is not None and moved[0] < alpha
            and not holds_in_both(word, moved, low_log, high_log)):
        # The rounds of one sweep vary less than sweeps do; where its own first and last
        # rounds disagree, its interval understates what another sweep would show.
        return Outcome(CANNOT_TELL, width, tost, None,
                       "the ratio moved during the sweep (%.3f in the first rounds, %.3f "
                       "in the last): more rounds of it will not settle that; run it again"
                       % (math.exp(moved[1]), math.exp(moved[2])))
    return Outcome(word, width, tost, None)


def holds_in_both(word, moved, low_log, high_log):
    """Whether a difference claimed holds in both halves' estimates alike."""
    halves = moved[1:]
    if word == SLOWER:
        return all(h > high_log for h in halves)
    if word == FASTER:
        return all(h < low_log for h in halves)
    return False


def paired_rounds(logs, low_log, high_log, alpha):
    """The pairs at which the spread seen would decide: the band's (1 - 2 alpha) interval
    inside it where the estimate is inside, the difference's (1 - alpha) interval clear
    of 1 where it is beyond."""
    mean = statistics.fmean(logs)
    sd = statistics.stdev(logs)
    if low_log < mean < high_log:
        return stats.rounds_to_reach(sd, min(high_log - mean, mean - low_log), 1 - 2 * alpha)
    return stats.rounds_to_reach(sd, abs(mean), 1 - alpha)


def unpaired(base, other, ratio, low, high, p_adj, alpha, threshold, band_interval):
    """The outcome of one figure of two sweeps run apart. band_interval: a function
    giving the (low, high) bootstrap interval at a level, for the band."""
    n = min(len(base), len(other))
    width, shown, settled = first_look(n, ratio, low, high, p_adj, alpha, threshold,
                                       "fewer than two good runs a side")
    if settled is not None:
        return settled
    side = band_side_medians(statistics.median(base), statistics.median(other), threshold)
    if shown and side:
        return Outcome(SLOWER if side > 0 else FASTER, width, math.nan, None)
    t = threshold / 100
    b_low, b_high = band_interval(1 - 2 * alpha)
    if b_low >= 1 - t and b_high <= 1 + t:
        return Outcome(SAME, width, math.nan, None)
    # Intervals narrow as the square root of the runs: the runs a side at which this one
    # would fit inside the band (or clear of 1), at the spread seen.
    inside = 1 - t < ratio < 1 + t
    reach = max(b_high - ratio, ratio - b_low) if inside else max(high - ratio, ratio - low)
    room = min(1 + t - ratio, ratio - (1 - t)) if inside else abs(ratio - 1)
    if not (room > 0 and math.isfinite(reach)):
        return Outcome(CANNOT_TELL, width, math.nan, None)
    runs = math.ceil(n * (reach / room) ** 2)
    return Outcome(CANNOT_TELL, width, math.nan,
                   max(runs, n + 1) if runs <= stats.MOST_ROUNDS else None)


def words(outcome, threshold, figure_rounds):
    """The outcome as the table and the page word it: 'slower', 'the same within +-5 %',
    'cannot tell yet (about 9 more rounds)', 'no difference shown (+-7.1 %)'."""
    w = outcome.word
    if w == SAME:
        return "the same within \u00b1%g %%" % threshold
    if w == NOT_SHOWN:
        if math.isnan(outcome.half_width):
            return "no difference shown"
        return "no difference shown (%s)" % plus_minus(outcome.half_width)
    if w == CANNOT_TELL:
        if outcome.reason:
            return "cannot tell: " + outcome.reason
        if outcome.rounds is None:
            return "cannot tell yet (no number of rounds up to %d would decide it at this " \
                "spread)" % stats.MOST_ROUNDS
        more = max(1, outcome.rounds - figure_rounds)
        return "cannot tell yet (about %d more round%s)" % (more, "" if more == 1 else "s")
    return w
