"""What a reader needs to know of a 64-bit Arm machine and of an aarch64 contend: the CPU's
identity from /proc/cpuinfo (implementer, part, variant, revision, a core name where the
part is known) and whether it has the large-system extension's atomics (LSE); and which
form of the atomics the measured lock took there.

The lock's atomic operations on aarch64 are either load-exclusive/store-exclusive loops
(LDAXR/STXR, every Armv8 CPU) or the single LSE instructions (CAS, SWP, LDADD; Armv8.1 on).
GCC's outline atomics, which Debian's glibc is built with, call a helper of libgcc's
(__aarch64_cas4_acq and the like) that picks one at run time from the CPU's
HWCAP_ATOMICS, the flag /proc/cpuinfo shows as 'atomics'. A lock built for Armv8.1 or
later holds the LSE instructions themselves, and one built for Armv8.0 without outline
atomics the exclusive loops: the form is then fixed when the program was built.
"""
import struct

from . import elf

EM_AARCH64 = 183

IMPLEMENTERS = {
    0x00: "software (an emulator)", 0x41: "Arm", 0x42: "Broadcom", 0x43: "Cavium",
    0x46: "Fujitsu", 0x48: "HiSilicon", 0x4E: "NVIDIA", 0x50: "Applied Micro",
    0x51: "Qualcomm", 0x61: "Apple", 0xC0: "Ampere",
}
# (implementer, part) -> core. Graviton2 and Ampere Altra are Neoverse N1 cores,
# Graviton3 Neoverse V1, Graviton4 Neoverse V2, NVIDIA Grace Neoverse V2.
CORES = {
    (0x41, 0xD03): "Cortex-A53", (0x41, 0xD04): "Cortex-A35", (0x41, 0xD05): "Cortex-A55",
    (0x41, 0xD07): "Cortex-A57", (0x41, 0xD08): "Cortex-A72", (0x41, 0xD09): "Cortex-A73",
    (0x41, 0xD0A): "Cortex-A75", (0x41, 0xD0B): "Cortex-A76", (0x41, 0xD0C): "Neoverse N1",
    (0x41, 0xD0D): "Cortex-A77", (0x41, 0xD40): "Neoverse V1", (0x41, 0xD41): "Cortex-A78",
    (0x41, 0xD44): "Cortex-X1", (0x41, 0xD46): "Cortex-A510", (0x41, 0xD47): "Cortex-A710",
    (0x41, 0xD48): "Cortex-X2", (0x41, 0xD49): "Neoverse N2", (0x41, 0xD4A): "Neoverse E1",
    (0x41, 0xD4F): "Neoverse V2", (0x41, 0xD84): "Neoverse V3", (0x41, 0xD8E): "Neoverse N3",
    (0x43, 0x0A1): "ThunderX", (0x43, 0x0AF): "ThunderX2", (0x46, 0x001): "A64FX",
    (0x48, 0xD01): "TaiShan v110 (Kunpeng 920)", (0x50, 0x000): "X-Gene",
    (0xC0, 0xAC3): "Ampere-1", (0xC0, 0xAC4): "Ampere-1a",
    (0x00, 0x051): "QEMU 'max' (emulated)",
}
FIELDS = {"CPU implementer": "implementer", "CPU variant": "variant", "CPU part": "part",
          "CPU revision": "revision"}


def number(text):
    try:
        return int(text, 0)
    except ValueError:
        return None


def cpu_facts(cpuinfo):
    """The Arm CPU facts of a /proc/cpuinfo text, or None where it describes no Arm CPU
    (x86-64's has no 'CPU implementer'). A machine of several core types (big.LITTLE)
    lists each once, in the order of its first CPU, with the number of CPUs of each."""
    cores, block, features = [], {}, []

    def close():
        if "implementer" in block:
            key = tuple(block.get(k) for k in ("implementer", "part", "variant", "revision"))
            for core in cores:
                if core["key"] == key:
                    core["cpus"] += 1
                    break
            else:
                cores.append({"key": key, "cpus": 1})
        block.clear()

    for line in cpuinfo.splitlines() + [""]:
        name, _, value = line.partition(":")
        name, value = name.strip(), value.strip()
        if not name:
            close()
        elif name in FIELDS:
            block[FIELDS[name]] = number(value)
        elif name == "Features" and not features:
            features = value.split()
    if not cores:
        return None
    described = []
    for core in cores:
        implementer, part, variant, revision = core["key"]
        described.append({
            "implementer": "%#04x" % implementer if implementer is not None else "unknown",
            "implementer_name": IMPLEMENTERS.get(implementer, "unknown"),
            "part": "%#05x" % part if part is not None else "unknown",
            "variant": variant, "revision": revision,
            "core": CORES.get((implementer, part), "unknown"),
            "cpus": core["cpus"]})
    return {"cores": described, "lse_atomics": "atomics" in features}


