#!/usr/bin/env python3
"""The facts contend_sweep.kinds repeats from elsewhere agree with their sources: the
capacity and count limit of src/run_state.hpp, and the build's list of lock kinds.

Environment: CONTEND_LOCK_KINDS, the build's CONTEND_LOCK_KINDS joined by commas;
CONTEND_RUN_STATE, the header (this tree's src/run_state.hpp by default).
"""
import os
import re
import unittest

from helpers.sweep_helpers import ROOT
from contend_sweep import kinds


def header_constant(text, name):
    m = re.search(r"constexpr\s+\w+\s+%s\s*=\s*(\d+)\s*;" % name, text)
    return int(m.group(1)) if m else None


class SharedFacts(unittest.TestCase):
    def test_the_limits_are_run_states(self):
        path = os.environ.get("CONTEND_RUN_STATE", os.path.join(ROOT, "src", "run_state.hpp"))
        with open(path, encoding="utf-8") as f:
            header = f.read()
        for name, python_value in (("max_threads", kinds.MAX_THREADS),
                                   ("scale_base", kinds.MAX_COUNT)):
            with self.subTest(name=name):
                self.assertEqual(header_constant(header, name), python_value,
                                 f"{path}: {name} against contend_sweep.kinds")

    def test_the_kinds_are_the_builds(self):
        built = tuple(os.environ["CONTEND_LOCK_KINDS"].split(","))
        self.assertEqual(built, kinds.KINDS,
                         "the build's lock kinds against contend_sweep.kinds")


if __name__ == "__main__":
    unittest.main()
