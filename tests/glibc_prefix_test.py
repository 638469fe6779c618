#!/usr/bin/env python3
"""contend built against another glibc tree (CONTEND_GLIBC_PREFIX), and tools/build-glibc's
refusals.

The tree here is a copy of the system's own static glibc (start files, archives and the
headers that carry the version), which is enough to show that every libc object of the
executable comes from the tree and not from the system, and that configure refuses a tree
that is incomplete or whose headers do not match its libc.a. Building a real glibc from
source is the round trip test's (glibc_round_trip_test.py).
"""
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from helpers import needs
from helpers.sweep_helpers import ROOT, TOOLS
from contend_sweep import machine
from helpers.cpus import unbindable
from helpers.link_map import libc_archives
from helpers.binary_code import check_placement

SYSTEM_LIB = "/usr/lib/x86_64-linux-gnu"
SYSTEM_INCLUDE = "/usr/include"
# Debian's aarch64 cross glibc (libc6-dev-arm64-cross): the stand-in for a cross-built tree.
CROSS_ROOT = "/usr/aarch64-linux-gnu"
CROSS = "aarch64-linux-gnu"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def system_copy(root):
    """A glibc install tree made of the system's own files."""
    os.makedirs(os.path.join(root, "lib"))
    os.makedirs(os.path.join(root, "include", "gnu"))
    for name in ("crt1.o", "crti.o", "crtn.o", "libc.a", "libpthread.a", "libm.a"):
        shutil.copy(os.path.join(SYSTEM_LIB, name), os.path.join(root, "lib"))
    for name in ("features.h", "pthread.h"):
        shutil.copy(os.path.join(SYSTEM_INCLUDE, name), os.path.join(root, "include"))
    version_h = [p for p in (os.path.join(SYSTEM_INCLUDE, "x86_64-linux-gnu", "gnu",
                                          "libc-version.h"),
                             os.path.join(SYSTEM_INCLUDE, "gnu", "libc-version.h"))
                 if os.path.exists(p)][0]
    shutil.copy(version_h, os.path.join(root, "include", "gnu"))
    return root


def cross_copy(root, target=CROSS):
    """A glibc install tree for aarch64 made of the cross glibc's files, with the record
    tools/build-glibc --target writes (the target it was built for)."""
    os.makedirs(os.path.join(root, "lib"))
    os.makedirs(os.path.join(root, "include", "gnu"))
    for name in ("crt1.o", "crti.o", "crtn.o", "libc.a", "libpthread.a", "libm.a"):
        shutil.copy(os.path.join(CROSS_ROOT, "lib", name), os.path.join(root, "lib"))
    for name in ("features.h", "pthread.h", "gnu/libc-version.h"):
        shutil.copy(os.path.join(CROSS_ROOT, "include", name),
                    os.path.join(root, "include", name))
    with open(os.path.join(root, "contend-glibc.json"), "w") as f:
        json.dump({"glibc": "2.36", "target": target, "prefix": root, "source": "stand-in",
                   "patches": []}, f)
    return root


def cross_configure(build, *options):
    """Configured as 'cmake --preset aarch64' does, into a directory of the test's."""
    return subprocess.run(["cmake", "--preset", "aarch64", "-B", build,
                           "-DCONTEND_BUILD_TESTS=OFF", *options], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)


def configure(build, *options):
    return subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCONTEND_BUILD_TESTS=OFF",
                           *options], capture_output=True, text=True, timeout=300)


def build(directory, *targets):
    return subprocess.run(["cmake", "--build", directory, "--target", *targets, "-j2"],
                          capture_output=True, text=True, timeout=600)


def refusal(done):
    """The line of a failed configure that says why."""
    lines = [s.strip() for s in done.stderr.splitlines() if "CONTEND_GLIBC_PREFIX" in s]
    return lines[0] if len(lines) == 1 else "\n".join(lines) or done.stderr


