#!/usr/bin/env python3
"""contend-sweep's facts of an Arm machine, read from /proc/cpuinfo fixtures (a Neoverse N1
server, a Cortex-A72 without LSE, a big.LITTLE part, a part no table knows, x86-64), and
the form of the atomics an aarch64 contend's lock takes, read from the executable.

Environment: CONTEND_BIN, a contend executable (its lock-kind builds beside it): aarch64
ones are read for their atomics; an x86-64 one must carry none. CONTEND_ARM_DIR, aarch64
executables cross-built beside an x86-64 build, read as well. Small programs of each form
of the atomics are built with the aarch64 cross compiler.
"""
import os
import shutil
import subprocess
import types
import unittest

from helpers import needs
from helpers.sweep_helpers import BIN, HERE, TempDirTest
from contend_sweep import arm, kinds, machine, report, schema

FIXTURES = os.path.join(HERE, "arm_cpuinfo")


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return f.read()


def core(implementer, name, part, variant, revision, core_name, cpus):
    return {"implementer": implementer, "implementer_name": name, "part": part,
            "variant": variant, "revision": revision, "core": core_name, "cpus": cpus}


class CpuFacts(unittest.TestCase):

    def test_each_cpuinfo_gives_its_cores_and_atomics(self):
        cases = [
            ("neoverse-n1.txt", [core("0x41", "Arm", "0xd0c", 3, 1, "Neoverse N1", 4)], True,
             "Neoverse N1 r3p1, LSE atomics"),
            ("cortex-a72.txt", [core("0x41", "Arm", "0xd08", 0, 3, "Cortex-A72", 4)], False,
             "Cortex-A72 r0p3, no LSE atomics"),
            ("big-little-a55-a76.txt", [core("0x41", "Arm", "0xd05", 2, 0, "Cortex-A55", 4),
                                        core("0x41", "Arm", "0xd0b", 4, 0, "Cortex-A76", 4)],
             True, "Cortex-A55 r2p0 (4 CPUs) + Cortex-A76 r4p0 (4 CPUs), LSE atomics"),
            # Known numbers under another implementer are not that implementer's core.
            ("unknown-part.txt", [core("0x6d", "unknown", "0xd49", 1, 2, "unknown", 1)], True,
             "implementer 0x6d part 0xd49 r1p2, LSE atomics"),
        ]
        for name, cores, lse, model in cases:
            with self.subTest(cpuinfo=name):
                text = fixture(name)
                self.assertEqual(arm.cpu_facts(text), {"cores": cores, "lse_atomics": lse})
                self.assertEqual(machine.cpu_model(text), model)

    def test_x86_64_keeps_its_model_name_and_has_no_arm_facts(self):
        text = fixture("x86-64.txt")
        self.assertIsNone(arm.cpu_facts(text))
        self.assertIsNone(machine.arm_facts(text))
        self.assertEqual(machine.cpu_model(text), "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz")

    def test_a_model_name_line_without_its_colon_is_passed_over(self):
        # What a host's odd /proc/cpuinfo may hold: the line is no "name: value".
        cases = [("processor\t: 0\nmodel name\n", "unknown"),
                 ("model name Intel X\nmodel name\t: Intel Y\n", "Intel Y"),
                 ("model name\t:\nmodel names\t: no\nmodel name\t: Intel Z\n", "Intel Z")]
        for text, model in cases:
            with self.subTest(cpuinfo=text):
                self.assertEqual(machine.cpu_model(text, otherwise="unknown"), model)

    def test_meta_with_arm_facts_passes_the_schema_and_bad_ones_do_not(self):
        facts = arm.cpu_facts(fixture("neoverse-n1.txt"))
        meta = {"governors": [], "smt_sibling_groups": [], "binaries": {
            "default": {"atomics": {"form": "LSE", "how": "outline atomics"}}}, "arm": facts}
        schema.conform(meta, schema.MACHINE, "machine")
        broken = dict(meta, arm=dict(facts, lse_atomics="yes"))
        with self.assertRaisesRegex(ValueError, "lse_atomics"):
            schema.conform(broken, schema.MACHINE, "machine")

    def test_the_page_shows_the_arm_facts_and_the_atomics_the_lock_took(self):
        facts = arm.cpu_facts(fixture("neoverse-n1.txt"))
        sweep = types.SimpleNamespace(meta={"machine": {
            "cpu_model": machine.cpu_model(fixture("neoverse-n1.txt")), "arm": facts,
            "governors": [], "smt_sibling_groups": [],
            "binaries": {"default": {"glibc": "2.36", "path": "/x/contend", "sha256": "0",
                                     "atomics": {"form": "LL/SC", "how": "why"}}}}})
        page = report.machine_section(sweep)
        for text in ("Neoverse N1 r3p1, LSE atomics",
                     "Neoverse N1 r3p1: implementer 0x41 (Arm), part 0xd0c, variant 0x3, "
                     "revision 1", "LSE atomics</th><td>yes",
                     "2.36; atomics: LL/SC (why)"):
            self.assertIn(text, page)
        # A fleet's table of hosts names the host's architecture and its core.
        sweep.meta["machine"]["machine"], sweep.runs = "aarch64", []
        row = report.host_row({"host": "graviton", "state": "complete", "note": ""}, sweep)
        self.assertIn("<td>aarch64</td><td>Neoverse N1 r3p1, LSE atomics</td>", row)
        x86 = types.SimpleNamespace(meta={"machine": {"cpu_model": "Xeon", "governors": [],
                                                      "smt_sibling_groups": [],
                                                      "binaries": {"default": {}}}})
        self.assertNotIn("Arm cores", report.machine_section(x86))
        self.assertNotIn("atomics", report.machine_section(x86))


