"""What the checks and tests read off a built executable: its architecture and the
binutils for it, a function's instructions, and where the timed loop's code lies modulo 64
(check_placement: the same in every executable, or the figures differ by the layout)."""
import re
import subprocess


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


EM_AARCH64 = 183


def is_aarch64(binary):
    """Whether BINARY is an aarch64 ELF file (e_machine, little-endian, at offset 18)."""
    with open(binary, "rb") as f:
        header = f.read(20)
    return int.from_bytes(header[18:20], "little") == EM_AARCH64


def tool(name, binary):
    """The binutils program NAME for BINARY's architecture."""
    return ("aarch64-linux-gnu-" + name) if is_aarch64(binary) else name


def line_size(binary):
    """The destructive-interference size the run state is laid out by: 128 bytes on
    aarch64 (line pairs), 64 on x86-64."""
    return 128 if is_aarch64(binary) else 64


LINE = 64


def instructions(binary, symbol):
    """[(address, instruction)] of SYMBOL's code, or None where the binary lacks it."""
    text = run(tool("objdump", binary), "-d", "--no-show-raw-insn", "--disassemble=" + symbol,
               binary)
    match = re.search(r"^[0-9a-f]+ <%s>:\n(.*?)(?:\n\n|\Z)" % re.escape(symbol), text,
                      re.S | re.M)
    if not match:
        return None
    found = []
    for line in match.group(1).splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t(.*)$", line)
        if m:
            found.append((int(m.group(1), 16), m.group(2).strip()))
    return found


def loop_heads(code):
    """The targets of the backward branches inside CODE: where its loops start."""
    start, end = code[0][0], code[-1][0]
    heads = set()
    for address, insn in code:
        m = re.match(r"(?:j\w+|b|b\.\w+)\s+([0-9a-f]+) <", insn) or \
            re.match(r"(?:cbn?z|tbn?z)\s+.*, ([0-9a-f]+) <", insn)
        if m and start <= int(m.group(1), 16) <= address <= end:
            heads.add(int(m.group(1), 16))
    return sorted(heads)


def code_placement(binary):
    """What of the timed loop's code lies where, as offsets modulo the line size, or a
    problem: {'thread_func': n, 'loop heads': (n, ...), 'rand_r': n}."""
    worker = instructions(binary, "thread_func")
    draw = instructions(binary, "rand_r")
    if not worker or not draw:
        return "thread_func or rand_r not found"
    heads = loop_heads(worker)
    if not heads:
        return "no loop found in thread_func"
    return {"thread_func": worker[0][0] % LINE,
            "loop heads": tuple(h % LINE for h in heads),
            "rand_r": draw[0][0] % LINE}


def check_placement(binaries):
    """Problems, and one line a binary saying where its code lies (modulo 64)."""
    placements = {b: code_placement(b) for b in binaries}
    problems = ["%s: %s" % (b, p) for b, p in placements.items() if isinstance(p, str)]
    if problems:
        return problems, []

    def shown(value):
        return " ".join(map(str, value)) if isinstance(value, tuple) else value

    lines = ["%s: %s" % (b, ", ".join("%s %s" % (k, shown(v)) for k, v in p.items()))
             for b, p in placements.items()]
    if len({tuple(p.items()) for p in placements.values()}) > 1:
        problems.append("the timed loop's code lies at different offsets modulo %d:" % LINE)
    return problems, lines
