"""The grid point: what every layer names a measurement by (planning, the files, the
summary, compare, the charts and the page). It imports nothing of the package, so that
each of those depends on it downwards and none reaches into planning for it."""
from typing import NamedTuple


class Point(NamedTuple):
    """One grid point: a build (its name in the sweep: the lock kind for a build named
    after its file), a worker count, a hold/wait pair and the glibc tunables it runs
    with (GLIBC_TUNABLES text, '' for none)."""
    build: str
    threads: int
    hold: int
    wait: int
    tunables: str = ""

    def series_order(self):
        """Charts and tables group by build, hold/wait pair and tunables, then run along
        the workers."""
        return (self.build, self.hold, self.wait, self.tunables, self.threads)

    def label(self, with_kind=True):
        text = f"t={self.threads} h={self.hold} w={self.wait}"
        if self.tunables:
            text += f" {self.tunables}"
        return f"{self.build} {text}" if with_kind else text


def build_of(row):
    """The build of a run or summary row: an empty one (a row written before builds were
    named) means the build named after its lock kind."""
    return row.get("build") or row["kind"]


def point_of(row):
    """The grid point of a run or summary row."""
    return Point(build_of(row), row["threads"], row["hold"], row["wait"],
                 row.get("tunables") or "")


def cell_of(point):
    """What the builds and settings of a sweep share: workers and the hold/wait pair."""
    return (point.threads, point.hold, point.wait)


def match_point(row, across_kinds):
    """The point a row is compared at. Sweeps that each hold one build are compared
    across builds: the build is then what differs between them, like a binary, a glibc
    or a machine would, and no part of the point."""
    return Point("" if across_kinds else point_of(row).build, row["threads"], row["hold"],
                 row["wait"], row.get("tunables") or "")
