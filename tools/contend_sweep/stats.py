"""The statistics behind compare and the summary: pure functions on lists of figures.

- mann_whitney_u: the two-sided Mann-Whitney U test, as scipy.stats.mannwhitneyu computes
  it by default (exact distribution for small samples without ties, otherwise the normal
  approximation with tie and continuity correction).
- benjamini_hochberg: p-values adjusted for testing many figures at once (false discovery
  rate). Holm's family-wise correction would be stricter, but with 5 runs a side the
  exact test cannot go below p = 2/252 = 0.0079, and Holm over 8 figures asks for
  0.05/8 = 0.00625 of the strongest one: no difference could ever be found.
- ratio_interval: a bootstrap confidence interval of the ratio of two medians, with a
  fixed seed so that the same sweeps always give the same interval.
- median_interval: a distribution-free confidence interval of one median, from order
  statistics (no assumption on the shape of the noise).
- cv: the coefficient of variation of a point's runs (sample standard deviation over the
  mean), as summary.csv and Google Benchmark's "cv" aggregate give it.
- paired_log_ratio_test: the paired t-test on the log ratios of runs made side by side (as
  scipy.stats.ttest_rel on the logs), with the Student t interval of their mean. The exact
  Wilcoxon signed-rank test cannot go below p = 2/2^n: 0.0625 with 5 pairs, so with
  today's default of 5 runs it could never find anything; the t-test can.
"""
import functools
import math
import random
import statistics
from fractions import Fraction

BOOTSTRAP_SEED = 20261215
BOOTSTRAP_ROUNDS = 2000
# The confidence level of every interval the tool gives (a median's, a ratio's) and the one
# a precision target asks of a point; LEVEL_PERCENT as the texts write it.
LEVEL = 0.95
LEVEL_PERCENT = round(LEVEL * 100)


def mean(values):
    return math.fsum(values) / len(values)


def stdev(values):
    """The sample standard deviation in floats (statistics.stdev's exact rational sums
    cost a comparison of a thousand figures most of its time, for digits no figure
    has)."""
    centre = mean(values)
    return math.sqrt(math.fsum((v - centre) ** 2 for v in values) / (len(values) - 1))


def cv(values):
    """None below two values, or where the mean is 0: no spread can be said of them.
    Taken on the values over the largest of them, which it does not depend on: figures
    of 1e300 (runs.csv holds any finite one) square beyond what a double holds."""
    if len(values) < 2:
        return None
    big = max(abs(v) for v in values)
    values = [v / big for v in values] if big else values
    if mean(values) == 0:
        return None
    return stdev(values) / mean(values)


def average_ranks(values):
    """Ranks from 1, ties sharing the mean of the ranks they span."""
    order = sorted(range(len(values)), key=values.__getitem__)
    ranks = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            ranks[order[k]] = (i + j) / 2 + 1
        i = j + 1
    return ranks


@functools.lru_cache(maxsize=64)
def u_distribution(m, n):
    """How many of the C(m+n, m) arrangements give each U from 0 to m*n: the
    coefficients of the Gaussian binomial [m+n choose m] in q, built as the product of
    (1 - q^(n+i)) / (1 - q^i) for i = 1..min(m, n), in exact integers."""
    small, large = min(m, n), max(m, n)
    poly = [1]
    for i in range(1, small + 1):
        grown = poly + [0] * (large + i)
        for d in range(len(poly) - 1, -1, -1):  # times (1 - q^(large+i))
            grown[d + large + i] -= poly[d]
        for d in range(i, len(grown)):  # divided by (1 - q^i): a running sum of stride i
            grown[d] += grown[d - i]
        poly = grown[:small * large + 1]
    return poly


