#!/usr/bin/env python3
"""The facts contend_sweep.kinds repeats from elsewhere agree with their sources: the
capacity and count limit of src/run_state.hpp, and the build's list of lock kinds.

Usage: shared_facts_test.py RUN_STATE_HPP KIND...   (the kinds of CONTEND_LOCK_KINDS)
"""
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from contend_sweep import kinds  # noqa: E402


def header_constant(text, name):
    m = re.search(r"constexpr\s+\w+\s+%s\s*=\s*(\d+)\s*;" % name, text)
    return int(m.group(1)) if m else None


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    header = Path(sys.argv[1]).read_text()
    problems = []
    for name, python_value in (("max_threads", kinds.MAX_THREADS),
                               ("scale_base", kinds.MAX_COUNT)):
        value = header_constant(header, name)
        if value != python_value:
            problems.append(f"{sys.argv[1]}: {name} is {value}, contend_sweep.kinds has "
                            f"{python_value}")
    built = tuple(sys.argv[2:])
    if built != kinds.KINDS:
        problems.append(f"the build's lock kinds {built} differ from contend_sweep.kinds "
                        f"{kinds.KINDS}")
    for p in problems:
        print(p)
    if not problems:
        print(f"limits ({kinds.MAX_THREADS} workers, counts to {kinds.MAX_COUNT}) and lock "
              f"kinds ({','.join(kinds.KINDS)}) agree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
