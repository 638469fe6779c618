"""contend-sweep compare: the same grid points in several sweeps, side by side."""
import os
import sys

from . import plot


def match_key(s, single_kind):
    # Sweeps that each hold one kind are compared across kinds: the kind is then what
    # differs between them, like a binary, a glibc or a machine would.
    return (s["threads"], s["hold"], s["wait"]) if single_kind else (
        s["kind"], s["threads"], s["hold"], s["wait"])


def overlap(a, b, figure):
    return not (a[figure + "_max"] < b[figure + "_min"] or b[figure + "_max"] < a[figure + "_min"])


def run(args, load_dir, usage_error):
    if len(args.dirs) < 2:
        raise usage_error("compare needs at least two sweep directories")
    loaded = [load_dir(d) for d in args.dirs]
    summaries = [[s for s in summary if s["fastest_median"] is not None] for summary, _ in loaded]
    single_kind = all(len({s["kind"] for s in summary}) == 1 for summary in summaries)
    indexed = [{match_key(s, single_kind): s for s in summary} for summary in summaries]
    common = set(indexed[0])
    for index in indexed[1:]:
        common &= set(index)
    if not common:
        raise usage_error("the sweeps share no grid point")

    names = [os.path.basename(os.path.normpath(d)) or d for d in args.dirs]
    print("base: %s; ratios are other / base of the median; '!' marks min-max ranges that "
          "do not overlap" % names[0])
    header = "%-28s %9s %9s" % ("point", "fastest", "slowest")
    for name in names[1:]:
        header += "  %-24s" % (name[:24])
    print(header)
    differing = 0
    for key in sorted(common, key=lambda k: (k[:-3], k[-2], k[-1], k[-3])):
        base = indexed[0][key]
        label = ("%s " % key[0] if not single_kind else "") + "t=%d h=%d w=%d" % key[-3:]
        line = "%-28s %9.2f %9.2f" % (label, base["fastest_median"], base["slowest_median"])
        for index in indexed[1:]:
            other = index[key]
            cells = []
            for figure in ("fastest", "slowest"):
                ratio = other[figure + "_median"] / base[figure + "_median"] \
                    if base[figure + "_median"] else float("nan")
                flag = " " if overlap(base, other, figure) else "!"
                differing += flag == "!"
                cells.append("%6.3fx%s" % (ratio, flag))
            line += "  " + " ".join(cells).ljust(24)
        print(line)
    print("%d grid points compared, %d figures whose ranges do not overlap"
          % (len(common), differing))

    if args.no_plot:
        return 0
    series = []
    for i, (summary, name) in enumerate(zip(summaries, names)):
        chosen = [s for s in summary if match_key(s, single_kind) in common]
        series += plot.figure_series(chosen, prefix=name + ": ", color_offset=i * 3)
    os.makedirs(args.out, exist_ok=True)
    try:
        files = plot.draw(os.path.join(args.out, "compare"), "contend: " + " vs ".join(names),
                          "ns per increment", series)
    except plot.PlotError as e:
        print("contend-sweep: comparison plot not drawn: %s" % e, file=sys.stderr)
        return 1
    for f in files:
        print("wrote " + f, file=sys.stderr)
    return 0