def mann_whitney_u(x, y):
    """(U of x, two-sided p) of the Mann-Whitney U test of samples x and y."""
    n1, n2 = len(x), len(y)
    if n1 == 0 or n2 == 0:
        return math.nan, math.nan
    xy = list(x) + list(y)
    ranks = average_ranks(xy)
    u1 = sum(ranks[:n1]) - n1 * (n1 + 1) / 2
    u = max(u1, n1 * n2 - u1)
    ties = len(set(xy)) < len(xy)
    if (n1 <= 8 or n2 <= 8) and not ties:
        counts = u_distribution(n1, n2)
        # P(U >= u) by symmetry: the arrangements with U <= m*n - u.
        tail = sum(counts[:n1 * n2 - int(u) + 1])
        p = 2 * tail / math.comb(n1 + n2, n1)
    else:
        n = n1 + n2
        tie_term = sum(t ** 3 - t for t in _tie_counts(ranks))
        s = math.sqrt(n1 * n2 / 12 * ((n + 1) - tie_term / (n * (n - 1))))
        if s == 0:
            return u1, 1.0
        z = (u - n1 * n2 / 2 - 0.5) / s
        p = 2 * 0.5 * math.erfc(z / math.sqrt(2))
    return u1, min(max(p, 0.0), 1.0)


def _tie_counts(ranks):
    counts = {}
    for r in ranks:
        counts[r] = counts.get(r, 0) + 1
    return counts.values()


def benjamini_hochberg(pvalues):
    """Adjusted p-values, in the order given; NaN stays NaN and is not counted."""
    indexed = sorted((p, i) for i, p in enumerate(pvalues) if not math.isnan(p))
    m = len(indexed)
    adjusted = [math.nan] * len(pvalues)
    running = 1.0
    for rank in range(m, 0, -1):
        p, i = indexed[rank - 1]
        running = min(running, p * m / rank)
        adjusted[i] = running
    return adjusted


def smallest_p(n1, n2):
    """The smallest two-sided p the exact test can give with these sample sizes."""
    return min(1.0, 2 / math.comb(n1 + n2, n1))


def runs_needed(figures, alpha):
    """The fewest runs a side for which one difference among `figures` tested figures
    can still reach significance after adjustment (Benjamini-Hochberg asks alpha/m of a
    lone difference): the n with 2 / C(2n, n) < alpha / m. In exact arithmetic, since
    for a tiny alpha both sides underflow to 0 in floats; C(2n, n) grows fourfold per
    step, so even the smallest positive alpha ends the loop within a few hundred."""
    m = max(figures, 1)
    limit = Fraction(repr(alpha))  # 0.2 as the user wrote it, not the float's binary value
    n, central = 1, 2  # C(2, 1)
    while min(1, Fraction(2, central)) * m >= limit:
        central = central * (2 * n + 1) * (2 * n + 2) // ((n + 1) * (n + 1))
        n += 1
    return n


def percentile(sorted_values, q):
    """Linear interpolation between the closest ranks (numpy's default)."""
    if not sorted_values:
        return math.nan
    at = (len(sorted_values) - 1) * q
    low = math.floor(at)
    high = min(low + 1, len(sorted_values) - 1)
    if sorted_values[low] == sorted_values[high]:
        return sorted_values[low]  # an infinite ratio on both sides: inf - inf is nan
    return sorted_values[low] + (sorted_values[high] - sorted_values[low]) * (at - low)


def ratio_interval(base, other, level=LEVEL, rounds=BOOTSTRAP_ROUNDS, seed=BOOTSTRAP_SEED):
    """(low, high): the percentile bootstrap interval of median(other) / median(base),
    resampling each side's runs with replacement.

    The median of a resample of sorted values is the value at the median of the resampled
    positions, so which positions each round's medians fall on depends only on the sizes
    and the seed: drawn once per pair of sizes, they serve every figure of a comparison,
    which then costs one ratio per distinct pair of positions, not two medians a round.
    The rounds and their results are the same as those of resampling the values."""
    if not base or not other:
        return math.nan, math.nan
    b, o = sorted(base), sorted(other)
    ratios = []
    for (bi, bj), (oi, oj), count in _median_positions(len(b), len(o), rounds, seed):
        mb = b[bi] if bi == bj else (b[bi] + b[bj]) / 2
        mo = o[oi] if oi == oj else (o[oi] + o[oj]) / 2
        ratios += [mo / mb if mb else math.inf] * count
    ratios.sort()
    tail = (1 - level) / 2
    return percentile(ratios, tail), percentile(ratios, 1 - tail)


