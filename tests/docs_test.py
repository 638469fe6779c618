#!/usr/bin/env python3
"""The documents hold to the code: contend-sweep's man page names the options, defaults and
exit statuses its parser has; every command of the README and the guide names options that
exist; and the README's own commands run as written.

Environment: CONTEND_BIN, the contend executable; the README's commands run with its
directory as build/.
"""
import glob
import importlib.machinery
import importlib.util
import os
import re
import shlex
import shutil
import signal
import tempfile
import unittest

from helpers.cpus import unbindable
from helpers.sweep_helpers import BIN, ROOT, TOOLS
from contend_sweep import cli, exits, plan
from contend_sweep.stops import STOP_SIGNALS

MAN = os.path.join(ROOT, "docs", "contend-sweep.1")
README = os.path.join(ROOT, "README.md")
GUIDE = [README, os.path.join(ROOT, "docs", "measurements.md")] + sorted(
    glob.glob(os.path.join(ROOT, "docs", "guide", "*.md")))
COMMANDS = ("run", "plot", "compare", "report")
# The workers of the README's run on every CPU, at most: more than two, few enough that the
# test's work is the same on 4 CPUs as on 256.
MOST_WORKERS = 4


def load_readme_example():
    """tools/readme-example, the script that makes the README's output block: the test
    runs the commands as it reads them."""
    path = os.path.join(TOOLS, "readme-example")
    loader = importlib.machinery.SourceFileLoader("readme_example", path)
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_loader("readme_example", loader))
    loader.exec_module(module)
    return module


def parsers():
    """{command: its argparse parser}, as the tool builds them."""
    top = cli.build_parser()
    action = next(a for a in top._actions if a.dest == "command")
    return dict(action.choices)


def options(parser):
    """{option string: its action}, the ones a user is told of (not --help, not hidden)."""
    return {s: a for a in parser._actions if a.help != "==SUPPRESS==" and a.dest != "help"
            for s in a.option_strings}


def groff_text(text):
    """Man page source as words: escapes and font requests gone."""
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\ ", " ")
    text = re.sub(r"\\\(..|\\[ce&]", "", text)
    lines = []
    for line in text.splitlines():
        request = re.match(r"\.(B|I|BI|IB|RB|BR|IR|RI)\s+(.*)", line)
        if request:
            # .B and .I set their words apart; the others alternate fonts, words joined.
            words = [w.strip('"') for w in re.findall(r'"[^"]*"|\S+', request.group(2))]
            line = (" " if request.group(1) in ("B", "I") else "").join(words)
        elif line.startswith("."):
            line = ""
        lines.append(line)
    return " ".join(" ".join(lines).split())


def man_sections(source):
    """{section name: its source}."""
    parts = re.split(r"^\.SH\s+(.*)$", source, flags=re.M)
    return {name.strip('"'): body for name, body in zip(parts[1::2], parts[2::2])}


def command_blocks(commands_section):
    """{command: the source of its item in COMMANDS}."""
    parts = re.split(r"^\.TP\n\.B (run|plot|compare|report)\n", commands_section, flags=re.M)
    return {name: body for name, body in zip(parts[1::2], parts[2::2])}


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(MAN, encoding="utf-8") as f:
            cls.source = f.read()
        cls.sections = man_sections(cls.source)
        cls.blocks = command_blocks(cls.sections["COMMANDS"])
        cls.parsers = parsers()

    def test_the_synopsis_names_each_commands_options_and_no_other(self):
        synopsis = groff_text(self.sections["SYNOPSIS"])
        named = {c: set() for c in COMMANDS}
        for usage in re.split(r"(?=contend-sweep )", synopsis):
            words = usage.split()
            if len(words) > 1 and words[1] in named:
                named[words[1]] |= set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", usage))
        for command in COMMANDS:
            with self.subTest(command):
                self.assertEqual(named[command], set(options(self.parsers[command])))

    def test_each_commands_item_describes_its_options(self):
        for command in COMMANDS:
            with self.subTest(command):
                text = groff_text(self.blocks[command])
                for option in options(self.parsers[command]):
                    if option.startswith("--"):
                        self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(option))

    def test_every_option_the_page_names_exists(self):
        known = set().union(*(options(p) for p in self.parsers.values()))
        # Options of other programs the page quotes (ld.so's --list-tunables) are theirs.
        text = re.sub(r"\S*ld-linux\S* --[\w-]+", "", groff_text(self.source))
        named = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*[a-z])", text))
        self.assertEqual(named - known, set())

    def test_the_defaults_are_the_codes(self):
        run = groff_text(self.blocks["run"])
        cases = [("--repeat", plan.DEFAULT_REPEAT), ("--timeout", plan.DEFAULT_TIMEOUT),
                 ("--max-repeat", plan.DEFAULT_MAX_REPEAT), ("--hold", plan.DEFAULT_HOLD),
                 ("--wait", plan.DEFAULT_WAIT)]
        helps = {o: a.help for o, a in options(self.parsers["run"]).items()}
        for option, value in cases:
            with self.subTest(option):
                value = "%g" % value if isinstance(value, (int, float)) else value
                # The parser's help says it, and so does the page, next to the option.
                self.assertIn("[default: %s]" % value, helps[option])
                item = run[run.index(option):]
                self.assertRegex(item[:400], r"defaults? (?:[^.;]*? )?%s(?!\d|,\d)"
                                 % re.escape(value))
        for command in ("compare", "report"):
            alpha = self.parsers[command].get_default("alpha")
            text = groff_text(self.blocks["compare"])
            self.assertRegex(text, r"--alpha[^.]*default %g" % alpha)

    def test_the_exit_statuses_are_the_codes(self):
        listed = set()
        for tag in re.findall(r"^\.TP\n\.BR? (.*)$", self.sections["EXIT STATUS"], re.M):
            listed |= {int(n) for n in re.findall(r"\d+", tag)}
        self.assertEqual(listed, {exits.OK, exits.FAILED, exits.USAGE, exits.UNDECIDED}
                         | {exits.for_signal(s) for s in STOP_SIGNALS})
        self.assertEqual(exits.for_signal(signal.SIGINT), 130)


