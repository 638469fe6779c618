"""What a compared figure shows, in one of four words, and what the gate makes of it.

With a threshold of T %, each figure of another build against the base is
- slower / faster: shown beyond the band, not merely different from 1: the test is
  against the band's nearer edge (the figure's 95 % interval clear of +T %, or of -T %),
  its p adjusted by Holm's method over every figure compared, so that the chance of any
  figure inside the band being called slower or faster is at most alpha however many
  figures a grid holds; exactly +-T % on the figures as recorded is not beyond;
- same: the whole band of +-T % shown to hold it, by two one-sided tests at alpha on the
  paired log ratios (for sweeps run apart: the (1 - 2 alpha) bootstrap interval of the
  ratio of medians inside the band). The gate passes when every figure is the same, or
  faster: "all inside the band" is an intersection of tests each at alpha, so no
  adjustment for their number is needed (the intersection-union principle);
- cannot tell yet: neither, with the rounds the spread seen suggests would decide it.
Without a threshold there is no band: a figure differs (Benjamini-Hochberg over the
figures) or no difference is shown, with the interval's half-width to say what could
hide in it.

Paired figures of one worker count share a spread where their log ratios agree on one
(the Brown-Forsythe test does not tell them apart at SHARE_LEVEL): the figures of one
sweep at one worker count run alike, and the pooled spread, on many more degrees of
freedom, is far better known than one figure's of a few rounds.

A decision the sweep's own first and last rounds disagree on is not trusted: where the
halves' difference is shown (Welch's test, Benjamini-Hochberg over the figures, so that
chance flags no fixed share of a large grid) and one half's estimate lies on the other
side of a band's edge than the word claims, the figure cannot be told. A move inside the
band decides nothing and blocks nothing.
"""
import math
import statistics
from dataclasses import dataclass
from fractions import Fraction

from . import stats
from .words import count, plus_minus

SLOWER, FASTER, SAME, CANNOT_TELL, NOT_SHOWN = (
    "slower", "faster", "same", "cannot-tell", "not-shown")


@dataclass(frozen=True)
class Outcome:
    word: str  # one of the five above
    half_width: float  # percent of the ratio the 95 % interval reaches out, at most
    tost_p: float  # the larger one-sided p of the band's two tests (paired), NaN otherwise
    rounds: object  # rounds (runs a side) the spread seen suggests would decide; None
    reason: str = ""  # why a figure cannot be told, where not for its spread
    drifted: bool = False  # its first and last rounds disagree: more rounds will not settle it


def exact(value):
    """A figure as recorded: 4.2 is 21/5, not the binary double nearest to it."""
    return Fraction(repr(value))


def band_side_paired(base, other, threshold):
    """+1 where the geometric mean of other / base lies beyond +T %, -1 beyond -T %, 0
    inside the closed band: prod(o / b) against (1 +- T/100) ** n, in exact fractions."""
    logs = math.fsum(math.log(o) - math.log(b) for b, o in zip(base, other))
    low_log, high_log = band_logs(threshold)
    n = len(base)
    # Far from an edge the logs tell; only near one is the exact product needed.
    if abs(logs - n * high_log) > 1e-9 * max(n, 1) and (
            low_log == -math.inf or abs(logs - n * low_log) > 1e-9 * max(n, 1)):
        return 1 if logs > n * high_log else -1 if logs < n * low_log else 0
    t = exact(threshold) / 100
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


# At or above this p of the Brown-Forsythe test the figures of one worker count share
# their spread.
SHARE_LEVEL = 0.05
# The chance that the figures not yet told are all told at the rounds suggested, at the
# spread and estimates seen.
POWER = 0.8


@dataclass(frozen=True)
class Spread:
    """The spread of a figure's log ratios its tests use: its own, or one shared."""
    sd: float
    df: int
    shared: int  # the figures whose spread it is: 1 where its own


# A spread of log ratios below this is the rounding of the logs of figures whose ratios
# are all one as recorded (4.62 / 4.40 and 4.20 / 4.00): no spread.
NO_SPREAD = 1e-12


def own_spread(logs):
    n = len(logs)
    sd = stats.stdev(logs) if n >= 2 else math.nan
    return Spread(0.0 if sd < NO_SPREAD else sd, n - 1, 1)


def spreads(figure_logs, keys):
    """A Spread per figure: the pooled one of the figures of its key (one worker count
    of one other build and figure) where they agree on a spread, else its own."""
    found = [own_spread(logs) for logs in figure_logs]
    groups = {}
    for i, (logs, key) in enumerate(zip(figure_logs, keys)):
        if len(logs) >= 2:
            groups.setdefault(key, []).append(i)
    for members in groups.values():
        if len(members) < 2:
            continue
        if stats.equal_spread_p([figure_logs[i] for i in members]) < SHARE_LEVEL:
            continue
        df = sum(len(figure_logs[i]) - 1 for i in members)
        variance = math.fsum(found[i].df * found[i].sd ** 2 for i in members) / df
        for i in members:
            found[i] = Spread(math.sqrt(variance), df, len(members))
    return found


