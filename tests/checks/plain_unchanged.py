#!/usr/bin/env python3
"""Checks that contend-detail leaves the four plain executables as they were, byte for byte.

  plain_unchanged.py SOURCE_DIR BUILD_DIR [--rev REV | --rev-file FILE]

Without --rev, the tree "without it" is SOURCE_DIR's sources with every
`#if defined(CONTEND_DETAIL)` block taken out (its `#else` part kept) and the detail-only
files removed, configured with CONTEND_DETAIL off. With --rev, it is that git revision of
SOURCE_DIR (for example the commit before a change to the detail code); --rev-file reads
it from FILE's first word (skipped outside a git checkout, or where the revision is not
in it: a shallow clone). Either tree is
built with BUILD_DIR's compiler, toolchain file and build type, and each of the plain
executables must equal BUILD_DIR's. The builds are reproducible: no path, date or debug
information enters a release executable. Exit 0 passed, 1 failed, 77 skipped (a
sanitized or glibc-prefix build, whose executables are not the shipped ones).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PLAIN = ["contend", "contend-adaptive", "contend-pi", "contend-spin"]
DETAIL_ONLY = ("detail_", "wait_", "cpu_list.")
OPENS = re.compile(r"\s*#\s*if")
DETAIL_IF = re.compile(r"\s*#\s*if\s+defined\(CONTEND_DETAIL\)\s*$")


def strip_detail(text):
    """TEXT without its CONTEND_DETAIL blocks: the #if part dropped, an #else part kept."""
    out, depth, keeping = [], 0, True
    for line in text.splitlines(keepends=True):
        if depth == 0 and DETAIL_IF.match(line):
            depth, keeping = 1, False
            continue
        if depth:
            if OPENS.match(line):
                depth += 1
            elif re.match(r"\s*#\s*endif", line):
                depth -= 1
                if depth == 0:
                    keeping = True
                    continue
            elif depth == 1 and re.match(r"\s*#\s*else", line):
                keeping = True
                continue
            if keeping:
                out.append(line)
            continue
        out.append(line)
    return "".join(out)


def cache(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), f.read(), re.M)
    return m.group(1) if m else ""


def without_detail(source, tree):
    for part in ("CMakeLists.txt", "src", "cmake"):
        copy = shutil.copytree if os.path.isdir(os.path.join(source, part)) else shutil.copy
        copy(os.path.join(source, part), os.path.join(tree, part))
    for name in os.listdir(os.path.join(tree, "src")):
        path = os.path.join(tree, "src", name)
        if name.startswith(DETAIL_ONLY):
            os.unlink(path)
        elif name.endswith((".cpp", ".hpp")):
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(strip_detail(text))


def main():
    args = sys.argv[1:]
    rev = None
    if len(args) == 4 and args[2] in ("--rev", "--rev-file"):
        rev = args[3]
        if args[2] == "--rev-file":
            with open(rev) as f:
                rev = f.read().split()[0]
            known = subprocess.run(["git", "-C", args[0], "cat-file", "-e", rev + "^{commit}"],
                                   capture_output=True)
            if known.returncode != 0:
                print("skipped: %s is not a git checkout holding %s" % (args[0], rev))
                return 77
        args = args[:2]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, build = (os.path.abspath(a) for a in args)
    if cache(build, "CONTEND_SANITIZE") or cache(build, "CONTEND_GLIBC_PREFIX"):
        print("skipped: a sanitized or glibc-prefix build is not the shipped executables")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.mkdir(tree)
        if rev:
            archive = subprocess.run(["git", "-C", source, "archive", rev], check=True,
                                     capture_output=True).stdout
            subprocess.run(["tar", "x", "-C", tree], input=archive, check=True)
        else:
            without_detail(source, tree)
        configure = ["cmake", "-S", tree, "-B", os.path.join(tmp, "b"), "-DCONTEND_BUILD_TESTS=OFF",
                     "-DCONTEND_DETAIL=OFF",
                     "-DCMAKE_BUILD_TYPE=" + cache(build, "CMAKE_BUILD_TYPE"),
                     "-DCMAKE_CXX_COMPILER=" + cache(build, "CMAKE_CXX_COMPILER")]
        toolchain = cache(build, "CMAKE_TOOLCHAIN_FILE")
        if toolchain:
            configure.append("-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
        for cmd in (configure, ["cmake", "--build", os.path.join(tmp, "b"), "-j2", "--target"]
                    + PLAIN):
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                print("building the tree without contend-detail failed:\n" +
                      (r.stdout + r.stderr)[-2000:])
                return 1
        problems = []
        for name in PLAIN:
            with open(os.path.join(build, name), "rb") as a, \
                    open(os.path.join(tmp, "b", name), "rb") as b:
                if a.read() != b.read():
                    problems.append("%s differs from the one built without contend-detail" % name)
    print("\n".join(problems) if problems else
          "plain executables unchanged: %s" % ", ".join(PLAIN))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