@functools.lru_cache(maxsize=32)
def _median_positions(n_base, n_other, rounds, seed):
    """[((i, j) of base, (i, j) of other, rounds)]: the sorted positions whose values make
    each side's median (i == j for an odd size), drawn as random.choices draws a resample
    of each side in turn, counted over the rounds."""
    rng = random.Random(seed)
    found = {}
    for _ in range(rounds):
        key = (_middle(sorted(rng.choices(range(n_base), k=n_base))),
               _middle(sorted(rng.choices(range(n_other), k=n_other))))
        found[key] = found.get(key, 0) + 1
    return tuple((b, o, count) for (b, o), count in found.items())


def _middle(ordered):
    """The positions statistics.median averages: the middle one, or the two middle."""
    half = len(ordered) // 2
    return (ordered[half],) * 2 if len(ordered) % 2 else (ordered[half - 1], ordered[half])


def median_interval(values, level=LEVEL):
    """(low, high, achieved level): order statistics x(k) and x(n-k+1) around the median,
    with k the largest for which the interval still covers `level`. Below 6 values no
    such interval exists; min..max is given with the level it does reach.

    The binomial tail P(Binomial(n, 1/2) <= k - 1) grows one term per k, each term the
    last times (n - j) / (j + 1): exact integers, so the levels are those of summing the
    binomial coefficients afresh, at one step per k."""
    n = len(values)
    if n == 0:
        return math.nan, math.nan, math.nan
    ordered = sorted(values)
    total = 2 ** n
    term, tail = 1, 1  # C(n, 0), and the sum of C(n, j) for j < k = 1
    k = 1
    while k + 1 <= (n + 1) // 2:
        term = term * (n - k + 1) // k  # C(n, k)
        if 1 - 2 * ((tail + term) / total) < level:
            break
        tail += term
        k += 1
    return ordered[k - 1], ordered[n - k], 1 - 2 * (tail / total)


def _beta_fraction(a, b, x):
    """The continued fraction of the regularized incomplete beta function (modified
    Lentz), which converges fast for x < (a + 1) / (a + b + 2)."""
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1 / (d if abs(d) > tiny else tiny)
    h = d
    for m in range(1, 10000):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1 + numerator * d
            d = 1 / (d if abs(d) > tiny else tiny)
            c = 1 + numerator / c
            c = c if abs(c) > tiny else tiny
            h *= d * c
        if abs(d * c - 1) < 1e-16:
            break
    return h


def incomplete_beta(a, b, x):
    """I_x(a, b), the regularized incomplete beta function, for x in [0, 1]."""
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1) / (a + b + 2):
        return front * _beta_fraction(a, b, x) / a
    return 1 - front * _beta_fraction(b, a, 1 - x) / b


def t_two_sided_p(t, df):
    """P(|T| >= |t|) for Student's t with df degrees of freedom."""
    if math.isnan(t):
        return math.nan
    if math.isinf(t):
        return 0.0
    return min(1.0, incomplete_beta(df / 2, 0.5, df / (df + t * t)))


@functools.lru_cache(maxsize=1024)
def t_quantile(level, df):
    """The t with P(|T| <= t) = level: Newton's steps on the two-sided p from the
    normal quantile (the p falls as t grows, its slope twice the density), then
    bisection where they would not settle, to the last bits of a double."""
    target = 1 - level
    scale = math.exp(math.lgamma((df + 1) / 2) - math.lgamma(df / 2)) / math.sqrt(
        df * math.pi)
    t = statistics.NormalDist().inv_cdf(1 - target / 2)
    for _ in range(50):
        density = scale * (1 + t * t / df) ** (-(df + 1) / 2)
        step = (t_two_sided_p(t, df) - target) / (2 * density)
        t += step
        if t <= 0 or not math.isfinite(t):
            break
        if abs(step) <= 1e-15 * t:
            return t
    low, high = 0.0, 1.0
    while t_two_sided_p(high, df) > target:
        low, high = high, high * 2
    for _ in range(200):
        middle = (low + high) / 2
        if middle in (low, high):
            break
        if t_two_sided_p(middle, df) > target:
            low = middle
        else:
            high = middle
    return (low + high) / 2


