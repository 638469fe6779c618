"""A file read whole where a regular file is expected (a list of hosts, a sweep's records):
opened without waiting and looked at before the first read, so that a FIFO nobody writes,
a device or a directory given there is refused at once instead of waited on for ever; and
a record appended whole and synced."""
import errno
import os
import stat

KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISDIR, "a directory"),
         (stat.S_ISSOCK, "a socket"))


def kind_of(mode):
    return next((words for test, words in KINDS if test(mode)), "not a regular file")


def read_bytes(path, limit=-1):
    """Up to `limit` bytes of the regular file at `path` (all of it by default); an
    OSError naming the path for one that is not a regular file, as for one that cannot
    be opened, so that every caller's handling of an unreadable file holds for it."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, kind_of(mode) + ", not a regular file", path)
    except BaseException:
        os.close(fd)
        raise
    with os.fdopen(fd, "rb") as f:
        return f.read(limit)


def append_synced(fd, data, path):
    """Writes all of `data` to fd (a file opened for appending; a short write goes on from
    where it stopped) and syncs it; an OSError names `path`."""
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
