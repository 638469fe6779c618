"""The emulated servers' driver, the same for every architecture: the initramfs archive,
one boot of a QEMU guest read off its serial console, and the report its init writes there
as '@@ step what text' lines.

Environment: CONTEND_GUEST_TIMEOUT, seconds init may take before the guest counts as hung
[default 900].
"""
import os
import subprocess
import threading
import time
from collections import defaultdict

TIMEOUT = float(os.environ.get("CONTEND_GUEST_TIMEOUT", "900"))
# A booting kernel prints all along (its longest pause here is about 4 s): this long a
# silence before init speaks is a stalled boot.
BOOT_SILENCE = 60


def newc(entries):
    """An initramfs: a cpio archive in the kernel's 'newc' format. entries: (path, mode,
    bytes[, (major, minor) of a device]) with mode a full st_mode; a symlink's bytes are
    its target."""
    out = bytearray()
    for ino, (path, mode, data, *dev) in enumerate(entries + [("TRAILER!!!", 0, b"")],
                                                   start=1):
        name = path.encode() + b"\0"
        major, minor = dev[0] if dev else (0, 0)
        fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(name), 0)
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + name
        out += b"\0" * (-len(out) % 4)  # the header and name end on 4 bytes, and
        out += data
        out += b"\0" * (-len(out) % 4)  # so does the data
    return bytes(out)


def run_guest(command, log, boot_limit):
    """One boot: (lines, how it ended): "done", "no init" (the console fell silent for
    BOOT_SILENCE seconds, or init said nothing within boot_limit seconds: the
    emulated boot stalled), or "timeout"."""
    lines = []
    init_spoke = threading.Event()
    last_line = [time.monotonic()]
    started = time.monotonic()
    guest = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)

    def read():
        for raw in guest.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            lines.append(line)
            last_line[0] = time.monotonic()
            log.write(line + "\n")
            log.flush()
            if "@@ " in line:
                init_spoke.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    ended = "done"
    while not init_spoke.wait(1) and guest.poll() is None:
        now = time.monotonic()
        if now - last_line[0] > BOOT_SILENCE or now - started > boot_limit:
            ended = "no init"
            break
    if ended == "done":
        try:
            guest.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            ended = "timeout"
    if guest.poll() is None:
        guest.kill()
    guest.wait()
    reader.join(30)
    guest.stdout.close()
    return lines, ended


def report(lines):
    """{step: {what: [texts]}} from the '@@ step what text' lines."""
    steps = defaultdict(lambda: defaultdict(list))
    for line in lines:
        at = line.find("@@ ")
        if at < 0:
            continue
        parts = line[at + 3:].split(" ", 2)
        if len(parts) >= 2:
            steps[parts[0]][parts[1]].append(parts[2] if len(parts) > 2 else "")
    return steps