class PrefixBuild(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.tree = system_copy(os.path.join(cls.tmp, "glibc"))
        cls.build = os.path.join(cls.tmp, "build")
        cls.configured = configure(cls.build, "-DCONTEND_GLIBC_PREFIX=" + cls.tree)
        # contend-pi too: its entry code is longer, which moves everything linked after it.
        cls.built = build(cls.build, "contend", "contend-pi")
        # The same sources against the system's glibc, to hold the layout against.
        cls.system = os.path.join(cls.tmp, "build-system")
        cls.system_built = configure(cls.system), build(cls.system, "contend")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_configure_names_the_glibc_it_found(self):
        self.assertEqual(self.configured.returncode, 0, self.configured.stderr)
        self.assertIn("contend: linking against glibc 2.", self.configured.stdout)
        self.assertIn("from " + self.tree, self.configured.stdout)

    def test_every_libc_object_comes_from_the_tree(self):
        self.assertEqual(self.built.returncode, 0, self.built.stdout + self.built.stderr)
        map_path = os.path.join(self.build, "contend.map")
        self.assertEqual(libc_archives(map_path), {os.path.join(self.tree, "lib", "libc.a")})
        with open(map_path) as f:
            link_map = f.read()
        for start in ("crt1.o", "crti.o", "crtn.o"):
            self.assertIn("LOAD " + os.path.join(self.tree, "lib", start), link_map)
            self.assertNotIn("LOAD " + os.path.join(SYSTEM_LIB, start), link_map)

    def test_the_timed_loop_lies_as_in_the_system_build(self):
        """Another glibc moves the code linked after the program's own, and so does the
        record of the tree's origin: the timed loop and rand_r stay where they are."""
        for done in self.system_built + (self.built,):
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        problems, lines = check_placement([os.path.join(self.system, "contend"),
                                           os.path.join(self.build, "contend"),
                                           os.path.join(self.build, "contend-pi")])
        self.assertEqual(problems, [], "\n".join(lines))

    def test_the_executable_says_where_its_glibc_came_from(self):
        facts = machine.binary_facts(os.path.join(self.build, "contend"))
        self.assertEqual(facts["glibc_origin"]["prefix"], self.tree)
        self.assertEqual(facts["glibc_origin"]["glibc"], facts["glibc"])
        done = subprocess.run([os.path.join(self.build, "contend"), "1", "1000", "10", "10"],
                              capture_output=True, text=True, timeout=60)
        # Silent, but for its one worker where CPU 0 is not ours to bind to.
        said = "pthread_setaffinity_np: Invalid argument\n" * len(unbindable(1))
        self.assertEqual((done.returncode, done.stderr), (0, said))
        self.assertEqual(len(done.stdout.split()), 2)
        # The system's build records nothing: its glibc is the machine's.
        system = os.path.join(ROOT, "build", "contend")
        if os.path.exists(system):
            self.assertNotIn("glibc_origin", machine.binary_facts(system))


class CrossPrefixBuild(unittest.TestCase):
    """contend cross-built for aarch64 with its preset against a tree of aarch64 glibc:
    every libc object and start file comes from the tree, and the executable names the
    tree's target. The build of a real glibc for aarch64 is the cross round trip's
    (glibc_cross_round_trip_test.py, label glibc-cross)."""

    @classmethod
    def setUpClass(cls):
        missing = [p for p in (shutil.which(CROSS + "-g++"),
                               os.path.join(CROSS_ROOT, "lib", "libc.a")) if not p
                   or not os.path.exists(p)]
        needs.require_tool(not missing, "g++-aarch64-linux-gnu and libc6-dev-arm64-cross "
                           "not installed", "glibc_prefix_test")
        cls.tmp = tempfile.mkdtemp()
        cls.tree = cross_copy(os.path.join(cls.tmp, "glibc-aarch64"))
        cls.build = os.path.join(cls.tmp, "build")
        cls.configured = cross_configure(cls.build, "-DCONTEND_GLIBC_PREFIX=" + cls.tree)
        cls.built = build(cls.build, "contend-adaptive")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_aarch64_executable_takes_its_libc_from_the_tree(self):
        self.assertEqual(self.configured.returncode, 0, self.configured.stderr)
        self.assertIn("contend: linking against glibc 2.36 from " + self.tree,
                      self.configured.stdout)
        self.assertEqual(self.built.returncode, 0, self.built.stdout + self.built.stderr)
        map_path = os.path.join(self.build, "contend-adaptive.map")
        self.assertEqual(libc_archives(map_path), {os.path.join(self.tree, "lib", "libc.a")})
        with open(map_path) as f:
            link_map = f.read()
        for start in ("crt1.o", "crti.o", "crtn.o"):
            self.assertIn("LOAD " + os.path.join(self.tree, "lib", start), link_map)
            self.assertNotIn("LOAD " + os.path.join(CROSS_ROOT, "lib", start), link_map)
        facts = machine.binary_facts(os.path.join(self.build, "contend-adaptive"))
        self.assertEqual(facts["arch"], "aarch64")
        self.assertEqual((facts["glibc_origin"]["target"], facts["glibc_origin"]["prefix"]),
                         (CROSS, self.tree))
        # It runs, under user-mode emulation, and says its two figures.
        done = subprocess.run(["qemu-aarch64-static",
                               os.path.join(self.build, "contend-adaptive"), "1", "1000",
                               "10", "10"], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout.split()), 2, done.stdout)

    def test_a_tree_of_another_machine_is_refused_in_one_line(self):
        """The tree's recorded target against the compiler's: an aarch64 tree in the
        native build, an x86-64 one in the aarch64 build."""
        x86 = system_copy(os.path.join(self.tmp, "glibc-x86"))
        with open(os.path.join(x86, "contend-glibc.json"), "w") as f:
            json.dump({"glibc": "2.36", "target": "x86_64-linux-gnu", "patches": []}, f)
        for name, run, tree, words in (
                ("native", configure, self.tree, "its glibc is built for aarch64-linux-gnu, "
                 "this build is for x86_64"),
                ("aarch64", cross_configure, x86, "its glibc is built for x86_64-linux-gnu, "
                 "this build is for aarch64")):
            with self.subTest(name):
                done = run(os.path.join(self.tmp, "refused-" + name),
                           "-DCONTEND_GLIBC_PREFIX=" + tree)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("CONTEND_GLIBC_PREFIX=%s: %s" % (tree, words), refusal(done))


