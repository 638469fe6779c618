"""The records of a run --detail sweep: DIR/detail.jsonl, one line per run with the
companion's whole record (every worker, the percentiles, the clock), appended as each run
ends beside its row of runs.csv; and DIR/detail.csv, the medians per grid point of the
waits and the throughput, rewritten with summary.csv."""
import csv
import errno
import io
import json
import math
import os
import stat
import statistics

from . import detail, files, schema

FILE = "detail.jsonl"
SUMMARY_FILE = "detail.csv"
POINT = ("build", "kind", "threads", "hold", "wait", "tunables")
SUMMARY = POINT + ("runs", "cpus") + tuple(f + "_median" for f in detail.FIELDS)


class DetailLog:
    """detail.jsonl, opened for appending: one synced line per run. The sweep writes it
    before the run's row of runs.csv, so that a run recorded there has its line here; a
    line cut short (a full disk, a crash) is cut off when the log is opened again, and
    its run, never recorded, is made again."""

    def __init__(self, directory):
        self.path = os.path.join(directory, FILE)
        # Not waiting on a FIFO put in its place, and refusing anything but a file.
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_NONBLOCK
                          | os.O_CLOEXEC, 0o644)
        try:
            mode = os.fstat(self.fd).st_mode
            if not stat.S_ISREG(mode):
                raise OSError(errno.EINVAL, files.kind_of(mode) + ", not a regular file",
                              self.path)
            end = complete_end(self.fd)
            if end < os.fstat(self.fd).st_size:
                os.ftruncate(self.fd, end)
        except BaseException:
            os.close(self.fd)
            raise

    def append(self, row):
        line = {k: row.get(k) for k in ("run_id",) + POINT + ("rep", "round")}
        line["record"] = row["detail"]
        files.append_synced(self.fd, (json.dumps(line, separators=(",", ":")) + "\n")
                            .encode("utf-8"), self.path)

    def close(self):
        os.close(self.fd)


def complete_end(fd):
    """The length of the file's complete lines: up to its last newline, read backwards."""
    end = os.fstat(fd).st_size
    while end > 0:
        start = max(0, end - 65536)
        at = os.pread(fd, end - start, start).rfind(b"\n")
        if at >= 0:
            return start + at + 1
        end = start
    return 0


def read(directory):
    """{run_id: line} of DIR/detail.jsonl ({} without one). A line that does not read (the
    last one, cut short by a crash) is left out, as its run is: a resumed sweep makes it
    again."""
    found = {}
    try:
        data = files.read_bytes(os.path.join(directory, FILE))
    except OSError:
        return {}
    for text in data.decode("utf-8", "replace").splitlines():
        try:
            line = json.loads(text)
            found[line["run_id"]] = line
        except (ValueError, KeyError, TypeError):
            continue
    return found


def merge(directory, runs):
    """runs.csv's rows with each one's waits and throughput from detail.jsonl, for the
    figures that compare pairs (paired.EXPLAINING). Rows without a record are left as
    they are, as are those whose record does not read as one (an edited line)."""
    lines = read(directory)
    if not lines:
        return runs
    for row in runs:
        line = lines.get(row.get("run_id"))
        if line is not None and row.get("status") == "ok":
            row.update(detail.figures_of(line.get("record")) or {})
    return runs


def summarize(runs, cpus):
    """A row per grid point with a detail record: the medians of its runs' figures."""
    points = {}
    for row in runs:
        if row.get("status") != "ok" or row.get("wait_p50_ns") is None:
            continue
        points.setdefault(tuple(row.get(k) for k in POINT), []).append(row)
    summary = []
    for key in sorted(points, key=lambda k: tuple(str(v) for v in k)):
        rows = points[key]
        s = dict(zip(POINT, key), runs=len(rows), cpus=cpus)
        for f in detail.FIELDS:
            values = [r[f] for r in rows if isinstance(r.get(f), (int, float))
                      and math.isfinite(r[f])]
            s[f + "_median"] = statistics.median(values) if values else None
        summary.append(s)
    return summary


def write_summary(directory, runs, cpus, write=None):
    """detail.csv of the merged runs (nothing where no run has a record)."""
    summary = summarize(runs, cpus)
    if not summary:
        return summary
    text = io.StringIO()
    out = csv.writer(text, lineterminator="\n")
    out.writerow(SUMMARY)
    for s in summary:
        # Medians written as summary.csv's are: 944.2, not 944.1999999999999.
        out.writerow([schema.summary_text(s[c]) for c in SUMMARY])
    path = os.path.join(directory, SUMMARY_FILE)
    if write is None:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.getvalue())
    else:
        write(path, text.getvalue())
    return summary
