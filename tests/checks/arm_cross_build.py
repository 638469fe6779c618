#!/usr/bin/env python3
"""Cross-builds the aarch64 contend executables (every lock kind) into WORK, for the tests
on this machine that read or run them (ctest's fixture arm_build): the shared code's
aarch64 branch is built, and its faults seen, in every run of the x86-64 suite.

Usage: arm_cross_build.py WORK
Exits 0 once built; 1 where the build breaks (with the compiler installed, the code is at
fault: never a skip); 77 without the cross compiler (1 under CI).
"""
import os
import sys

# tests/, for its helpers.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from helpers import arm_host  # noqa: E402
from helpers.needs import script_missing_tool  # noqa: E402


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        built, why = arm_host.arm_contend(sys.argv[1])
    except arm_host.BuildFailed as e:
        print("failed: %s" % e)
        return 1
    if built is None:
        return script_missing_tool(why)
    print("aarch64 executables built in %s" % built)
    return 0


if __name__ == "__main__":
    sys.exit(main())