class Refusals(unittest.TestCase):
    """A tree configure cannot use is refused with one message naming what is wrong."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_broken_trees(self):
        def without_libc(tree):
            os.unlink(os.path.join(system_copy(tree), "lib", "libc.a"))

        with open(os.path.join(SYSTEM_INCLUDE, "features.h")) as f:
            features = f.read()
        minor = re.search(r"#define\t__GLIBC_MINOR__\t(\d+)\n", features).group(1)

        def headers_of(version_minor):
            """A tree whose headers say glibc 2.<version_minor>."""
            def make(tree):
                with open(os.path.join(system_copy(tree), "include", "features.h"), "w") as f:
                    f.write(features.replace("#define\t__GLIBC_MINOR__\t" + minor + "\n",
                                             "#define\t__GLIBC_MINOR__\t" + version_minor
                                             + "\n"))
            return make

        def empty_libc(tree):
            open(os.path.join(system_copy(tree), "lib", "libc.a"), "w").close()

        def a_file(tree):
            with open(tree, "w") as f:
                f.write("not a tree\n")

        cases = [("missing", None, [], "no such directory"),
                 ("file", a_file, [], ": not a directory"),
                 ("no-libc", without_libc, [], "lib/libc.a missing: not a glibc install tree"),
                 ("empty-libc", empty_libc, [], "a static program cannot be linked against it"),
                 ("headers", headers_of("9" + minor), [],
                  f"its headers are glibc 2.9{minor} but its libc.a is glibc 2.{minor}"),
                 # A version that is a prefix of the real one as text is still another.
                 ("headers-prefix", headers_of(minor[:-1]), [],
                  f"its headers are glibc 2.{minor[:-1]} but its libc.a is glibc 2.{minor}"),
                 ("sanitized", system_copy, ["-DCONTEND_SANITIZE=thread"],
                  "needs the static build")]
        for name, make, extra, words in cases:
            with self.subTest(tree=name):
                tree = os.path.join(self.tmp, name)
                if make:
                    make(tree)
                done = configure(os.path.join(self.tmp, "build-" + name),
                                 "-DCONTEND_GLIBC_PREFIX=" + tree, *extra)
                self.assertNotEqual(done.returncode, 0)
                message = refusal(done)
                self.assertIn("CONTEND_GLIBC_PREFIX=" + tree if name != "sanitized"
                              else "CONTEND_GLIBC_PREFIX", message)
                self.assertIn(words, message)

    def test_build_glibc_never_touches_the_system(self):
        tool = os.path.join(TOOLS, "build-glibc")
        tarball = os.path.join(self.tmp, "not-glibc.tar.gz")
        os.makedirs(os.path.join(self.tmp, "x", "y"))
        subprocess.run(["tar", "-C", os.path.join(self.tmp, "x"), "-czf", tarball, "y"],
                       check=True)
        # The source exists (this directory): the prefix alone is refused.
        cases = [([self.tmp, "/"], 2, "refusing prefix /:"),
                 ([self.tmp, "/usr"], 2, "refusing prefix /usr:"),
                 ([self.tmp, "/usr/local/"], 2, "refusing prefix /usr/local:"),
                 ([self.tmp, "/usr/../usr"], 2, "refusing prefix /usr:"),
                 ([self.tmp, self.tmp + "/p", "--patch", "/no/such.patch"], 2,
                  "/no/such.patch: no such patch"),
                 ([tarball, os.path.join(self.tmp, "prefix")], 2,
                  "not a glibc source tarball"),
                 ([os.path.join(self.tmp, "x"), os.path.join(self.tmp, "prefix")], 2,
                  "not a glibc source tree"),
                 (["only-one"], 2, "usage:")]
        for args, status, words in cases:
            with self.subTest(args=args):
                done = subprocess.run([tool, *args], capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)


TOOL = os.path.join(TOOLS, "build-glibc")

FAKE_CONFIGURE = """#!/bin/sh
# Stands in for glibc's configure: as slow as asked, with nothing entered.
for a in "$@"; do case $a in --prefix=*) prefix=${a#--prefix=} ;; esac; done
sleep SECONDS
src=$(dirname "$0")
printf 'all:\\n\\tcp %s/value.h built.h\\n' "$src" >Makefile
printf 'install:\\n\\tmkdir -p %s/lib\\n\\tcp built.h %s/lib/\\n' "$prefix" "$prefix" >>Makefile
"""
PATCH = "--- a/value.h\n+++ b/value.h\n@@ -1 +1 @@\n-#define VALUE 100\n+#define VALUE 0\n"


def stand_in(src, seconds=0):
    """A source tree that builds and installs like glibc's, its configure taking SECONDS."""
    os.makedirs(src)
    for name, text, mode in (("configure", FAKE_CONFIGURE.replace("SECONDS", str(seconds)),
                              0o755),
                             ("version.h", '#define VERSION "2.99"\n', 0o644),
                             ("value.h", "#define VALUE 100\n", 0o644)):
        with open(os.path.join(src, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(src, name), mode)
    return src


def git_checkout(src):
    """A stand-in source tree committed to git."""
    git = ["git", "-C", stand_in(src), "-c", "user.name=t", "-c", "user.email=t@t"]
    for args in (["init", "-q"], ["add", "."], ["commit", "-qm", "stand-in"]):
        subprocess.run(git + args, check=True)
    return src


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def build_glibc(*args):
    return subprocess.run([TOOL, *args, "--jobs", "1"], capture_output=True, text=True,
                          timeout=120)


def snapshot(root):
    """Every path under ROOT: its mode, size, modification time and content."""
    seen = {}
    for top, dirs, files in os.walk(root):
        for path in [top] + [os.path.join(top, name) for name in dirs + files]:
            st = os.lstat(path)
            seen[path] = (st.st_mode, st.st_size, st.st_mtime_ns,
                          sha256(path) if stat.S_ISREG(st.st_mode) else None)
    return seen


class BuildGlibc(unittest.TestCase):
    """tools/build-glibc's whole path on a stand-in source tree: copy, patch, out-of-tree
    configure, make, install, the record of origin, and what it must refuse to touch."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.patch = write(os.path.join(self.tmp, "value.patch"), PATCH)
        self.stale = write(os.path.join(self.tmp, "stale.patch"), PATCH.replace("100", "7"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def tarball(self, name="glibc-src", seconds=0):
        stand_in(os.path.join(self.tmp, name), seconds)
        tarball = os.path.join(self.tmp, name + ".tar.gz")
        subprocess.run(["tar", "-C", self.tmp, "-czf", tarball, name], check=True)
        return tarball

    def built(self, *args):
        done = build_glibc(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return args[1]

    def test_the_record_writer_refuses_calls_it_does_not_know(self):
        # build-glibc's helper, called by hand: its usage and status 2, never a traceback.
        origin = os.path.join(TOOLS, "glibc-origin")
        for args in (["--help"], [], ["--facts"], ["--same", self.tmp], ["--target"],
                     [self.tmp, self.tmp]):
            with self.subTest(args=args):
                done = subprocess.run([origin, *args], capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("Usage: glibc-origin", done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_a_patched_tree_is_built_and_its_origin_recorded(self):
        # configure slower than a progress period
        tarball = self.tarball(seconds=16)
        src = os.path.join(self.tmp, "glibc-src")
        prefix = os.path.join(self.tmp, "prefix")
        done = build_glibc(tarball, prefix, "--patch", self.patch)
        self.assertEqual(done.returncode, 0, done.stderr)
        # One line of progress, however late a busy machine lets it come.
        progress = re.findall(r"^build-glibc: configure: (\d+) s$", done.stderr, re.M)
        self.assertTrue(progress, done.stderr)
        self.assertGreaterEqual(int(progress[0]), 15)
        self.assertIn("-DCONTEND_GLIBC_PREFIX=" + prefix, done.stdout)
        with open(os.path.join(prefix, "lib", "built.h")) as f:
            self.assertEqual(f.read(), "#define VALUE 0\n")  # the patched copy was built
        with open(os.path.join(src, "value.h")) as f:
            self.assertEqual(f.read(), "#define VALUE 100\n")  # the source is untouched
        for log in ("configure.log", "make.log", "install.log"):
            self.assertTrue(os.path.exists(os.path.join(prefix + ".work", log)))
        with open(os.path.join(prefix, "contend-glibc.json")) as f:
            record = json.load(f)
        self.assertEqual((record["glibc"], record["prefix"], record["source"]),
                         ("2.99", prefix, tarball))
        self.assertEqual(record["source_sha256"], sha256(tarball))
        self.assertEqual(record["patches"], [{"file": self.patch, "sha256": sha256(self.patch)}])

    def test_the_same_build_is_reused_untouched(self):
        tarball = self.tarball()
        prefix = self.built(tarball, os.path.join(self.tmp, "prefix"), "--patch", self.patch)
        checkout = git_checkout(os.path.join(self.tmp, "checkout"))
        from_git = self.built(checkout, os.path.join(self.tmp, "from-git"))
        tree = stand_in(os.path.join(self.tmp, "tree"))
        from_tree = self.built(tree, os.path.join(self.tmp, "from-tree"))
        # The same content elsewhere is the same source: the record names contents.
        copies = os.path.join(self.tmp, "copies")
        os.makedirs(copies)
        cases = [("same arguments", [tarball, prefix, "--patch", self.patch]),
                 ("copies of them", [shutil.copy(tarball, copies), prefix,
                                     "--patch", shutil.copy(self.patch, copies)]),
                 ("a clean checkout at the same commit", [checkout, from_git]),
                 ("a tree of the same files", [tree, from_tree])]
        for name, args in cases:
            with self.subTest(name):
                before = snapshot(self.tmp)
                done = build_glibc(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stderr.startswith(
                    "build-glibc: prefix %s already holds glibc 2.99 built from the same "
                    "source and patches (" % args[1]), done.stderr)
                self.assertIn("reusing it", done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn("-DCONTEND_GLIBC_PREFIX=" + args[1], done.stdout)
                self.assertEqual(snapshot(self.tmp), before)  # nothing rebuilt

    def test_its_own_work_directory_is_removed_for_the_next_build(self):
        tarball = self.tarball()
        prefix = os.path.join(self.tmp, "prefix")
        done = build_glibc(tarball, prefix, "--patch", self.stale)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("does not apply", done.stderr)
        self.assertFalse(os.path.exists(prefix))
        self.built(tarball, prefix, "--patch", self.patch)
        with open(os.path.join(prefix, "lib", "built.h")) as f:
            self.assertEqual(f.read(), "#define VALUE 0\n")

    def test_a_second_build_into_a_prefix_being_built_is_refused_at_once(self):
        first, second = self.tarball("first-src", seconds=6), self.tarball("second-src")
        prefix = os.path.join(self.tmp, "prefix")
        building = subprocess.Popen([TOOL, first, prefix, "--jobs", "1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            said = []
            while not said or not (said[-1] == "" or  # "": the end of its stderr
                                   said[-1].startswith("build-glibc: configure (")):
                said.append(building.stderr.readline())
            self.assertTrue(said[-1].startswith("build-glibc: configure ("), said)
            before = snapshot(self.tmp)
            for args in ([second, prefix], [first, prefix]):  # another source, or the same
                with self.subTest(source=args[0]):
                    done = build_glibc(*args)
                    self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                    self.assertEqual(done.stderr, "build-glibc: prefix %s: another build-glibc "
                                     "is building into it now (it holds %s.lock): wait for "
                                     "it to end, or choose another prefix\n"
                                     % (prefix, prefix))
            self.assertEqual(snapshot(self.tmp), before)
            _, err = building.communicate(timeout=120)
        finally:
            if building.poll() is None:
                building.kill()
                building.communicate()
        self.assertEqual(building.returncode, 0, err)
        with open(os.path.join(prefix, "contend-glibc.json")) as f:
            self.assertEqual(json.load(f)["source"], first)
        # Once it has ended, the prefix holds that build: the other source is told so.
        done = build_glibc(second, prefix)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn("holds a build of another source", done.stderr)

    def test_refusals_touch_nothing(self):
        """Each refusal is one line and an exit status, and leaves every file as it was."""
        tarball = self.tarball()
        other = self.tarball("other-src")

        def built(prefix, *patches):
            self.built(tarball, prefix, *patches)

        def failed(prefix):
            """A build that failed: its work directory kept, no prefix."""
            done = build_glibc(tarball, prefix, "--patch", self.stale)
            self.assertEqual(done.returncode, 1, done.stderr)

        def source_in_work(prefix):
            failed(prefix)
            return [prefix + ".work/src", prefix]  # the copy kept for a look, edited

        def patch_in_work(prefix):
            failed(prefix)
            return [tarball, prefix, "--patch", shutil.copy(self.patch, prefix + ".work")]

        def prefix_in_source(prefix):
            return [stand_in(prefix), os.path.join(prefix, "install")]

        def unmarked_work(prefix):
            os.makedirs(prefix + ".work")
            write(os.path.join(prefix + ".work", "notes"), "mine\n")
            return [tarball, prefix]

        def prefix_with_a_file(prefix):
            os.makedirs(prefix)
            write(os.path.join(prefix, "notes"), "mine\n")
            return [tarball, prefix]

        def prefix_a_file(prefix):
            write(prefix, "mine\n")
            return [tarball, prefix]

        def another_source(prefix):
            built(prefix, "--patch", self.patch)
            return [other, prefix, "--patch", self.patch]

        def other_patches(prefix):
            built(prefix, "--patch", self.patch)
            return [tarball, prefix]

        def no_patches(prefix):
            built(prefix)
            return [tarball, prefix, "--patch", self.patch]

        def unreadable_record(prefix):
            os.makedirs(prefix)
            write(os.path.join(prefix, "contend-glibc.json"), "{")
            return [tarball, prefix]

        def edited_checkout(prefix):
            src = git_checkout(prefix + "-src")
            self.built(src, prefix)
            write(os.path.join(src, "value.h"), "#define VALUE 1\n")
            return [src, prefix]

        def edited_tree(prefix):
            src = stand_in(prefix + "-src")
            self.built(src, prefix)
            write(os.path.join(src, "value.h"), "#define VALUE 1\n")
            return [src, prefix]

        def edited_in_an_ignoring_checkout(prefix):
            """A tree inside another checkout that ignores it: that checkout's commit and
            clean state say nothing of the tree's files."""
            outer = git_checkout(prefix + "-outer")
            write(os.path.join(outer, ".gitignore"), "src/\n")
            subprocess.run(["git", "-C", outer, "add", ".gitignore"], check=True)
            subprocess.run(["git", "-C", outer, "-c", "user.name=t", "-c", "user.email=t@t",
                            "commit", "-qm", "ignore"], check=True)
            src = stand_in(os.path.join(outer, "src"))
            self.built(src, prefix)
            write(os.path.join(src, "value.h"), "#define VALUE 1\n")
            return [src, prefix]

        def after_a_failure(make_source):
            """A source the tool cannot build from, given after a failed build whose work
            directory (the copy, the logs) is kept: it stays as it was."""
            def setup(prefix):
                failed(prefix)
                write(os.path.join(prefix + ".work", "src", "value.h"), "edited\n")
                return [make_source(prefix), prefix]
            setup.__name__ = make_source.__name__
            return setup

        def no_configure(prefix):
            src = prefix + "-nothing"
            os.makedirs(src)
            return src

        def tarball_without_configure(prefix):
            os.makedirs(os.path.join(prefix + "-t", "top"))
            write(os.path.join(prefix + "-t", "top", "Makefile"), "all:\n")
            path = prefix + "-t.tar.gz"
            subprocess.run(["tar", "-C", prefix + "-t", "-czf", path, "top"], check=True)
            return path

        def cut_tarball(prefix):
            with open(tarball, "rb") as f:
                data = f.read()
            path = prefix + "-cut.tar.gz"
            with open(path, "wb") as f:
                f.write(data[:len(data) // 2])
            return path

        def not_a_tarball(prefix):
            return write(prefix + "-text", "not a tarball\n")

        def a_fifo(prefix):
            os.mkfifo(prefix + "-fifo")
            return prefix + "-fifo"

        def cut_tarball_first(prefix):
            """No work directory before: none is made."""
            return [cut_tarball(prefix), prefix]

        cases = [
            (source_in_work, 2,
             "lies inside {p}.work, which a build removes: move it out of there first"),
            (patch_in_work, 2, "value.patch lies inside {p}.work"),
            (prefix_in_source, 2, "prefix {p}/install lies inside the source {p}:"),
            (unmarked_work, 2,
             "{p}.work exists but was not made by this tool: remove it (rm -rf {p}.work)"),
            (prefix_with_a_file, 2, "prefix {p} holds files but no contend-glibc.json"),
            (prefix_a_file, 2, "prefix {p}: not a directory"),
            (another_source, 3, "prefix {p} holds a build of another source (%s): remove the "
             "prefix to build there, or choose another" % tarball),
            (other_patches, 3, "holds a build with other patches (%s)" % self.patch),
            (no_patches, 3, "holds a build without patches"),
            (unreadable_record, 3, "holds a contend-glibc.json that cannot be read"),
            (edited_checkout, 3, "holds a build of {p}-src without the uncommitted changes "
             "it has now"),
            (edited_tree, 3, "holds a build of another source ({p}-src, whose files differ"),
            (edited_in_an_ignoring_checkout, 3,
             "holds a build of another source ({p}-outer/src, whose files differ"),
            (after_a_failure(no_configure), 2, "{p}-nothing: not a glibc source tree"),
            (after_a_failure(tarball_without_configure), 2,
             "{p}-t.tar.gz: not a glibc source tarball"),
            (after_a_failure(cut_tarball), 2, "{p}-cut.tar.gz: cannot be unpacked"),
            (after_a_failure(not_a_tarball), 2, "{p}-text: cannot be unpacked"),
            (after_a_failure(a_fifo), 2, "{p}-fifo: neither a source tree nor a tarball"),
            (cut_tarball_first, 2, "{p}-cut.tar.gz: cannot be unpacked")]
        for setup, status, words in cases:
            with self.subTest(setup.__name__):
                prefix = os.path.join(self.tmp, setup.__name__)
                args = setup(prefix)
                before = snapshot(self.tmp)
                done = build_glibc(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("build-glibc: "), done.stderr)
                self.assertIn(words.format(p=prefix), done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(snapshot(self.tmp), before)


# Stands in for glibc's configure, keeping its arguments: what a cross build is told.
ARGS_CONFIGURE = """#!/bin/sh
for a in "$@"; do case $a in --prefix=*) prefix=${a#--prefix=} ;; esac; done
printf '%s\\n' "$@" >args
printf 'all:\\n\\t:\\ninstall:\\n\\tmkdir -p %s/lib\\n\\tcp args %s/lib/\\n' \\
    "$prefix" "$prefix" >Makefile
"""


class CrossBuildGlibc(unittest.TestCase):
    """tools/build-glibc --target: the cross build configure is asked for, the target in
    the record, and a prefix of another target taken for another build."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        stand_in(os.path.join(self.tmp, "src"))
        write(os.path.join(self.tmp, "src", "configure"), ARGS_CONFIGURE)
        # A tarball: a build of one is known again by its checksum, and reused.
        self.src = os.path.join(self.tmp, "src.tar.gz")
        subprocess.run(["tar", "-C", self.tmp, "-czf", self.src, "src"], check=True)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def configure_args(self, prefix):
        with open(os.path.join(prefix, "lib", "args")) as f:
            return f.read().splitlines()

    def test_a_cross_build_is_configured_for_its_target_and_recorded(self):
        needs.require_tool(shutil.which(CROSS + "-gcc"), "gcc-aarch64-linux-gnu not "
                           "installed", "glibc_prefix_test")
        native = subprocess.run(["gcc", "-dumpmachine"], capture_output=True,
                                text=True).stdout.strip()
        prefix = os.path.join(self.tmp, "arm")
        done = build_glibc(self.src, prefix, "--target", CROSS)
        self.assertEqual(done.returncode, 0, done.stderr)
        args = self.configure_args(prefix)
        self.assertEqual(args[-3:] if "CXX=%s-g++" % CROSS not in args else args[-4:-1],
                         ["--host=" + CROSS, "--build=" + native, "CC=%s-gcc" % CROSS])
        self.assertIn("cmake --preset aarch64 -B build-aarch64-glibc "
                      "-DCONTEND_GLIBC_PREFIX=" + prefix, done.stdout)
        with open(os.path.join(prefix, "contend-glibc.json")) as f:
            self.assertEqual(json.load(f)["target"], CROSS)
        here = os.path.join(self.tmp, "here")
        done = build_glibc(self.src, here)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse([a for a in self.configure_args(here) if a.startswith("--host")])
        with open(os.path.join(here, "contend-glibc.json")) as f:
            self.assertEqual(json.load(f)["target"], native)
        # Another target in the prefix is another build, both ways; the same one is reused.
        for prefix, args, status, words in (
                (prefix, [], 3, "holds a build for %s, not %s" % (CROSS, native)),
                (here, ["--target", CROSS], 3,
                 "holds a build for %s, not %s" % (native, CROSS)),
                (prefix, ["--target", CROSS], 0, "already holds glibc 2.99"),
                (here, ["--target", "riscv64-linux-gnu"], 2,
                 "--target riscv64-linux-gnu: builds for %s (this machine) or %s (cross)"
                 % (native, CROSS))):
            with self.subTest(prefix=prefix, args=args):
                before = snapshot(self.tmp)
                done = build_glibc(self.src, prefix, *args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(snapshot(self.tmp), before)
        # A record from before targets were kept is of a build for this machine.
        with open(os.path.join(here, "contend-glibc.json")) as f:
            record = json.load(f)
        del record["target"]
        write(os.path.join(here, "contend-glibc.json"), json.dumps(record))
        done = build_glibc(self.src, here)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("already holds glibc 2.99", done.stderr)
        done = build_glibc(self.src, here, "--target", CROSS)
        self.assertIn("holds a build for %s, not %s" % (native, CROSS), done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
