"""Hosts as the command line gives them: [USER@]HOST[:PORT] checked before ssh ever reads
one, the host's directory name under the fleet's, the --hosts file and --ssh-option."""
import re

from . import files
from .exits import UsageError

# [USER@]HOST[:PORT] or [USER@][ADDR]:PORT: what a host name, an ssh alias or an IPv4
# address is made of, and IPv6 between brackets (with a zone).
HOST_PATTERN = re.compile(r"(?:(?P<user>[A-Za-z0-9_][A-Za-z0-9._-]*)@)?"
                          r"(?:(?P<name>[A-Za-z0-9_][A-Za-z0-9._-]*)"
                          r"|\[(?P<v6>[0-9A-Fa-f:.]+(?:%[A-Za-z0-9_.-]+)?)\])"
                          r"(?::(?P<port>[0-9]{1,5}))?")


def parse_host(text):
    """{'text', 'user', 'name', 'port'} of a host string; UsageError for one ssh would
    read as an option or that holds characters no host name has."""
    if not isinstance(text, str) or not text:
        raise UsageError("--host: an empty host name")
    if text.startswith("-"):
        raise UsageError(f"--host {text!r}: a host cannot start with '-' (ssh would read "
                         "it as an option)")
    found = HOST_PATTERN.fullmatch(text)
    if not found:
        raise UsageError(f"--host {text!r}: not [USER@]HOST[:PORT] (host names, aliases "
                         "and addresses hold letters, digits, '.', '-' and '_'; IPv6 as "
                         "[ADDR]:PORT)")
    port = int(found["port"]) if found["port"] else None
    if port is not None and not 1 <= port <= 65535:
        raise UsageError(f"--host {text!r}: port {port} is not from 1 to 65535")
    name = found["name"] or found["v6"]
    if len(name) > 253:
        raise UsageError(f"--host {text[:40]!r}...: longer than any host name")
    return {"text": text, "user": found["user"], "name": name, "port": port}


def dir_name(text):
    """The host's directory under the fleet's: the host as given, port included, with
    what a file name should not hold replaced."""
    return re.sub(r"[^A-Za-z0-9._@-]", "_", text)


# A file of hosts is a list of names: one longer than this is not one (/dev/zero, a
# binary given by mistake) and is not read further.
HOSTS_FILE_LIMIT = 1 << 20


def read_hosts_file(path):
    """Hosts of a --hosts file: one a line, '#' starts a comment."""
    try:
        data = files.read_bytes(path, HOSTS_FILE_LIMIT + 1)
        if len(data) > HOSTS_FILE_LIMIT:
            raise UsageError(f"--hosts {path}: longer than {HOSTS_FILE_LIMIT >> 20} MiB, not "
                             "a file of hosts")
        lines = data.decode("utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise UsageError(f"--hosts {path}: cannot be read ({getattr(e, 'strerror', e)})") \
            from None
    return [line.split("#", 1)[0].strip() for line in lines
            if line.split("#", 1)[0].strip()]


def check_ssh_option(option):
    if not option or option.startswith("-") or any(ord(c) < 32 for c in option):
        raise UsageError(f"--ssh-option {option!r}: an ssh_config option as KEY=VALUE, "
                         "please")
    return option