def exp_or_inf(x):
    """e**x, or infinity where a double cannot hold it: runs.csv holds any finite figure,
    and a ratio of two of them (1e300 / 1e-300) can lie beyond the largest double."""
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def paired_log_ratio_test(base, other, level=LEVEL):
    """(ratio, low, high, p) of runs paired one to one (base[i] with other[i]): the
    geometric mean of the ratios other / base, its Student t interval at `level`, and the
    two-sided p of the paired t-test on the log ratios (scipy.stats.ttest_rel(log other,
    log base)). Every pair alike (all log ratios equal, zero included) has no spread:
    the ratio is then exact, its interval that single value, and p is 1 where nothing
    moved, 0 where everything moved alike (as scipy gives for the latter, and where it
    gives NaN for the former). Below two pairs there is no test: p and interval NaN."""
    logs = [math.log(o) - math.log(b) for b, o in zip(base, other)]
    n = len(logs)
    if n == 0:
        return math.nan, math.nan, math.nan, math.nan
    mean = math.fsum(logs) / n
    ratio = exp_or_inf(mean)
    if n < 2:
        return ratio, math.nan, math.nan, math.nan
    spread = math.fsum((v - mean) ** 2 for v in logs) / (n - 1)
    if spread == 0 or all(v == logs[0] for v in logs):
        return ratio, ratio, ratio, 1.0 if mean == 0 else 0.0
    error = math.sqrt(spread / n)
    half = t_quantile(level, n - 1) * error
    return (ratio, exp_or_inf(mean - half), exp_or_inf(mean + half),
            t_two_sided_p(mean / error, n - 1))


def t_cdf(t, df):
    """P(T <= t) for Student's t with df degrees of freedom."""
    if math.isnan(t):
        return math.nan
    tail = t_two_sided_p(t, df) / 2
    return tail if t < 0 else 1 - tail


def paired_tost(logs, low, high):
    """The p of two one-sided tests that the mean of the log ratios lies inside the band
    (low, high) of log ratios (low may be -inf): the larger of the one-sided t-tests
    "mean > low" and "mean < high", as scipy.stats.ttest_1samp(logs, low,
    alternative="greater") and (logs, high, alternative="less") give them. Equivalence
    is shown at level alpha where it is below alpha, which is the same as the (1 - 2
    alpha) t interval lying inside the band. NaN below two values or without spread (the
    band is then decided on the exact figures, not by a test)."""
    n = len(logs)
    if n < 2:
        return math.nan
    mean = math.fsum(logs) / n
    spread = math.fsum((v - mean) ** 2 for v in logs) / (n - 1)
    if spread == 0:
        return math.nan
    return tost(mean, math.sqrt(spread / n), n - 1, low, high)


def tost(mean, error, df, low, high):
    """paired_tost of a mean with its standard error on df degrees of freedom (a spread
    shared by several figures has more of them than one figure's pairs)."""
    p_low = 0.0 if low == -math.inf else 1 - t_cdf((mean - low) / error, df)
    p_high = t_cdf((mean - high) / error, df)
    return max(p_low, p_high)


# Beyond this many rounds a suggestion says "more than" rather than a number: the spread
# seen is then too large, or the estimate too close to the band's edge, for rounds to help.
MOST_ROUNDS = 10000


def rounds_to_reach(sd, distance, level):
    """The fewest values n >= 2 for which a t interval at `level` (two-sided) of a mean
    with standard deviation sd has a half-width below `distance`; None beyond
    MOST_ROUNDS, or where the distance is 0."""
    if distance <= 0 or math.isnan(sd) or math.isnan(distance):
        return None
    if sd == 0:
        return 2

    return fewest_rounds(lambda n: t_quantile(level, n - 1) * sd / math.sqrt(n) < distance)


def fewest_rounds(reaches):
    """The fewest n from 2 to MOST_ROUNDS for which reaches(n), None where even
    MOST_ROUNDS does not: what reaches falls with n (a half-width), so by bisection."""
    if not reaches(MOST_ROUNDS):
        return None
    low, high = 1, MOST_ROUNDS
    while high - low > 1:
        middle = (low + high) // 2
        if middle >= 2 and reaches(middle):
            high = middle
        else:
            low = middle
    return high


