"""Just enough of ELF64 to read a symbol's or a section's bytes out of an executable,
without binutils."""
import struct

SHT_SYMTAB = 2
SHT_DYNAMIC = 6
SHT_NOBITS = 8
# The ELF64 file header, which every field read here lies within.
HEADER_SIZE = 64


class ElfError(ValueError):
    pass


def sections(data, with_names=False):
    """[(type, addr, offset, size, link)] of a little-endian ELF64 file's sections; with
    names, [(name offset in the section names' table, type, addr, offset, size, link)]."""
    if len(data) < HEADER_SIZE or data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ElfError("not a little-endian 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    if shoff == 0 or shentsize < 64 or shoff + shnum * shentsize > len(data):
        raise ElfError("no readable section headers")
    found = []
    for i in range(shnum):
        name, kind, _, addr, offset, size, link = struct.unpack_from(
            "<IIQQQQI", data, shoff + i * shentsize)
        found.append((name, kind, addr, offset, size, link) if with_names
                     else (kind, addr, offset, size, link))
    return found


def section_bytes(data, name):
    """The bytes the file holds for section `name`; None where it has no such section.
    A section survives strip, which takes the symbols."""
    table = sections(data, with_names=True)
    shstrndx, = struct.unpack_from("<H", data, 0x3E)
    if shstrndx >= len(table):
        return None
    names_at = table[shstrndx][3]
    wanted = name.encode() + b"\0"
    for name_offset, kind, _, offset, size, _ in table:
        start = names_at + name_offset
        if data[start:start + len(wanted)] == wanted and kind != SHT_NOBITS \
                and offset + size <= len(data):
            return data[offset:offset + size]
    return None


def is_dynamic(data):
    return any(kind == SHT_DYNAMIC for kind, *_ in sections(data))


def symbol_tables(data):
    """(sections, [(the offsets of a symbol table's entries, its names' offset)]) of the
    file; ElfError where a table or its names lie outside the file (a header edited or
    cut), which no offset read from it must be taken past."""
    table = sections(data)
    found = []
    for kind, _, offset, size, link in table:
        if kind != SHT_SYMTAB or link >= len(table):
            continue
        names_at = table[link][2]
        if offset + size > len(data) or names_at > len(data):
            raise ElfError("a symbol table beyond the end of the file")
        found.append((range(offset, offset + size - 23, 24), names_at))
    return table, found


def symbol_bytes(data, name, length):
    """Up to `length` bytes at symbol `name`, read from the section that holds it (zeros
    in .bss, which the file does not hold); None where the file has no symbol table or
    no such symbol."""
    table, symtabs = symbol_tables(data)
    wanted = name.encode()
    for entries, names_at in symtabs:
        for entry in entries:
            st_name, _, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", data, entry)
            start = names_at + st_name
            if data[start:start + len(wanted) + 1] != wanted + b"\0":
                continue
            if not 0 < shndx < len(table):
                return None
            _, addr, sec_offset, sec_size, _ = table[shndx]
            if table[shndx][0] == SHT_NOBITS:
                return bytes(max(0, min(length, addr + sec_size - value)))
            at = sec_offset + (value - addr)
            if not sec_offset <= at < sec_offset + sec_size:
                return None
            return data[at:min(at + length, sec_offset + sec_size)]
    return None


# e_machine -> the name `uname -m` gives a Linux machine that runs it natively, for the
# machines a contend build is made for; others are named by their number.
MACHINES = {62: "x86_64", 183: "aarch64", 3: "i686", 40: "arm", 243: "riscv64",
            22: "s390x"}


def machine_of(data):
    """The machine an ELF file is built for, as `uname -m` names it; None where `data` is
    not an ELF file (a script, say), which runs on whichever machine has its interpreter."""
    if len(data) < 20 or data[:4] != b"\x7fELF" or data[5] not in (1, 2):
        return None
    number, = struct.unpack_from("<H" if data[5] == 1 else ">H", data, 18)
    if number == 21:  # PowerPC 64: the byte order names the machine
        return "ppc64le" if data[5] == 1 else "ppc64"
    return MACHINES.get(number, "ELF machine %d" % number)
