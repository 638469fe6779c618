"""What a GNU ld link map (-Wl,-Map) says about where an executable's C library came from."""
import re


def libc_archives(map_path):
    """Every libc.a the linker took a member from, by path."""
    with open(map_path) as f:
        return set(re.findall(r"(\S*libc\.a)\(", f.read()))