def core_text(core):
    """'Neoverse N1 r3p1', as Arm names a core's variant and revision; an unknown part by
    its numbers."""
    release = ("r%dp%d" % (core["variant"], core["revision"])
               if core["variant"] is not None and core["revision"] is not None else "")
    if core["core"] != "unknown":
        name = core["core"]
    else:
        name = "%s part %s" % (core["implementer_name"] if core["implementer_name"] != "unknown"
                               else "implementer " + core["implementer"], core["part"])
    return (name + " " + release).strip()


def model_text(facts):
    """One line for the CPU model of an Arm machine: its cores, and its atomics."""
    cores = facts["cores"]
    names = [core_text(c) + (" (%d CPUs)" % c["cpus"] if len(cores) > 1 else "")
             for c in cores]
    return "%s, %s" % (" + ".join(names),
                       "LSE atomics" if facts["lse_atomics"] else "no LSE atomics")


def is_aarch64(data):
    return len(data) >= 20 and data[:4] == b"\x7fELF" and \
        struct.unpack_from("<H", data, 18)[0] == EM_AARCH64


def symbols(data):
    """{name: (address, size)} of the functions and objects of an ELF64 symbol table."""
    found = {}
    _, symtabs = elf.symbol_tables(data)
    for entries, strtab in symtabs:
        for entry in entries:
            st_name, _, _, shndx, value, st_size = struct.unpack_from("<IBBHQQ", data, entry)
            if st_name and shndx:
                end = data.find(b"\0", strtab + st_name)
                name = data[strtab + st_name:end].decode("ascii", "replace")
                found[name] = (value, st_size)
    return found


def code(data, address, size):
    """The bytes of the code at ADDRESS, SIZE long, from the section that holds them."""
    for kind, addr, offset, sec_size, _ in elf.sections(data):
        if kind != elf.SHT_NOBITS and addr <= address and address + size <= addr + sec_size:
            return data[offset + address - addr:offset + address - addr + size]
    return b""


# Instruction encodings (Arm ARM, A64): the load-exclusive forms (LDXR, LDAXR, 32- and
# 64-bit), the CAS family and the LSE memory operations (SWP, LDADD, LDSET, ...); BL.
def is_load_exclusive(word):
    return word & 0xBFFF7C00 == 0x885F7C00


def is_lse(word):
    return word & 0x3FA07C00 == 0x08A07C00 or word & 0x3F200C00 == 0x38200000


def branch_target(word, address, calls_only=True):
    """Where a BL (or, unless CALLS_ONLY, a B) at ADDRESS goes; None for another word."""
    if word & 0xFC000000 != 0x94000000 and (calls_only or word & 0xFC000000 != 0x14000000):
        return None
    offset = word & 0x03FFFFFF
    if offset & 0x02000000:
        offset -= 1 << 26
    return address + 4 * offset


def instructions(data, address, size):
    body = code(data, address, size)
    return [(address + i, struct.unpack_from("<I", body, i)[0])
            for i in range(0, len(body) - 3, 4)]


def lock_atomics(data, lock_function, lse):
    """Which atomics LOCK_FUNCTION (pthread_mutex_lock, pthread_spin_lock) of the aarch64
    executable DATA took on a CPU that has LSE (LSE True), has not (False) or is unknown
    (None): {"form": "LSE" | "LL/SC" | "unknown", "how": why}. None for another
    architecture's executable or one without symbols."""
    if not is_aarch64(data):
        return None
    try:
        table = symbols(data)
    except (elf.ElfError, struct.error):
        return None
    where = table.get(lock_function)
    if not where or not where[1]:
        return None
    helpers = {a for name, (a, _) in table.items() if name.startswith("__aarch64_")
               and name != "__aarch64_have_lse_atomics"}
    # The lock function and the functions it branches to (its slow paths, the kinds'
    # own paths: a PI mutex's lock goes on in __pthread_mutex_lock_full).
    sizes = {a: s for a, s in table.values() if s}
    words = instructions(data, *where)
    for target in sorted({branch_target(w, a, False) for a, w in words} - {None}):
        if target in sizes and target not in helpers and target != where[0]:
            words += instructions(data, target, sizes[target])
    if any(branch_target(w, a) in helpers for a, w in words):
        how = ("outline atomics: libgcc's helpers chose at run time from the CPU's "
               "HWCAP_ATOMICS")
        if lse is None:
            return {"form": "unknown", "how": how + ", not known for this machine"}
        return {"form": "LSE" if lse else "LL/SC", "how": how}
    if any(is_lse(w) for _, w in words):
        return {"form": "LSE", "how": "built in: the lock holds LSE instructions"}
    if any(is_load_exclusive(w) for _, w in words):
        return {"form": "LL/SC", "how": "built in: the lock holds exclusive loops"}
    return {"form": "unknown", "how": "no atomic instruction or helper call found in %s"
            % lock_function}


def form_text(atomics):
    """'LSE (outline atomics: ...)' for the page and the table."""
    return "%s (%s)" % (atomics["form"], atomics["how"])
