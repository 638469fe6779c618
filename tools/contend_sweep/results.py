"""The store of a sweep directory: its files read and written safely (the run log, meta.json,
summary.csv), the directory's lock, and a sweep read back whole. What the summary holds is
summary.py's; the exports to other tools' formats are exports.py's and benchout.py's.

runs.csv is the record of truth: every finished run is appended and flushed to disk as it
finishes, so an interrupted sweep loses nothing it completed. Every other file is derived
from it and is written to a temporary name, then renamed into place.
"""
import contextlib
import csv
import datetime
import fcntl
import io
import json
import math
import os
from pathlib import Path
from typing import NamedTuple

from . import detail_records, files, schema
from .point import build_of
from .summary import summarize

# runs.csv's columns and the headers of its earlier versions, which still read (schema.py).
RUN_COLUMNS = schema.RUN_COLUMNS
KNOWN_HEADERS = (RUN_COLUMNS, *schema.RUN_HEADERS_BEFORE)
SUMMARY_COLUMNS = schema.SUMMARY_COLUMNS

TMP_MARK = ".tmp."
LOCK_NAME = ".lock"


def has_control(text):
    return any(ord(c) < 32 or ord(c) == 127 for c in text)


class SweepError(ValueError):
    """A directory that does not hold a sweep; the message names it."""


class BusyError(SweepError):
    """Another contend-sweep is writing the directory."""


class CorruptError(SweepError):
    """A sweep file that cannot be read as written; the message names the file and the
    line or key at fault. Nothing on disk is changed when this is raised."""


def write_atomic(path, text):
    """Writes a whole file under a temporary name, then renames it into place: a reader
    sees the old file or the new one, never half of one. A failure names the file."""
    path = str(path)
    tmp = f"{path}{TMP_MARK}{os.getpid()}"
    try:
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise OSError(e.errno, e.strerror, path) from None


def os_error_text(e):
    """An OSError as a user reads it: "path: reason", without Python's "[Errno N]"."""
    return (f"{e.filename}: " if e.filename else "") + (e.strerror or str(e))


def write_json(path, data):
    write_atomic(path, json.dumps(data, indent=2, sort_keys=False) + "\n")


def read_json(path):
    try:
        data = files.read_bytes(path)
        return json.loads(data.decode("utf-8"))
    except UnicodeDecodeError as e:
        raise CorruptError(f"{path}: byte {e.start}: not UTF-8") from None
    except json.JSONDecodeError as e:
        raise CorruptError(f"{path}: line {e.lineno} column {e.colno}: not JSON ({e.msg}); "
                           "truncated?") from None


def lock_directory(directory):
    """An exclusive lock on the sweep directory, held until the returned descriptor is
    closed or the process ends (flock locks die with their process, so a killed sweep
    never blocks the next one). Not inherited by the runs (close-on-exec)."""
    path = os.path.join(directory, LOCK_NAME)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise BusyError(f"{directory} is in use by another contend-sweep run; wait for it "
                        "or choose another --out") from None
    return fd


class DirectoryLock:
    """The lock on a sweep directory (lock_directory), owned by one with block: released
    when it ends. Set-up that takes the lock for a later block to own holds it under
    released_on_error, so that a failed set-up leaves the directory free."""

    def __init__(self, directory):
        self.fd = lock_directory(directory)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()

    @contextlib.contextmanager
    def released_on_error(self):
        try:
            yield self
        except BaseException:
            self.release()
            raise


