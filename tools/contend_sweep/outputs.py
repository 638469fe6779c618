"""Files a user names for a command's output (report -o, compare --json).

Such a name may point anywhere: at a file of the very sweeps being read, at a device, a
FIFO or the command's own standard output. A sweep's files are refused (compared by
device and inode, so no other name, link or hard link gets around it); a file that is not
a regular one is written in place, since renaming over it would put a regular file where
a device or a FIFO was; a regular file is replaced whole, by a rename.
"""
import errno
import os
import select
import stat
import sys

from . import results
from .stops import check_stop

# A sweep's own page: `report DIR` writes it there, and may write it again.
OWN_PAGE = "report.html"


def sweep_files(dirs, except_names=()):
    """{(device, inode): path} of the regular files at the top of the sweep directories."""
    found = {}
    for d in dirs:
        try:
            entries = list(os.scandir(d))
        except OSError:
            continue
        for entry in entries:
            try:
                st = os.stat(entry.path)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode) and entry.name not in except_names:
                found[(st.st_dev, st.st_ino)] = entry.path
    return found


def existing(path):
    """The output's stat (through symbolic links), None where there is no file yet."""
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None


def refuse_input(path, protected):
    """Refuses an output that is one of the files being read (protected: sweep_files()),
    before any work is done and again when writing."""
    st = existing(path)
    other = st and protected.get((st.st_dev, st.st_ino))
    if other:
        same = "" if os.path.abspath(other) == os.path.abspath(path) else \
            f" (the same file as {other})"
        raise results.SweepError(f"{path}{same} is a file of a sweep being read; writing "
                                 "there would replace it: choose another output")
    return st


def write(path, text, protected):
    """Writes `text` to the output the user named; protected: sweep_files() of the
    inputs."""
    st = refuse_input(path, protected)
    data = text.encode("utf-8")
    try:
        for fd, stream in ((1, sys.stdout), (2, sys.stderr)):
            if st is not None and same_file(st, fd):
                # Through the command's own descriptor, after what it printed there.
                stream.flush()
                write_all(fd, data)
                return
        if st is not None and not stat.S_ISREG(st.st_mode) and not stat.S_ISDIR(st.st_mode):
            write_in_place(path, data, stat.S_ISFIFO(st.st_mode))
        else:
            # A symbolic link stays one: the file it points to is replaced.
            results.write_atomic(os.path.realpath(path), text)
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None


def same_file(st, fd):
    try:
        other = os.fstat(fd)
    except OSError:
        return False
    return (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino)


def write_in_place(path, data, fifo):
    """A device or a FIFO: opened without creating or truncating, and written without
    blocking the command past a stop signal (a FIFO waits for a reader, a full pipe for
    the reader to read)."""
    fd = open_for_writing(path, fifo)
    try:
        view = memoryview(data)
        while view:
            check_stop()
            select.select([], [fd], [], 0.2)
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                pass
    finally:
        os.close(fd)


def open_for_writing(path, fifo):
    said = False
    while True:
        check_stop()
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            if not (fifo and e.errno == errno.ENXIO):  # ENXIO: nobody reads the FIFO yet
                raise
        if not said:
            print(f"waiting for a reader of {path}", file=sys.stderr)
            said = True
        select.select([], [], [], 0.2)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