@dataclass(frozen=True)
class Tests:
    """One paired figure's tests at the spread it uses."""
    n: int
    mean: float  # of the log ratios
    ratio: float
    low: float  # the 95 % interval of the ratio
    high: float
    p: float  # two-sided, the difference from 1
    tost: float  # the band's two one-sided tests (NaN: no band, or no spread)
    beyond: float  # two-sided against the band's nearer edge, not yet adjusted
    side: int  # the exact figures' side of the band: +1 beyond +T, -1 beyond -T, 0 inside


def figure_tests(base, other, spread, threshold):
    logs = [math.log(o) - math.log(b) for b, o in zip(base, other)]
    n = len(logs)
    mean = math.fsum(logs) / n
    ratio = stats.exp_or_inf(mean)
    side = band_side_paired(base, other, threshold) if threshold is not None else (
        (mean > 0) - (mean < 0))
    if n < 2 or math.isnan(spread.sd):
        return Tests(n, mean, ratio, math.nan, math.nan, math.nan, math.nan, math.nan, side)
    if spread.sd == 0:
        # No spread: decided on the exact figures, the interval that single value.
        return Tests(n, mean, ratio, ratio, ratio, 1.0 if mean == 0 else 0.0, math.nan,
                     0.0 if side else 1.0, side)
    error = spread.sd / math.sqrt(n)
    half = stats.t_quantile(stats.LEVEL, spread.df) * error
    p = min(1.0, 2 * stats.t_upper_tail(abs(mean) / error, spread.df))
    if threshold is None:
        return Tests(n, mean, ratio, stats.exp_or_inf(mean - half),
                     stats.exp_or_inf(mean + half), p, math.nan, p, side)
    low_log, high_log = band_logs(threshold)
    tost = stats.tost(mean, error, spread.df, low_log, high_log)
    if mean > 0:
        beyond = 2 * stats.t_upper_tail((mean - high_log) / error, spread.df)
    elif low_log == -math.inf:
        beyond = 1.0
    else:
        beyond = 2 * stats.t_upper_tail((low_log - mean) / error, spread.df)
    return Tests(n, mean, ratio, stats.exp_or_inf(mean - half),
                 stats.exp_or_inf(mean + half), p, tost, min(1.0, beyond), side)


def band_word(beyond_adjusted, tost, side, alpha):
    """slower or faster where shown beyond the band (Holm-adjusted p below alpha) and
    the exact figures lie beyond it; the same where the band's tests hold it (or, without
    spread, the exact figures lie inside it); else cannot tell."""
    if beyond_adjusted < alpha and side:
        return SLOWER if side > 0 else FASTER
    if (math.isnan(tost) and side == 0) or tost < alpha:
        return SAME
    return CANNOT_TELL


def moved_across(word, halves, low_log, high_log):
    """Whether the halves' estimates would change the word: a half outside the band
    where the whole is the same, a half not beyond it where the whole is slower or
    faster, halves on two sides of an edge where it cannot be told."""
    def where(h):
        return 1 if h > high_log else -1 if h < low_log else 0

    sides = [where(h) for h in halves]
    if word == SAME:
        return any(sides)
    if word == SLOWER:
        return any(s != 1 for s in sides)
    if word == FASTER:
        return any(s != -1 for s in sides)
    return len(set(sides)) > 1


def moved_words(moved):
    return ("the ratio moved during the sweep (%.3f in the first rounds, %.3f in the last): "
            "more rounds of it will not settle that; run it again"
            % (math.exp(moved[1]), math.exp(moved[2])))


def first_look(n, ratio, low, high, p_adj, alpha, threshold, too_few):
    """What sweeps apart decide before their own tests: (the interval's half-width,
    whether a difference from 1 is shown, the outcome where n runs are too few or no
    band was asked for, else None)."""
    width = half_width(ratio, low, high)
    if n < 2:
        return width, False, Outcome(CANNOT_TELL, width, math.nan, 2, too_few)
    shown = not math.isnan(p_adj) and p_adj < alpha
    if threshold is None:
        return width, shown, Outcome(differs_word(ratio) if shown else NOT_SHOWN, width,
                                     math.nan, None)
    return width, shown, None