def documented_commands(path):
    """(line, command, arguments) of every contend-sweep command a document shows: in a code
    block (continued lines joined), or in inline code that starts with the tool's or a
    command's name."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = []
    for block in re.findall(r"```[a-z]*\n(.*?)```", text, re.S):
        for line in block.replace("\\\n", " ").splitlines():
            line = line.lstrip("$ ")
            for m in re.finditer(r"contend-sweep (run|plot|compare|report)\b([^#|;&]*)", line):
                found.append((line, m.group(1), m.group(2)))
    prose = re.sub(r"```.*?```", "", text, flags=re.S)
    for span in re.findall(r"`([^`\n]+)`", prose.replace("\n", " ")):
        m = re.match(r"(?:\S*contend-sweep )?(run|plot|compare|report) (.*--.*)", span)
        if m:
            found.append((span, m.group(1), m.group(2)))
    return found


class ModuleTests(unittest.TestCase):
    """docs/development.md's table of which tests guard which module: every module of
    contend-sweep has its row, and every contend-sweep test it names is one CTest runs."""

    def table(self):
        with open(os.path.join(ROOT, "docs", "development.md"), encoding="utf-8") as f:
            text = f.read()
        section = text.split("## Which tests guard which module", 1)[1].split("\n## ", 1)[0]
        return [line.split("|")[1:3] for line in section.splitlines()
                if line.startswith("| ") and not line.startswith("| module")]

    def test_every_module_has_its_row(self):
        named = {m for modules, _ in self.table() for m in re.findall(r"(\w+)\.py", modules)}
        package = {os.path.basename(p)[:-3] for p in
                   glob.glob(os.path.join(TOOLS, "contend_sweep", "*.py"))} - {"__init__"}
        self.assertEqual(sorted(package - named), [])

    def test_every_test_it_names_exists(self):
        with open(os.path.join(ROOT, "tests", "CMakeLists.txt"), encoding="utf-8") as f:
            defined = set(re.findall(r"add_test\(NAME (\S+)", f.read()))
        named = {t for _, tests in self.table()
                 for t in re.findall(r"`(contend_sweep\w*)`", tests)}
        self.assertEqual(sorted(named - defined), [])


class Documents(unittest.TestCase):
    def test_every_option_a_document_names_exists(self):
        known = {c: options(p) for c, p in parsers().items()}
        checked = 0
        for path in GUIDE:
            for line, command, args in documented_commands(path):
                for option in re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", args):
                    with self.subTest(path=os.path.relpath(path, ROOT), line=line):
                        self.assertIn(option, known[command])
                    checked += 1
        # The README alone holds several: a reader that finds none has broken.
        self.assertGreater(checked, 10)

    def test_the_documents_link_to_files_that_exist(self):
        with open(README, encoding="utf-8") as f:
            self.assertIn("docs/guide/sweeps.md", re.findall(r"\]\(([^)#]+)", f.read()))
        for path in GUIDE:
            with open(path, encoding="utf-8") as f:
                links = re.findall(r"\]\(([^)#:]+)", f.read())
            for link in links:
                target = os.path.relpath(os.path.join(os.path.dirname(path), link), ROOT)
                with self.subTest(path=os.path.relpath(path, ROOT), link=link):
                    self.assertTrue(os.path.exists(os.path.join(ROOT, target)), target)
            # A link to a section names a heading there, as GitHub makes its anchor.
            with open(path, encoding="utf-8") as f:
                anchored = re.findall(r"\]\(([^)#:]+\.md)#([^)]+)\)", f.read())
            for link, anchor in anchored:
                target = os.path.join(os.path.dirname(path), link)
                if not os.path.exists(target):
                    continue
                with open(target, encoding="utf-8") as f:
                    anchors = {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
                               for h in re.findall(r"^#+ (.*)$", f.read(), re.M)}
                with self.subTest(path=os.path.relpath(path, ROOT), anchor=anchor):
                    self.assertIn(anchor, anchors)


class ReadmeCommands(unittest.TestCase):
    """The README's quick start and "Is my build faster?" as written, in a scratch directory
    whose tools/ and build/ are this tree's; nothing here judges a figure."""

    @classmethod
    def setUpClass(cls):
        cls.example = load_readme_example()
        with open(README, encoding="utf-8") as f:
            cls.text = f.read()
        cls.place = cls.example.scratch(os.path.dirname(BIN))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.place, ignore_errors=True)

    def test_the_quick_start_runs(self):
        [line] = self.example.commands(self.text, "quick-start")
        steps = [s.strip() for s in line.split("&&")]
        # The build is the one this test runs from: configured and built as it says.
        self.assertEqual(steps[:2], ["cmake -S . -B build", "cmake --build build -j"])
        # One worker per CPU of nproc's, a million iterations each: work that grows with
        # the machine (a minute or more on 128 CPUs, refused past 128). nproc answers here
        # as on a machine of at most MOST_WORKERS CPUs; the command runs as written.
        bounded = min(len(os.sched_getaffinity(0)), MOST_WORKERS)
        nproc = os.path.join(self.place, "bounded-nproc")
        os.mkdir(nproc)
        with open(os.path.join(nproc, "nproc"), "w") as f:
            f.write("#!/bin/sh\necho %d\n" % bounded)
        os.chmod(os.path.join(nproc, "nproc"), 0o755)
        status, output = self.example.run("PATH=%s:\"$PATH\"; %s" % (
            shlex.quote(nproc), " && ".join(steps[2:])), self.place, timeout=300)
        self.assertEqual(status, 0, output)
        # A worker whose index names no CPU it may use (a cpuset without CPU 0) says so
        # once, and the run completes.
        reports = len(unbindable(bounded))
        self.assertRegex(output, r"^(pthread_setaffinity_np: Invalid argument\n){%d}"
                         r"\d+\.\d\d \d+\.\d\d\n$" % reports)

    def test_the_quick_start_asks_for_every_cpu_up_to_what_contend_takes(self):
        [line] = self.example.commands(self.text, "quick-start")
        run = line.split("&&")[-1].strip()
        for cpus, workers in ((1, 1), (15, 15), (128, 128), (256, 128)):
            with self.subTest(cpus=cpus):
                # nproc as on a machine of that many CPUs, and a contend that says what
                # it was asked.
                place = tempfile.mkdtemp(dir=self.place)
                os.mkdir(os.path.join(place, "build"))
                for name, body in (("nproc", "echo %d" % cpus),
                                   (os.path.join("build", "contend"), 'echo "$1"')):
                    with open(os.path.join(place, name), "w") as f:
                        f.write("#!/bin/sh\n%s\n" % body)
                    os.chmod(os.path.join(place, name), 0o755)
                self.assertEqual(self.example.run("PATH=%s:\"$PATH\"; %s" % (
                    shlex.quote(place), run), place), (0, "%d\n" % workers))

    def test_what_the_readme_says_of_a_word_for_a_number_holds(self):
        said = "**`contend two 1000000 100 100` prints `0.00 0.00` and exits 0**"
        self.assertIn(said, " ".join(self.text.split()))
        self.assertEqual(self.example.run("build/contend two 1000000 100 100", self.place),
                         (0, "0.00 0.00\n"))

    def test_is_my_build_faster_runs_and_its_output_is_of_these_commands(self):
        commands = self.example.commands(self.text, "is-my-build-faster")
        self.assertEqual([c.split()[:2] for c in commands],
                         [["tools/contend-sweep", "run"], ["tools/contend-sweep", "compare"],
                          ["tools/contend-sweep", "report"]])
        # The output block was made of exactly these commands.
        shown = [line[2:] for line in self.example.blocks(self.text, "output",
                                                          "is-my-build-faster")[2]
                 if line.startswith("$ ") and line != "$ echo $?"]
        self.assertEqual(shown, commands)
        run, compare, report = (self.example.run(c, self.place) for c in commands)
        self.assertEqual(run[0], 0, run[1])
        self.assertIn("mine: 80 runs, 0 failed", run[1])
        # The gate's verdict is the weather's to decide here; its table is not.
        self.assertIn(compare[0], (exits.OK, exits.FAILED, exits.UNDECIDED), compare[1])
        self.assertIn("new against base:", compare[1])
        self.assertEqual(report, (0, "mine/report.html\n"))
        self.assertTrue(os.path.getsize(os.path.join(self.place, "mine", "report.html")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