def drift(logs):
    """(p, mean of the first half, mean of the last half) of Welch's two-sided t-test
    between the first and the last half of values in time order (the middle one of an
    odd count left out); None below two values a half. Halves without spread: p 0 where
    their means differ, 1 where not."""
    half = len(logs) // 2
    if half < 2:
        return None
    first, last = logs[:half], logs[len(logs) - half:]
    m1, m2 = math.fsum(first) / half, math.fsum(last) / half
    v1 = math.fsum((v - m1) ** 2 for v in first) / (half - 1) / half
    v2 = math.fsum((v - m2) ** 2 for v in last) / (half - 1) / half
    if v1 + v2 == 0:
        return (1.0 if m1 == m2 else 0.0), m1, m2
    df = (v1 + v2) ** 2 / ((v1 * v1 + v2 * v2) / (half - 1))
    return t_two_sided_p((m1 - m2) / math.sqrt(v1 + v2), df), m1, m2


def holm(pvalues):
    """Holm's step-down adjusted p-values, in the order given; NaN stays NaN and is not
    counted. Rejecting where the adjusted p is below alpha keeps the chance of any false
    rejection among them at alpha, whatever their dependence."""
    indexed = sorted((p, i) for i, p in enumerate(pvalues) if not math.isnan(p))
    m = len(indexed)
    adjusted = [math.nan] * len(pvalues)
    running = 0.0
    for rank, (p, i) in enumerate(indexed):
        running = max(running, min(1.0, p * (m - rank)))
        adjusted[i] = running
    return adjusted


def f_upper_tail(f, d1, d2):
    """P(F >= f) for Fisher's F with (d1, d2) degrees of freedom."""
    if math.isnan(f):
        return math.nan
    if f <= 0:
        return 1.0
    if math.isinf(f):
        return 0.0
    return incomplete_beta(d2 / 2, d1 / 2, d2 / (d2 + d1 * f))


def equal_spread_p(groups):
    """The p of the Brown-Forsythe test (Levene's on deviations from each group's median,
    as scipy.stats.levene(center='median') gives it) that the groups of values share one
    spread; NaN below two groups of two. Where no group has any deviation, 1."""
    groups = [list(g) for g in groups if len(g) >= 2]
    k = len(groups)
    total = sum(len(g) for g in groups)
    if k < 2 or total <= k:
        return math.nan
    z = [[abs(v - statistics.median(g)) for v in g] for g in groups]
    means = [math.fsum(g) / len(g) for g in z]
    grand = math.fsum(v for g in z for v in g) / total
    between = math.fsum(len(g) * (m - grand) ** 2 for g, m in zip(z, means)) / (k - 1)
    within = math.fsum((v - m) ** 2 for g, m in zip(z, means) for v in g) / (total - k)
    if within == 0:
        return 1.0 if between == 0 else 0.0
    return f_upper_tail(between / within, k - 1, total - k)


def t_upper_tail(t, df):
    """P(T >= t) for Student's t with df degrees of freedom."""
    return 1 - t_cdf(t, df) if t >= 0 else t_cdf(-t, df)


@functools.lru_cache(maxsize=4096)
def t_one_sided_quantile(alpha, df):
    """The t with P(T >= t) = alpha (alpha below 1/2)."""
    return t_quantile(1 - 2 * alpha, df)


def rounds_to_show(sd, distance, alpha, power):
    """The fewest pairs n >= 2 at which a one-sided t-test at `alpha` of a mean lying
    `distance` from what it is tested against, with spread sd, is passed with chance
    `power`: (t(1 - alpha, n - 1) + z(power)) * sd / sqrt(n) < distance. None beyond
    MOST_ROUNDS, or where the distance is 0."""
    if distance <= 0 or math.isnan(sd) or math.isnan(distance):
        return None
    if sd == 0:
        return 2
    z = statistics.NormalDist().inv_cdf(power)
    return fewest_rounds(
        lambda n: (t_one_sided_quantile(alpha, n - 1) + z) * sd / math.sqrt(n) < distance)