def paired_figures(items, alpha, threshold):
    """[(Outcome, Tests, Spread)] of paired figures, items [(base values, other values,
    key)] with key the figures that may share a spread (one worker count of one other
    build and figure). Decided together: the adjustments and the rounds suggested count
    every figure."""
    logs = [[math.log(o) - math.log(b) for b, o in zip(base, other)]
            for base, other, _ in items]
    shared = spreads(logs, [key for _, _, key in items])
    tests = [figure_tests(b, o, s, threshold) for (b, o, _), s in zip(items, shared)]
    # Without a band: a difference from 1, at a false discovery rate of alpha.
    p_adj = stats.benjamini_hochberg([t.p for t in tests])
    beyond = stats.holm([t.beyond for t in tests])
    words_of = []
    for t, adj, adj_beyond in zip(tests, p_adj, beyond):
        width = half_width(t.ratio, t.low, t.high)
        if t.n < 2:
            words_of.append(Outcome(CANNOT_TELL, width, math.nan, 2,
                                    "fewer than two good pairs"))
        elif threshold is None:
            shown = not math.isnan(adj) and adj < alpha
            words_of.append(Outcome(differs_word(t.ratio) if shown else NOT_SHOWN, width,
                                    math.nan, None))
        else:
            words_of.append(Outcome(band_word(adj_beyond, t.tost, t.side, alpha), width,
                                    t.tost, None))
    if threshold is None:
        return [(o, t, s, a) for o, t, s, a in zip(words_of, tests, shared, p_adj)]
    low_log, high_log = band_logs(threshold)
    drifts = [stats.drift(figure_logs) for figure_logs in logs]
    drift_adj = stats.benjamini_hochberg([m[0] if m else math.nan for m in drifts])
    decided = []
    for o, moved, adj in zip(words_of, drifts, drift_adj):
        if (o.reason or moved is None or not adj < alpha
                or not moved_across(o.word, moved[1:], low_log, high_log)):
            decided.append(o)
        else:
            # The rounds of one sweep vary less than sweeps do; where its own first and
            # last rounds disagree on the word, its interval understates what another
            # sweep would show.
            decided.append(Outcome(CANNOT_TELL, o.half_width, o.tost_p, None,
                                   moved_words(moved), drifted=True))
    untold = sum(o.word == CANNOT_TELL and not o.reason for o in decided)
    figures = sum(t.n >= 2 for t in tests)
    final = []
    for o, t, s in zip(decided, tests, shared):
        if o.word == CANNOT_TELL and not o.reason:
            o = Outcome(CANNOT_TELL, o.half_width, o.tost_p,
                        paired_rounds(t.mean, s.sd, low_log, high_log, alpha, figures,
                                      untold))
        final.append(o)
    return [(o, t, s, a) for o, t, s, a in zip(final, tests, shared, beyond)]


def paired_rounds(mean, sd, low_log, high_log, alpha, figures, untold):
    """The pairs at which the spread seen would decide, with POWER as the chance that
    all `untold` figures are decided there: the band's one-sided tests at alpha where
    the estimate is inside, the test against the nearer edge at alpha / (2 figures)
    (Holm's strictest step) where it is beyond."""
    power = 1 - (1 - POWER) / max(untold, 1)
    if low_log < mean < high_log:
        return stats.rounds_to_show(sd, min(high_log - mean, mean - low_log), alpha, power)
    distance = mean - high_log if mean >= high_log else low_log - mean
    return stats.rounds_to_show(sd, distance, alpha / (2 * max(figures, 1)), power)


def beyond_apart(base, other, threshold):
    """The two-sided p, not yet adjusted, that the runs of a sweep apart lie beyond the
    band's edge their medians lie beyond: the Mann-Whitney U test of the base's runs
    against the other's divided by that edge (1 +- T/100). 1 where the medians lie
    inside the band."""
    if threshold is None or min(len(base), len(other)) < 2:
        return math.nan
    side = band_side_medians(statistics.median(base), statistics.median(other), threshold)
    if not side:
        return 1.0
    edge = 1 + side * threshold / 100
    return stats.mann_whitney_u(base, [o / edge for o in other])[1]


def unpaired(base, other, ratio, low, high, p_adj, alpha, threshold, band_interval,
             figures=1):
    """The outcome of one figure of two sweeps run apart. p_adj: adjusted, that of the
    difference from 1 without a threshold, that of beyond_apart (Holm) with one.
    band_interval: a function giving the (low, high) bootstrap interval at a level, for
    the band. figures: how many are compared, for the rounds suggested."""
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
    # would fit inside the band (or clear of its nearer edge), at the spread seen, with
    # the margin that lets every figure of the grid be told (POWER) and, beyond the band,
    # the level of Holm's strictest step.
    z = statistics.NormalDist().inv_cdf
    margin = z(1 - (1 - POWER) / max(figures, 1))
    inside = 1 - t < ratio < 1 + t
    if inside:
        reach = max(b_high - ratio, ratio - b_low)
        room = min(1 + t - ratio, ratio - (1 - t))
        scale = (z(1 - alpha) + margin) / z(1 - alpha)
    else:
        reach = max(high - ratio, ratio - low)
        room = ratio - (1 + t) if ratio >= 1 + t else (1 - t) - ratio
        scale = (z(1 - alpha / (2 * max(figures, 1))) + margin) / z(
            1 - (1 - stats.LEVEL) / 2)
    if not (room > 0 and math.isfinite(reach)):
        return Outcome(CANNOT_TELL, width, math.nan, None)
    runs = math.ceil(n * (scale * reach / room) ** 2)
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
        return "cannot tell yet (about %s)" % count(more, "more round", "more rounds")
    return w