def writer_active(directory):
    """Whether a contend-sweep run holds the directory's lock (is writing it now). Only
    asks: the lock file is neither made nor taken."""
    try:
        fd = os.open(os.path.join(directory, LOCK_NAME), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
    return False


def check_meta(path, meta):
    """meta.json as a sweep writes it; raises CorruptError naming the key at fault."""
    try:
        return schema.check_meta(meta)
    except ValueError as e:
        raise CorruptError(f"{path}: {e}") from None


def read_meta(path):
    return check_meta(path, read_json(path))


def remove_stale_temporaries(directory):
    """Temporaries left by a process that died mid-write. Called with the directory's
    lock held, so no live writer owns any of them."""
    for entry in Path(directory).iterdir():
        if TMP_MARK in entry.name:
            try:
                entry.unlink()
            except OSError:
                pass


def is_own_litter(name):
    """Files a sweep directory may hold before its first real file: the lock and the
    temporaries of a writer that died."""
    return name == LOCK_NAME or TMP_MARK in name


def csv_field(value):
    """One field as the csv module reads it back: quoted when it holds a comma, a quote
    or any control character. The csv writer quotes only around its own line ending, so
    a lone carriage return (a progress line in a run's stderr) went out bare, and a
    reader ends the record there."""
    text = "" if value is None else str(value)
    if "," in text or '"' in text or has_control(text):
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_line(values):
    return ",".join(csv_field(v) for v in values) + "\n"


def csv_fields(text):
    """The fields of one record. Files written before every control character was
    quoted may hold a bare carriage return inside a field: it is read as a character of
    that field, as it was written, not as the end of the record."""
    if text.endswith("\r\n"):
        text = text[:-2] + "\n"  # a record ended as another program may end it
    if '"' not in text and "\r" not in text and text.strip("\n"):
        # Nothing quoted: the commas alone part the fields (a thousand figures' record is
        # read at a fraction of the cost of a csv reader a line).
        return text[:-1].split(",") if text.endswith("\n") else text.split(",")
    if "\r" not in text:
        return next(csv.reader(io.StringIO(text, newline="")), [])
    stand_in = next(chr(c) for c in range(0xE000, 0xF900) if chr(c) not in text)
    fields = next(csv.reader(io.StringIO(text.replace("\r", stand_in), newline="")), [])
    return [f.replace(stand_in, "\r") for f in fields]


def header_bytes(columns=None):
    return csv_line(columns or RUN_COLUMNS).encode()


def file_columns(data):
    """The columns of an existing runs.csv (its own header), or the current ones."""
    records, _ = complete_records(data)
    if records:
        fields = csv_fields(records[0][1].decode("utf-8"))
        if fields in KNOWN_HEADERS:
            return fields
    return RUN_COLUMNS


def complete_records(data):
    """[(first line number, record bytes)] of the complete records of a CSV file, and the
    offset where the last complete record ends. A record ends at a newline outside
    quotes; with quotes escaped by doubling, that is where the count of quotes so far is
    even. Anything after the offset is a record cut short."""
    records, start, line, quotes, end = [], 0, 1, 0, 0
    first_line = 1
    pos = 0
    while True:
        newline = data.find(b"\n", pos)
        if newline < 0:
            break
        quotes += data.count(b'"', pos, newline)
        pos = newline + 1
        if quotes % 2 == 0:
            records.append((first_line, data[start:pos]))
            start = end = pos
            quotes = 0
            first_line = line + 1
        line += 1
    return records, end


def check_names(path, number, row):
    """A kind, build or tunables text names series in charts and points in tables; the
    tool never writes one with a control character, and gnuplot stops at a NUL."""
    for key in ("kind", "build", "tunables"):
        if has_control(row.get(key) or ""):
            raise CorruptError(f"{path}: line {number}: {key} {row[key]!r} holds a control "
                               "character")


def parse_runs(path, data):
    """The rows of runs.csv from its bytes, checked; raises CorruptError at the first
    record that is not what the sweep writes."""
    records, _ = complete_records(data)
    if not records:
        if not any(header_bytes(h).startswith(data) for h in KNOWN_HEADERS):
            raise CorruptError(f"{path}: line 1: not the header of a runs.csv")
        return []  # empty, or a header cut short by a crash at the very start
    rows = []
    columns = None
    for number, raw in records:
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise CorruptError(f"{path}: line {number}: not UTF-8") from None
        fields = csv_fields(text)
        if number == 1:
            if fields not in KNOWN_HEADERS:
                raise CorruptError(f"{path}: line 1: not the header of a runs.csv")
            columns = fields
            continue
        if fields in KNOWN_HEADERS:
            raise CorruptError(f"{path}: line {number}: header repeated")
        if len(fields) != len(columns):
            raise CorruptError(f"{path}: line {number}: {len(fields)} fields, expected "
                               f"{len(columns)}")
        row = dict.fromkeys(RUN_COLUMNS, "")
        row.update(zip(columns, fields))
        try:
            for k, cell in schema.RUNS:
                row[k] = schema.run_value(cell, row[k])
        except ValueError:
            raise CorruptError(f"{path}: line {number}: {k} {row[k]!r} is not a number") \
                from None
        row["build"] = build_of(row)
        check_names(path, number, row)
        if row["status"] not in ("ok", "failed"):
            raise CorruptError(f"{path}: line {number}: status {row['status']!r} is not "
                               "ok or failed")
        if row["status"] == "ok" and (row["fastest_ns"] is None or row["slowest_ns"] is None):
            raise CorruptError(f"{path}: line {number}: status {row['status']!r} without "
                               "the figures it needs")
        check_figures(path, number, row)
        rows.append(row)
    return rows


def as_read(made):
    """A run's row as it is made, in the shape runs.csv gives it back (every column, a
    number as a number, None where a number is missing, the build named): the one shape
    every reader of rows sees, whether the run was made in this process or before."""
    row = dict.fromkeys(RUN_COLUMNS, "")
    row.update(made)
    for k, cell in schema.RUNS:
        row[k] = schema.run_value(cell, "" if row[k] is None else str(row[k]))
    row["build"] = row["build"] or row["kind"]
    return row


def check_figures(path, number, row):
    """Numbers the sweep never writes: nan or inf anywhere, and for a good run figures
    the runner refuses (0 < fastest <= slowest, as runner.make_record checks)."""
    for k, cell in schema.RUNS:
        if row[k] is None or cell in ("text", "whole"):
            continue
        if cell == "number?" and not math.isfinite(row[k]):
            raise CorruptError(f"{path}: line {number}: {k} {row[k]!r} is not a finite "
                               "number")
        if cell == "count?" and row[k] < 1:
            raise CorruptError(f"{path}: line {number}: {k} {row[k]} is not 1 or more")
        if cell == "whole?" and row[k] < 0:
            raise CorruptError(f"{path}: line {number}: {k} {row[k]} is below 0")
    if row["status"] == "ok" and not 0 < row["fastest_ns"] <= row["slowest_ns"]:
        raise CorruptError(f"{path}: line {number}: impossible figures for a good run "
                           f"(fastest_ns {row['fastest_ns']:g}, slowest_ns "
                           f"{row['slowest_ns']:g}: 0 < fastest <= slowest)")


def read_runs(path):
    """The complete rows of runs.csv, with numbers as numbers; a record cut short at the
    end (a write that was interrupted) is not a run."""
    try:
        data = files.read_bytes(path)
    except FileNotFoundError:
        return []
    return parse_runs(path, data)


class RunLog:
    """runs.csv, opened for appending: one synced record per finished run, written with
    a single write so that a failure leaves at most one record cut short at the end."""

    def __init__(self, path):
        self.path = str(path)
        data = b""
        if os.path.exists(self.path):
            data = files.read_bytes(self.path)
        parse_runs(self.path, data)  # refuse a corrupt record before touching the file
        self.columns = file_columns(data)
        _, end = complete_records(data)
        if end == 0:
            data = b""  # empty, or a header cut short by a crash at the very start
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            if not data or end < len(data):
                # Cut back to the end of the last complete record: what follows is a
                # record whose write was interrupted, perhaps inside a quoted field.
                os.ftruncate(self.fd, end if data else 0)
            if not data:
                self._write(header_bytes())
        except OSError:
            os.close(self.fd)
            raise

    def append(self, row):
        self._write(csv_line(row.get(c) for c in self.columns).encode("utf-8"))

    def _write(self, data):
        files.append_synced(self.fd, data, self.path)

    def close(self):
        os.close(self.fd)


def now_iso():
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def write_summary_csv(path, summary):
    write_atomic(path, csv_line(SUMMARY_COLUMNS) + "".join(
        csv_line(schema.summary_text(s.get(k)) for k in SUMMARY_COLUMNS) for s in summary))


def read_summary_csv(path):
    data = files.read_bytes(path)
    try:
        return schema.parse_summary(data)
    except ValueError as e:
        raise CorruptError(f"{path}: {e}") from None


class Sweep(NamedTuple):
    """A sweep directory as read back: its name, summary rows, meta.json and runs (None
    where only summary.csv is left); writing: another contend-sweep run held its lock
    when it was read (its runs are not all there yet)."""
    path: str
    name: str
    summary: list
    meta: dict
    runs: list = None
    writing: bool = False


def sweep_name(path):
    """What a sweep is called in tables and on pages: its directory's name."""
    return Path(path).resolve().name or str(path)


def load_sweep(path):
    """The sweep in `path`, summarized from runs.csv (or, without it, summary.csv)."""
    where = Path(path)
    # Asked first: a writer that finishes while the files are read leaves them whole,
    # and one that starts after has not changed what was read.
    writing = writer_active(path)
    runs = None
    meta = read_meta(where / schema.META_FILE) if (where / schema.META_FILE).exists() else {}
    if (where / schema.RUNS_FILE).exists():
        # run --detail's waits and throughput, for compare's pairs.
        runs = detail_records.merge(where, read_runs(where / schema.RUNS_FILE))
        summary = summarize(runs, meta.get("plan", {}).get("precision"),
                            meta.get("machine", {}).get("num_cpus"))
    elif (where / schema.SUMMARY_FILE).exists():
        summary = read_summary_csv(where / schema.SUMMARY_FILE)
    else:
        if (where / schema.FLEET_FILE).exists():
            raise SweepError(f"{path}: a fleet's directory, not one sweep: give its hosts' "
                             f"sweeps, {os.path.join(path, '<host>')}")
        raise SweepError(f"{path}: not a sweep directory (no runs.csv)")
    return Sweep(str(path), sweep_name(path), summary, meta, runs, writing)