# One compare-and-swap in a function named as the lock, built as each form of the atomics
# builds it: libgcc's helper called (outline atomics), CAS itself (Armv8.1), an exclusive
# loop (Armv8.0). (form on a CPU with LSE, without, unknown; words of `how`)
FORMS = [
    (["-march=armv8-a", "-moutline-atomics"], ("LSE", "LL/SC", "unknown"), "outline atomics"),
    (["-march=armv8.1-a", "-mno-outline-atomics"], ("LSE",) * 3, "built in"),
    (["-march=armv8-a", "-mno-outline-atomics"], ("LL/SC",) * 3, "built in"),
]
LOCK_SOURCE = """int word;
int pthread_mutex_lock(void) {
    int expected = 0;
    return !__atomic_compare_exchange_n(&word, &expected, 1, 0, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED);
}
/* Read, never run: libgcc's choice of form asks the auxiliary vector. */
unsigned long __getauxval(unsigned long type) { return type - type; }
"""
CROSS = "aarch64-linux-gnu-gcc"


def aarch64_executables():
    """The directory of the aarch64 contend executables cross-built beside an x86-64
    build (CONTEND_ARM_DIR), as a list: none where this build is aarch64 itself."""
    given = os.environ.get("CONTEND_ARM_DIR")
    return [given] if given else []


class LockAtomics(TempDirTest):

    def test_each_form_of_the_atomics_is_read_off_the_code(self):
        needs.require_tool(shutil.which(CROSS), "gcc-aarch64-linux-gnu not installed",
                           self.id())
        source = os.path.join(self.tmp, "lock.c")
        with open(source, "w") as f:
            f.write(LOCK_SOURCE)
        for flags, forms, how in FORMS:
            with self.subTest(flags=flags):
                out = os.path.join(self.tmp, "lock")
                subprocess.run([CROSS, "-O2", "-static", "-nostdlib", "-e",
                                "pthread_mutex_lock", *flags, "-o", out, source, "-lgcc"],
                               check=True)
                with open(out, "rb") as f:
                    data = f.read()
                for lse, form in zip((True, False, None), forms):
                    found = arm.lock_atomics(data, "pthread_mutex_lock", lse)
                    self.assertEqual(found["form"], form, lse)
                    self.assertIn(how, found["how"])

    def test_each_kind_says_which_atomics_its_lock_took(self):
        for kind, where in [(k, w) for w in [os.path.dirname(BIN)] + aarch64_executables()
                            for k in kinds.KINDS]:
            path = kinds.executable_for(kind, where)
            with self.subTest(kind=kind, where=where), open(path, "rb") as f:
                data = f.read()
                function = "pthread_%s_lock" % kinds.BY_NAME[kind].lock
                if not arm.is_aarch64(data):
                    self.assertIsNone(arm.lock_atomics(data, function, True))
                    self.assertNotIn("atomics", machine.binary_facts(path, True))
                    continue
                # Debian's glibc for aarch64 is built with outline atomics: the lock calls
                # libgcc's helpers, which take LSE where HWCAP_ATOMICS says the CPU has it.
                for lse, form in ((True, "LSE"), (False, "LL/SC"), (None, "unknown")):
                    found = arm.lock_atomics(data, function, lse)
                    self.assertEqual(found["form"], form)
                    self.assertIn("outline atomics", found["how"])
                    self.assertEqual(machine.binary_facts(path, lse)["atomics"], found)

    def test_instruction_forms_are_told_apart(self):
        # casa w0, w1, [x2]; swpa w1, w0, [x0]; ldadd w1, w0, [x2]; ldaxr w0, [x2];
        # ldxr x1, [x0]; stxr w17, w1, [x2]; add x1, x1, #1; bl .+8; b .-4
        lse = [0x88E07C41, 0xB8A18000, 0xB8210040]
        exclusive = [0x885FFC40, 0xC85F7C01]
        other = [0x88117C41, 0x91000421]
        self.assertEqual([arm.is_lse(w) for w in lse + exclusive + other],
                         [True] * 3 + [False] * 4)
        self.assertEqual([arm.is_load_exclusive(w) for w in lse + exclusive + other],
                         [False] * 3 + [True] * 2 + [False] * 2)
        self.assertEqual(arm.branch_target(0x94000002, 0x1000), 0x1008)
        self.assertEqual(arm.branch_target(0x17FFFFFF, 0x1000, calls_only=False), 0xFFC)
        self.assertIsNone(arm.branch_target(0x17FFFFFF, 0x1000))


if __name__ == "__main__":
    unittest.main(verbosity=2)
