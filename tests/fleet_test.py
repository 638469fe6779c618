"""contend-sweep run on a fleet of hosts, through real OpenSSH servers (tests/ssh_hosts.py):
two hosts, each in a network namespace of its own, reached through a generated ssh
configuration with strict host key checking.

What the sweeps measure is never judged: only what ran where, what was recorded, what was
left behind on the hosts, the exit statuses and the messages.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from helpers import needs
from helpers import ssh_hosts
from helpers.sweep_helpers import (BIN, HERE, SH_OFFSET, TOOL, TempDirTest, read_csv, sweep,
                                   symtab_edited)

from contend_sweep import (counters, hostargs, hostdir, hostfacts, hostrun, machine, results,
                           ssh)
from contend_sweep.exits import UsageError

FLEET = None
# What h3's sessions print before anything else, without a newline of its own.
GREETING = "Welcome to h3"
# Keep-alives that give up on a host gone silent within seconds, not the default's 15.
QUICK_LOSS = ["--ssh-option", "ServerAliveInterval=1", "--ssh-option", "ServerAliveCountMax=2"]
# A small grid whose runs last milliseconds.
SMALL = ["--bin", BIN, "--threads", "1-2", "--hold", "10", "--wait", "10", "--iters", "2000"]


def setUpModule():
    global FLEET
    ok, why = ssh_hosts.available()
    needs.require_tool(ok, why, "fleet_test")
    tmp = tempfile.mkdtemp(prefix="contend-fleet-")
    # h2: a host without sha256sum; h3: one whose sessions print a greeting first.
    FLEET = ssh_hosts.start(tmp, 4, paths={2: ssh_hosts.bare_path(tmp, "sha256sum")},
                            greetings={3: GREETING})


def tearDownModule():
    if FLEET:
        ssh_hosts.stop(FLEET)
        shutil.rmtree(FLEET["tmp"], ignore_errors=True)


def host_processes(host):
    """The pids of processes whose command line runs from the host's TMPDIR (the test
    hosts share this machine's processes)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and words[0].startswith(host["tmpdir"].encode() + b"/"):
            found.append((int(pid), b" ".join(words).decode(errors="replace"), state(pid)))
    return found


def state(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


def wait_for(check, limit=120, what="a condition"):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("no %s within %d s" % (what, limit))


def records(path):
    return read_csv(path) if os.path.exists(path) else []


class HostStrings(TempDirTest):
    """Refused before any ssh runs: an ssh on PATH that would record its call never does."""
    BAD = [
        ("-oProxyCommand=touch /tmp/x", "cannot start with '-'"),
        ("-p22", "cannot start with '-'"),
        ("host name", "not [USER@]HOST[:PORT]"),
        ("a;reboot", "not [USER@]HOST[:PORT]"),
        ("$(id)", "not [USER@]HOST[:PORT]"),
        ("user@-host", "not [USER@]HOST[:PORT]"),
        ("@host", "not [USER@]HOST[:PORT]"),
        ("[::1", "not [USER@]HOST[:PORT]"),
        ("host:", "not [USER@]HOST[:PORT]"),
        ("host:99999", "port 99999"),
        ("host:0", "port 0"),
        ("ho\nst", "not [USER@]HOST[:PORT]"),
        ("", "an empty host name"),
        # Hosts whose directories would take the place of the fleet's own files.
        ("fleet.json", "'fleet.json': its directory would be fleet.json, a name the fleet's "
         "own files take"),
        ("report.html", "a name the fleet's own files take"),
        ("hosts.svg", "a name the fleet's own files take"),
        ("hosts-pi.png", "a name the fleet's own files take"),
        ("x.tmp.y", "a name the fleet's own files take"),
    ]

    def test_fleet_options_without_a_host_are_refused(self):
        for option in (["--ssh-config", "/dev/null"], ["--ssh-option", "Port=22"],
                       ["--keep-going"]):
            with self.subTest(option=option):
                out = os.path.join(self.tmp, "out")
                done = sweep("run", *option, *SMALL, "--out", out)
                self.assertEqual((done.returncode, done.stderr),
                                 (2, "contend-sweep run: --ssh-config, --ssh-option and "
                                  "--keep-going go with --host or --hosts\n"))
                self.assertFalse(os.path.exists(out))

    def test_bad_host_strings_are_refused_before_ssh_runs(self):
        called = os.path.join(self.tmp, "ssh-called")
        fake = os.path.join(self.tmp, "bin")
        os.mkdir(fake)
        with open(os.path.join(fake, "ssh"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >>%s\nexit 255\n" % called)
        os.chmod(os.path.join(fake, "ssh"), 0o755)
        env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"])
        for text, words in self.BAD:
            with self.subTest(host=text):
                out = os.path.join(self.tmp, "out")
                # As one word: argparse itself refuses a value that looks like an option.
                done = sweep("run", "--host", "good", "--host=" + text, *SMALL, "--out", out,
                             env=env)
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("contend-sweep run: --host"), lines[0])
                self.assertIn(words, lines[0])
                self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(called))

    def test_a_file_that_is_no_list_of_hosts_is_refused_whole(self):
        big = os.path.join(self.tmp, "big")
        with open(big, "w") as f:
            f.write("alpha\n" * (1 << 18))  # hosts named well, 1.5 MiB of them
        cases = [("/dev/zero", "--hosts /dev/zero: cannot be read (a character device, not "
                  "a regular file)"),
                 (big, "--hosts %s: longer than 1 MiB, not a file of hosts" % big),
                 (self.tmp, "--hosts %s: cannot be read (a directory, not a regular file)"
                  % self.tmp)]
        for path, words in cases:
            with self.subTest(path=path):
                out = os.path.join(self.tmp, "o")
                done = sweep("run", "--hosts", path, *SMALL, "--out", out, timeout=120)
                self.assertEqual((done.returncode, done.stderr),
                                 (2, "contend-sweep run: %s\n" % words))
                self.assertFalse(os.path.exists(out))

    def test_a_hosts_file_with_a_bad_line_is_refused_as_a_whole(self):
        path = os.path.join(self.tmp, "hosts")
        with open(path, "w") as f:
            f.write("# the lab\nalpha  # first\n\n  -oProxyCommand=x\n")
        done = sweep("run", "--hosts", path, *SMALL, "--out", os.path.join(self.tmp, "o"))
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("-oProxyCommand=x", done.stderr)

    def test_host_strings_as_ssh_takes_them(self):
        cases = [
            ("alpha", (None, "alpha", None), "alpha"),
            ("me@alpha.lab:2222", ("me", "alpha.lab", 2222), "me@alpha.lab_2222"),
            ("[fe80::1%eth0]:22", (None, "fe80::1%eth0", 22), "_fe80__1_eth0__22"),
            ("root@[::1]", ("root", "::1", None), "root@___1_"),
            ("10.1.2.3:22", (None, "10.1.2.3", 22), "10.1.2.3_22"),
        ]
        for text, (user, name, port), directory in cases:
            with self.subTest(host=text):
                host = hostargs.parse_host(text)
                self.assertEqual((host["user"], host["name"], host["port"]),
                                 (user, name, port))
                self.assertEqual(hostargs.dir_name(text), directory)
                argv = ssh.ssh_argv(host, {"sockets": {text: "/s"}})
                # The destination comes after '--', the port as -p.
                self.assertEqual(argv[-2:], ["--", name if not user else user + "@" + name])
                self.assertEqual("-p" in argv, port is not None)

    def test_hosts_that_would_share_a_directory_are_refused(self):
        class Args:
            host = ["a:22", "a_22"]
            hosts = None
        from contend_sweep import fleet
        with self.assertRaisesRegex(UsageError, "share the directory a_22"):
            fleet.host_list(Args)


class HostOutput(TempDirTest):
    """What a host prints is read by its token, and only what a sweep expects."""

    def test_sections_are_found_by_their_token_alone(self):
        token = "0123abcd"
        cases = [
            # contend's output holding marker-like lines of another token stays its own
            ("\n@@0123abcd out\n1.00 2.00\n@@ffff end\n\n@@0123abcd end\n",
             {"out": "1.00 2.00\n@@ffff end\n", "end": ""}),
            # a file without a final newline keeps it missing
            ("junk\n@@0123abcd out\n1.00 2.00\n@@0123abcd end\n",
             {"out": "1.00 2.00", "end": ""}),
            # cut short by a lost connection: no end
            ("\n@@0123abcd stat0\ncpu 1 2 3\n", {"stat0": "cpu 1 2 3\n"}),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(ssh.sections(text, token), want)

    def test_times_of_the_shells_children(self):
        cases = [("0m0.000000s 0m0.000000s\n1m2.500000s 0m0.250000s\n", (62.5, 0.25)),
                 ("0m0.00s 0m0.00s\n0m0.03s 0m0.05s\n", (0.03, 0.05)),  # bash
                 ("", (0.0, 0.0))]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(hostrun.children_times(text), want)

    def test_only_sysfs_files_are_rebuilt_from_what_a_host_sends(self):
        token = "t0k"
        text = "".join("\n@@t0k %s\n%s\n%s" % (kind, path, body) for kind, path, body in (
            ("dir", "/sys/devices/system/cpu/cpu0", ""),
            ("file", "/sys/devices/system/cpu/cpu0/topology/physical_package_id", "1\n"),
            ("file", "/etc/passwd", "x\n"),
            ("file", "/sys/../../escape", "x\n")))
        hostfacts.sysfs_tree(self.tmp, text, token)
        found = sorted(os.path.relpath(os.path.join(d, f), self.tmp)
                       for d, _, files in os.walk(self.tmp) for f in files)
        self.assertEqual(found, ["sys/devices/system/cpu/cpu0/topology/physical_package_id"])
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tmp), "escape")))

    def test_a_hosts_cpu_is_read_from_its_whole_cpuinfo(self):
        def output(cpuinfo):
            """The facts script's output as a host prints it (its sections in order)."""
            said = {"host": "h", "kernel": "6.1.0", "machine": "aarch64", "cpuinfo": cpuinfo,
                    "usable": "Cpus_allowed_list:\t0-3", "tunables": "", "ticks": "100",
                    "load": "0.50 0.25 0.10 1/99 42"}
            return "".join("\n@@t0k %s\n%s\n" % (name, said[name])
                           for name, _ in hostfacts.FACT_COMMANDS) + "\n@@t0k end\n"

        def cpuinfo(name):
            with open(os.path.join(HERE, "arm_cpuinfo", name)) as f:
                return f.read()

        neoverse = {"cores": [{"implementer": "0x41", "implementer_name": "Arm",
                               "part": "0xd0c", "variant": 3, "revision": 1,
                               "core": "Neoverse N1", "cpus": 4}], "lse_atomics": True}
        cases = [(cpuinfo("neoverse-n1.txt"), "Neoverse N1 r3p1, LSE atomics", neoverse),
                 (cpuinfo("x86-64.txt"), "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz", None),
                 # Neither (head missing there, another architecture): not this machine's.
                 ("", "unknown", None),
                 ("processor\t: 0\nhart\t\t: 0\nisa\t\t: rv64imafdc\n", "unknown", None),
                 # A line without its colon: passed over, the next one read.
                 ("model name\nmodel name\t: Xeon\n", "Xeon", None),
                 ("processor\t: 0\nmodel name\n", "unknown", None)]
        for text, model, arm in cases:
            with self.subTest(model=model), \
                    mock.patch("platform.processor", return_value="this machine's"):
                facts = hostfacts.read_facts(ssh.sections(output(text), "t0k"))
                self.assertEqual((facts["cpu_model"], facts.get("arm")), (model, arm))
                self.assertEqual((facts["host_name"], facts["machine"], facts["usable_cpus"],
                                  facts["load_avg"], facts["clock_ticks"]),
                                 ("h", "aarch64", [0, 1, 2, 3], [0.5, 0.25, 0.1], 100))


class HostShell(unittest.TestCase):
    """The one shell a host's sweep sends its commands down."""

    def setUp(self):
        host = hostargs.parse_host("h0")
        conn = ssh.new_connections([host], FLEET["config"], [])
        self.addCleanup(shutil.rmtree, conn["dir"], True)
        ssh.connect(host, conn)
        self.addCleanup(ssh.disconnect, host, conn)
        self.shell = ssh.open_shell(host, conn)
        self.addCleanup(ssh.close_shell, self.shell)

    def test_a_command_can_neither_end_the_shell_nor_read_the_next(self):
        cases = [("cat; echo after", 0, "after\n"),  # stdin is not the scripts' pipe
                 ("exit 3", 3, ""),
                 ("x=1; cd /; printf 'no newline'", 0, "no newline"),
                 ("echo \"${x-unset} $PWD\"; false", 1, "unset %s\n" % self.home()),
                 ("printf '\\n@@0123 0\\n'; exit 4", 4, "\n@@0123 0\n")]
        for code, status, out in cases:
            with self.subTest(code=code):
                self.assertEqual(ssh.shell_command(self.shell, code + "\n", limit=20),
                                 (status, out, ""))

    def home(self):
        return ssh.shell_command(self.shell, "echo \"$PWD\"\n", limit=20)[1].strip()

    def test_a_stale_directory_kills_only_the_group_that_works_in_it(self):
        where = tempfile.mkdtemp(dir=FLEET["hosts"][0]["tmpdir"])
        self.addCleanup(shutil.rmtree, where, True)
        # Whether the group ends: its leader's working directory is the run's, or another
        # (the pid reused after the host rebooted).
        for cwd, killed in ((where, True), ("/", False)):
            with self.subTest(cwd=cwd):
                leader = subprocess.Popen(["sleep", "600"], cwd=cwd, start_new_session=True)
                self.addCleanup(leader.wait)
                self.addCleanup(leader.kill)
                with open(os.path.join(where, hostdir.PID_FILE), "w") as f:
                    f.write("%d\n" % leader.pid)
                status, _, _ = ssh.shell_command(
                    self.shell, ssh.script("cd %s" % ssh.q(where), hostdir.KILL_RUN),
                    limit=20)
                self.assertEqual(status, 0)
                if killed:
                    leader.wait(timeout=20)
                else:
                    time.sleep(0.2)  # a kill would have landed by now
                self.assertEqual(leader.poll() is not None, killed)

    def test_a_silent_or_gone_shell_is_said_and_not_waited_for(self):
        started = time.monotonic()
        status, _, said = ssh.shell_command(self.shell, "sleep 30\n", limit=0.5)
        self.assertEqual((status, said), (None, "no answer within 0.5 s"))
        self.assertLess(time.monotonic() - started, 20)
        # Killed for its silence: the next command finds it gone.
        status, _, said = ssh.shell_command(self.shell, "echo x\n", limit=20)
        self.assertIsNone(status)
        self.assertTrue(said)


class FleetCase(TempDirTest):
    def fleet_run(self, *args, **kw):
        return sweep("run", "--ssh-config", FLEET["config"], *args, **kw)

    def assert_hosts_clean(self):
        """No directory and no process of a sweep left on any host."""
        for host in FLEET["hosts"]:
            self.assertEqual(os.listdir(host["tmpdir"]), [], host["alias"])
            self.assertEqual(host_processes(host), [], host["alias"])


class Fleet(FleetCase):

    def test_a_two_host_sweep_is_two_ordinary_sweeps(self):
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run("--host", "h0", "--host", "h1", *SMALL, "--repeat", "2",
                              "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_hosts_clean()
        with open(os.path.join(out, "fleet.json")) as f:
            state = json.load(f)
        self.assertEqual([(h["host"], h["state"], h["remote_dir"]) for h in state["hosts"]],
                         [("h0", "complete", None), ("h1", "complete", None)])
        for host in FLEET["hosts"][:2]:  # h0 and h1
            where = os.path.join(out, host["alias"])
            rows = read_csv(os.path.join(where, "runs.csv"))
            self.assertEqual(len(rows), 4)
            self.assertEqual({r["status"] for r in rows}, {"ok"})
            with open(os.path.join(where, "meta.json")) as f:
                facts = json.load(f)["machine"]
            self.assertEqual(facts["ssh_host"], host["alias"])
            self.assertEqual(facts["num_cpus"], os.cpu_count())
            # The hosts are this machine: its CPU as a local sweep records it.
            self.assertEqual((facts["cpu_model"], facts.get("arm")),
                             (machine.cpu_model(), machine.arm_facts()))
            report = sweep("report", where)
            self.assertEqual(report.returncode, 0, report.stderr)
            # A run's fields as a local run has them: the steal accounting read there.
            self.assertTrue(all(r["steal_s"] != "" and r["other_s"] != "" and r["worker_cpus"]
                                for r in rows))
        compared = sweep("compare", "--no-plot", os.path.join(out, "h0"),
                         os.path.join(out, "h1"))
        self.assertEqual(compared.returncode, 0, compared.stderr)
        self.assertIn("h1 ran on another machine than h0", compared.stderr)
        page = sweep("report", out, "-o", os.path.join(self.tmp, "fleet.html"))
        self.assertEqual(page.returncode, 0, page.stderr)
        with open(os.path.join(self.tmp, "fleet.html")) as f:
            text = f.read()
        for section in ('id="sweep-0"><h2>h0</h2>', 'id="sweep-1"><h2>h1</h2>'):
            self.assertIn(section, text)
        # A fleet's host directory holds that host's runs: more may not be added here.
        resumed = sweep("run", "--resume", os.path.join(out, "h0"))
        self.assertEqual(resumed.returncode, 2)
        self.assertIn("runs made on h0 over ssh", resumed.stderr)

    def test_each_host_calibrates_on_itself(self):
        # A stand-in that notes where it runs from: on a host, its copy in the host's
        # directory; here, the path given to --bin. It lasts a few ticks of the host's
        # clock (/proc/uptime, hundredths of a second): a run read as 0 s is one the
        # calibration cannot call long enough, and it would probe again.
        calls = os.path.join(self.tmp, "calls")
        fake = os.path.join(self.tmp, "contend")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\necho "$0 $2" >> %s\nsleep 0.03\necho "1.00 2.00"\n' % calls)
        os.chmod(fake, 0o755)
        out = os.path.join(self.tmp, "fleet")
        # A target below the stand-in's start-up: one calibration probe (1000 iterations),
        # made twice.
        done = self.fleet_run("--host", "h0", "--host", "h1", "--bin", fake, "--threads",
                              "1", "--hold", "10", "--wait", "10", "--repeat", "1",
                              "--target", "0.001", "--no-plot", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(calls) as f:
            made = [line.split() for line in f]
        for host in FLEET["hosts"][:2]:  # h0 and h1
            with open(os.path.join(out, host["alias"], "meta.json")) as f:
                iters = json.load(f)["plan"]["iters"]["1/10/10"]  # workers/hold/wait
            there = sorted(int(n) for path, n in made
                           if path.startswith(host["tmpdir"] + "/"))
            self.assertEqual(there, sorted([1000, 1000, iters]), host["alias"])
        self.assertEqual(len(made), 6, made)

    def test_a_lost_host_leaves_the_other_complete_and_resumes(self):
        out = os.path.join(self.tmp, "fleet")
        lost = FLEET["hosts"][1]
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--ssh-config", FLEET["config"],
                                 *QUICK_LOSS, "--host", "h0", "--host", "h1", *SMALL,
                                 "--repeat", "30", "--no-plot", "--out", out],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for(lambda: len(records(os.path.join(out, "h1", "runs.csv"))) >= 1,
                     what="first run on h1")
            ssh_hosts.cut(lost)
            stdout, stderr = proc.communicate(timeout=180)
        finally:
            ssh_hosts.mend(lost)
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 1, stderr)
        naming = [line for line in stderr.splitlines() if "h1" in line and "lost" in line]
        self.assertEqual(len(naming), 1, stderr)
        self.assertTrue(naming[0].startswith("contend-sweep run: h1: lost mid-sweep"))
        self.assertEqual(len(read_csv(os.path.join(out, "h0", "runs.csv"))), 60)
        kept = len(read_csv(os.path.join(out, "h1", "runs.csv")))
        self.assertTrue(1 <= kept < 60, kept)
        with open(os.path.join(out, "fleet.json")) as f:
            state = {h["host"]: h for h in json.load(f)["hosts"]}
        self.assertEqual((state["h0"]["state"], state["h1"]["state"]), ("complete", "lost"))
        # The lost host's directory is there still, recorded for the resume to clean.
        left = state["h1"]["remote_dir"]
        self.assertTrue(left.startswith(lost["tmpdir"] + "/"), left)

        # Its copy of contend changed there while it was away: the checksum says so.
        with open(os.path.join(left, "bin-default"), "ab") as f:
            f.write(b"\0")
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("contend-sweep run: h1: %s/bin-default: SHA-256" % left, done.stderr)
        self.assertEqual(len(read_csv(os.path.join(out, "h1", "runs.csv"))), kept)
        self.assertFalse(os.path.exists(left))

        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(os.path.join(out, "h1", "runs.csv"))
        self.assertEqual(len(rows), 60)
        self.assertEqual(len({r["run_id"] for r in rows}), 60)
        self.assert_hosts_clean()

    def test_a_run_on_a_lost_host_ends_by_its_timeout_there(self):
        out = os.path.join(self.tmp, "fleet")
        lost = FLEET["hosts"][1]
        # A run of minutes, with a timeout of seconds that only the host can enforce once
        # the connection is gone.
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--ssh-config", FLEET["config"],
                                 *QUICK_LOSS, "--host", "h1", "--bin", BIN, "--threads", "2",
                                 "--hold", "10", "--wait", "10", "--iters", "2000000000",
                                 "--repeat", "1", "--timeout", "4", "--no-plot", "--out", out],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for(lambda: host_processes(lost), what="contend running on h1")
            ssh_hosts.cut(lost)
            _, stderr = proc.communicate(timeout=120)
            wait_for(lambda: not host_processes(lost), limit=60,
                     what="end of the run on the lost host")
        finally:
            ssh_hosts.mend(lost)
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 1, stderr)
        self.assertIn("contend-sweep run: h1: lost mid-sweep", stderr)
        with open(os.path.join(out, "fleet.json")) as f:
            left = json.load(f)["hosts"][0]["remote_dir"]
        # The resume cleans what the lost session left there.
        done = sweep("run", "--resume", out, "--no-plot", "--timeout", "1")
        self.assertFalse(os.path.exists(left))
        self.assertIn(done.returncode, (0, 1), done.stderr)
        self.assert_hosts_clean()

    def test_sigterm_leaves_nothing_on_the_hosts(self):
        out = os.path.join(self.tmp, "fleet")
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--ssh-config", FLEET["config"],
                                 "--host", "h0", "--host", "h1", "--bin", BIN, "--threads",
                                 "2", "--hold", "10", "--wait", "10", "--iters", "200000000",
                                 "--repeat", "3", "--timeout", "300", "--no-plot",
                                 "--out", out],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for(lambda: all(host_processes(h) for h in FLEET["hosts"][:2]),
                     what="contend running on both hosts")
            started = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            _, stderr = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 143, stderr)
        # Promptly: not after the runs' own end (minutes) nor their timeout.
        self.assertLess(time.monotonic() - started, 60)
        self.assertIn("contend-sweep run: interrupted (SIGTERM)", stderr)
        self.assert_hosts_clean()
        with open(os.path.join(out, "fleet.json")) as f:
            self.assertEqual({h["state"] for h in json.load(f)["hosts"]}, {"interrupted"})

    def test_a_host_sweep_killed_by_another_hand_is_said_with_its_signal(self):
        out = os.path.join(self.tmp, "fleet")
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--ssh-config", FLEET["config"],
                                 "--host", "h0", "--bin", BIN, "--threads", "2", "--hold",
                                 "10", "--wait", "10", "--iters", "2000000000", "--repeat",
                                 "1", "--timeout", "600", "--no-plot", "--out", out],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for(lambda: host_processes(FLEET["hosts"][0]), what="contend running on h0")
            [child] = [pid for pid in children_of(proc.pid) if b"host_main" in cmdline(pid)]
            os.kill(child, signal.SIGKILL)
            _, stderr = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 1, stderr)
        self.assertIn("contend-sweep run: h0: its sweep here was ended by SIGKILL, not by this "
                      "command; its finished runs are kept in %s/h0; 'contend-sweep run "
                      "--resume %s' continues it" % (out, out), stderr)
        self.assertNotIn("Traceback", stderr)
        self.assert_hosts_clean()

    def test_a_build_that_floods_its_output_fails_its_runs_and_the_host_goes_on(self):
        flood = os.path.join(self.tmp, "flood")
        with open(flood, "w") as f:
            f.write("#!/bin/sh\nexec yes 'a build that floods its output'\n")
        os.chmod(flood, 0o755)
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run("--host", "h0", "--bin", flood, "--threads", "1", "--hold", "10",
                              "--wait", "10", "--iters", "2000", "--repeat", "2", "--timeout",
                              "5", "--no-plot", "--out", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        # Its output is cut short on the host (writes fail there), not read for minutes.
        rows = read_csv(os.path.join(out, "h0", "runs.csv"))
        self.assertEqual([(r["status"], "File too large" in r["stderr"]) for r in rows],
                         [("failed", True)] * 2, done.stderr)
        with open(os.path.join(out, "fleet.json")) as f:
            self.assertEqual(json.load(f)["hosts"][0]["state"], "failed")
        self.assert_hosts_clean()
        # Its resume runs nothing again, as a local sweep's does, and says so; its status
        # is the first run's.
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("contend-sweep run: h0: its sweep ended with failed runs, kept as such "
                      "in %s/h0/runs.csv; they are not run again" % out, done.stderr)
        self.assertEqual(len(read_csv(os.path.join(out, "h0", "runs.csv"))), 2)

    def test_a_host_whose_sessions_greet_sweeps_as_any(self):
        said = subprocess.run(["ssh", "-F", FLEET["config"], "h3", "true"], text=True,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(said.stdout, GREETING)
        self.assert_one_host_sweep_completes("h3")

    def test_a_terminal_the_user_asks_for_is_not_allocated(self):
        self.assert_one_host_sweep_completes("h0", "--ssh-option", "RequestTTY=force")

    def assert_one_host_sweep_completes(self, host, *options):
        """A sweep of two runs on `host` ends well, with nothing left there."""
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run(*options, "--host", host, *SMALL, "--repeat", "1", "--no-plot",
                              "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(os.path.join(out, host, "runs.csv"))
        self.assertEqual([r["status"] for r in rows], ["ok"] * 2)
        self.assert_hosts_clean()

    def test_a_reader_gone_from_stdout_is_no_traceback(self):
        out = os.path.join(self.tmp, "fleet")
        # stdout a pipe nobody reads any more, as after '| head -1'.
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = subprocess.run([sys.executable, TOOL, "run", "--ssh-config",
                                   FLEET["config"], "--host", "h0", "--host", "h1", *SMALL,
                                   "--repeat", "1", "--no-plot", "--out", out],
                                  stdout=writer, stderr=subprocess.PIPE, text=True,
                                  timeout=600)
        finally:
            os.close(writer)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        for host in ("h0", "h1"):
            self.assertEqual(len(read_csv(os.path.join(out, host, "runs.csv"))), 2)
        self.assert_hosts_clean()

    def test_futex_calls_are_counted_on_each_host_where_perf_can(self):
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run("--host", "h0", "--host", "h1", "--futex", "--no-plot", *SMALL,
                              "--repeat", "1", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The hosts are this machine: perf can count there exactly where it can here.
        _, why = counters.probe()
        for host in ("h0", "h1"):
            rows = read_csv(os.path.join(out, host, "runs.csv"))
            counted = {r["futex_waits_per_acquisition"] != "" for r in rows}
            said = "%s: futex calls not counted: " % host in done.stderr
            with self.subTest(host=host):
                self.assertEqual((counted, said), ({why is None}, why is not None),
                                 done.stderr)
                if why:
                    self.assertIn("on " + host, done.stderr)

    def test_detail_runs_the_companions_on_the_cpus_placed_on_each_host(self):
        # Copies, whose companion is then changed: --resume must see it as it sees a build.
        build = os.path.join(self.tmp, "build")
        os.mkdir(build)
        for name in ("contend", "contend-detail"):
            shutil.copy2(os.path.join(os.path.dirname(BIN), name), build)
        cpu = min(os.sched_getaffinity(0))
        out = os.path.join(self.tmp, "fleet")
        # Both workers on one CPU: met on any machine, and worker 1 is not on CPU 1, as
        # contend's would be.
        done = self.fleet_run("--host", "h0", "--host", "h1", "--detail", "--cpus",
                              "%d,%d" % (cpu, cpu), *SMALL[2:], "--bin",
                              os.path.join(build, "contend"), "--repeat", "1", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_hosts_clean()
        with open(os.path.join(out, "report.html")) as f:
            page = f.read()
        # Each host's section says where its workers ran.
        self.assertEqual(page.count("%d,%d: workers on CPUs %d, %d" % (cpu, cpu, cpu, cpu)), 2)
        for host in ("h0", "h1"):
            with self.subTest(host=host):
                where = os.path.join(out, host)
                with open(os.path.join(where, "meta.json")) as f:
                    placed = json.load(f)["plan"]["detail"]["placement"]
                self.assertEqual(placed["cpus"], [cpu, cpu])
                with open(os.path.join(where, "detail.jsonl")) as f:
                    records = [json.loads(line)["record"] for line in f]
                rows = read_csv(os.path.join(where, "runs.csv"))
                self.assertEqual(len(records), len(rows))
                self.assertEqual(sorted(len(r["workers"]) for r in records), [1, 2])
                for record in records:
                    self.assertEqual([w["cpu"] for w in record["workers"]],
                                     [cpu] * len(record["workers"]))
                self.assertTrue(all(r["wait_p99_ns_median"] for r in
                                    read_csv(os.path.join(where, "detail.csv"))))
        with open(os.path.join(build, "contend-detail"), "ab") as f:
            f.write(b"\0")
        resumed = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(resumed.returncode, 2, resumed.stderr)
        self.assertIn("contend-detail has changed since the sweep began", resumed.stderr)

    def test_a_placement_a_host_cannot_meet_is_refused_before_anything_runs(self):
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run("--host", "h0", "--host", "h1", "--detail", "--cpus", "4095",
                              *SMALL, "--repeat", "1", "--out", out)
        self.assertEqual(done.returncode, 2, done.stderr)
        for host in ("h0", "h1"):
            self.assertIn("contend-sweep run: %s: --cpus 4095: CPU 4095 is not one the "
                          "workers can run on" % host, done.stderr)
        self.assertFalse(os.path.exists(out))
        self.assert_hosts_clean()

    def test_a_resume_refuses_a_host_whose_placed_cpus_are_gone(self):
        cpu = min(os.sched_getaffinity(0))
        out = os.path.join(self.tmp, "fleet")
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--ssh-config", FLEET["config"],
                                 "--host", "h0", "--host", "h1", "--detail", "--cpus",
                                 "%d,%d" % (cpu, cpu), "--bin", BIN, "--threads", "2",
                                 "--hold", "10", "--wait", "10", "--iters", "2000000",
                                 "--repeat", "200", "--no-plot", "--out", out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: records(os.path.join(out, "h1", "runs.csv")),
                     what="a first run on h1")
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=120)
        # Meanwhile h1 lost the second CPU its workers had (a cpuset changed, a CPU
        # taken offline): every run of its resume would fail.
        path = os.path.join(out, "h1", "meta.json")
        with open(path) as f:
            meta = json.load(f)
        meta["plan"]["detail"]["placement"]["cpus"] = [cpu, 4095]
        with open(path, "w") as f:
            json.dump(meta, f)
        kept = len(read_csv(os.path.join(out, "h1", "runs.csv")))
        done = sweep("run", "--resume", out, "--no-plot")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("contend-sweep run: h1: its workers were placed on CPUs %d,4095 when the "
                      "sweep began, and CPU 4095 is not one they can run on now" % cpu,
                      done.stderr)
        self.assertEqual(len(read_csv(os.path.join(out, "h1", "runs.csv"))), kept)
        self.assert_hosts_clean()

    def test_a_host_without_room_for_the_binaries_is_refused(self):
        host = FLEET["hosts"][1]
        # The host's TMPDIR (a tmpfs) all but full: mktemp works there, the copy does not.
        filler = ssh_hosts.fill(host, 64 * 1024)
        try:
            out = os.path.join(self.tmp, "full")
            done = self.fleet_run("--host", "h0", "--host", "h1", *SMALL, "--repeat", "1",
                                  "--out", out)
            leftovers = os.listdir(host["tmpdir"])
        finally:
            os.unlink(filler)
        self.assertEqual(done.returncode, 2, done.stderr)
        naming = [line for line in done.stderr.splitlines() if "h1" in line]
        self.assertEqual(len(naming), 1, done.stderr)
        self.assertIn("contend-sweep run: h1: copying %s there failed" % BIN, naming[0])
        self.assertEqual(leftovers, ["filler"])
        self.assert_hosts_clean()

    def test_a_host_without_a_tool_it_needs_is_refused(self):
        out = os.path.join(self.tmp, "bare")
        done = self.fleet_run("--host", "h0", "--host", "h2", *SMALL, "--repeat", "1",
                              "--out", out)
        self.assertEqual(done.returncode, 2, done.stderr)
        naming = [line for line in done.stderr.splitlines() if "h2" in line]
        self.assertEqual(naming, ["contend-sweep run: h2: needs sha256sum, not found there"])
        self.assertFalse(os.path.exists(os.path.join(out, "h0", "runs.csv")))
        self.assert_hosts_clean()

    def test_after_sigkill_the_resume_ends_the_run_left_on_the_host(self):
        out = os.path.join(self.tmp, "fleet")
        host = FLEET["hosts"][0]
        proc = subprocess.Popen([sys.executable, TOOL, "run", "--ssh-config", FLEET["config"],
                                 "--host", "h0", "--bin", BIN, "--threads", "2", "--hold",
                                 "10", "--wait", "10", "--iters", "2000000000", "--repeat",
                                 "2", "--timeout", "600", "--no-plot", "--out", out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                # Its private directory of sockets, which it cannot remove
                                # when killed, goes with the test's.
                                env=dict(os.environ, TMPDIR=self.tmp))
        try:
            wait_for(lambda: host_processes(host), what="contend running on h0")
        finally:
            proc.kill()
            proc.wait()
        # The host's sweep (a child) stops once its parent is gone; its run on the host,
        # out of reach, goes on.
        wait_for(lambda: not results.writer_active(os.path.join(out, "h0")),
                 what="the end of h0's sweep here")
        self.assertTrue(host_processes(host))
        # What it had here (control sockets, scratch files) is still there until then.
        self.assertTrue(local_leftovers(self.tmp))
        done = sweep("run", "--resume", out, "--no-plot", "--timeout", "1",
                     env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual(done.returncode, 1, done.stderr)  # its runs now time out
        self.assertEqual(len(read_csv(os.path.join(out, "h0", "runs.csv"))), 2)
        self.assert_hosts_clean()
        self.assertEqual(local_leftovers(self.tmp), [])

    def test_an_executable_whose_symbol_table_lies_outside_it_runs_on_a_host(self):
        edited = os.path.join(self.tmp, "edited")
        with open(edited, "wb") as f:
            f.write(symtab_edited(BIN, SH_OFFSET, 1 << 63))
        os.chmod(edited, 0o755)
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run("--host", "h0", "--bin", edited, "--threads", "1", "--hold",
                              "10", "--wait", "10", "--iters", "2000", "--repeat", "1",
                              "--no-plot", "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        with open(os.path.join(out, "h0", "meta.json")) as f:
            self.assertEqual(json.load(f)["machine"]["binaries"]["edited"]["glibc"], "unknown")
        self.assert_hosts_clean()

    def test_one_machine_given_twice_is_refused(self):
        # The same server under two names (a user given, or an alias): one machine, whose
        # two sweeps at once would each measure the other's load.
        h0 = FLEET["hosts"][0]
        needs.require_tool(h0["machine_id"] is not None, "this machine has no "
                           "/etc/machine-id to give the test hosts ids of their own",
                           self.id())
        for extra in ([], ["--keep-going"]):
            with self.subTest(extra=extra):
                out = os.path.join(self.tmp, "twice")
                done = self.fleet_run("--host", "h0", "--host", "h1", "--host", "root@h0",
                                      *SMALL, "--repeat", "1", *extra, "--out", out)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr, "contend-sweep run: h0 and root@h0 are one "
                                 "machine (the same /etc/machine-id, %s): its sweeps at once "
                                 "would each measure the other's load; give it once, nothing "
                                 "ran\n" % h0["machine_id"])
                self.assertFalse(os.path.exists(out))
                self.assert_hosts_clean()

    def test_an_unreachable_host_is_refused_or_skipped(self):
        config = os.path.join(self.tmp, "ssh_config")
        with open(FLEET["config"]) as f:
            text = f.read()
        # A third host on h0's address, at a port where nothing listens.
        with open(config, "w") as f:
            f.write(text + "Host gone\n  HostName %s\n  Port 1\n" % FLEET["hosts"][0]["address"])
        out = os.path.join(self.tmp, "refused")
        # A sweep that never started leaves nothing that would refuse it given again, in a
        # directory it made or in one that was there (empty) before.
        for made in (True, False):
            if not made:
                os.mkdir(out)
            for attempt in range(2):
                with self.subTest(made=made, attempt=attempt):
                    done = sweep("run", "--ssh-config", config, "--host", "h0", "--host",
                                 "gone", *SMALL, "--repeat", "1", "--out", out)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn("contend-sweep run: gone: cannot connect", done.stderr)
                    self.assertEqual(done.stderr.splitlines()[-1], "contend-sweep run: "
                                     "nothing ran; mend the host (or give --keep-going to "
                                     "go on without them)")
                    self.assertEqual(os.listdir(out) if not made else [], [])
                    self.assertEqual(os.path.exists(out), not made)
                    self.assert_hosts_clean()

        out = os.path.join(self.tmp, "skipped")
        done = sweep("run", "--ssh-config", config, "--host", "h0", "--host", "gone", *SMALL,
                     "--repeat", "1", "--keep-going", "--no-plot", "--out", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(len(read_csv(os.path.join(out, "h0", "runs.csv"))), 2)
        with open(os.path.join(out, "fleet.json")) as f:
            states = [(h["host"], h["state"]) for h in json.load(f)["hosts"]]
        self.assertEqual(states, [("h0", "complete"), ("gone", "skipped")])
        self.assert_hosts_clean()


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def children_of(parent):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                        found.append(int(pid))
            except (OSError, ValueError, IndexError):
                pass
    return found


def local_leftovers(tmp):
    """What a fleet sweep makes in the local TMPDIR."""
    return [n for n in os.listdir(tmp) if n.startswith(("cs-", "contend-host-"))]


def marked(where, mark=True):
    """A directory as the fleet makes them on a host: named by mktemp, with its mark, and a
    file in it."""
    os.makedirs(where)
    if mark:
        open(os.path.join(where, hostdir.REMOTE_MARK), "w").close()
    with open(os.path.join(where, "data"), "w") as f:
        f.write("precious\n")
    return where


class HostDirectories(FleetCase):
    """Only a directory the fleet made on a host, as the host itself shows, is removed
    there; one named in an edited fleet.json, or made by anyone else, is left alone."""

    def connected(self, index=0):
        host = hostargs.parse_host(FLEET["hosts"][index]["alias"])
        conn = ssh.new_connections([host], FLEET["config"], [])
        self.addCleanup(shutil.rmtree, conn["dir"], True)
        ssh.connect(host, conn)
        self.addCleanup(ssh.disconnect, host, conn)
        return host, conn

    def others(self, tmpdir):
        """Directories no fleet of this tool's made, and which any clean-up must leave."""
        elsewhere = os.path.join(self.tmp, "contend-sweep.Abcd1234")
        return [("unmarked, as mktemp names them", marked(tmpdir + "/contend-sweep.Abcd1234",
                                                          False)),
                ("marked, outside the host's TMPDIR", marked(elsewhere)),
                ("marked, named otherwise", marked(tmpdir + "/precious")),
                ("a link to a marked directory", self.link(elsewhere, tmpdir)),
                ("a link as its mark", self.link_as_mark(tmpdir, elsewhere)),
                ("the host's TMPDIR itself", tmpdir),
                ("the test's directory", self.tmp)]

    def link_as_mark(self, tmpdir, marked_elsewhere):
        """Named as mktemp names them, its mark a link to another directory's: anyone
        can plant such a link, so it does not make the directory ours."""
        where = marked(tmpdir + "/contend-sweep.Mark0000", False)
        os.symlink(os.path.join(marked_elsewhere, hostdir.REMOTE_MARK),
                   os.path.join(where, hostdir.REMOTE_MARK))
        return where

    def link(self, target, tmpdir):
        path = tmpdir + "/contend-sweep.Link0000"
        os.symlink(target, path)
        return path

    def test_a_directory_not_of_its_making_is_left_alone(self):
        tmpdir = FLEET["hosts"][0]["tmpdir"]
        host, conn = self.connected()
        cases = self.others(tmpdir)
        before = {where: sorted(os.listdir(where)) for _, where in cases}
        for name, where in cases:
            with self.subTest(name):
                self.assertTrue(hostdir.discard(host, conn, where)[0])
                self.assertEqual(sorted(os.listdir(where)), before[where])
                self.assertFalse(os.path.exists(where + ".gone"))
        for _, where in cases:
            if os.path.islink(where):
                os.unlink(where)
            elif where.startswith(tmpdir + "/"):
                shutil.rmtree(where)
        self.assert_hosts_clean()

    def test_a_clean_up_outlasts_the_run_it_ends(self):
        """The run's shell, woken by the kill of its run, writes its pid file once more
        while the directory is being removed: the directory goes all the same."""
        tmpdir = FLEET["hosts"][0]["tmpdir"]
        host, conn = self.connected()
        where = marked(tmpdir + "/contend-sweep.Race0000")
        for left in (where, where + ".gone"):
            self.addCleanup(shutil.rmtree, left, True)
        for i in range(3000):  # a removal that takes a while
            open(os.path.join(where, "f%d" % i), "w").close()
        shell = subprocess.Popen(
            ["sh", "-c", "timeout 600 sleep 600 & p=$!; echo $p >%s; wait $p; "
             "end=$(($(date +%%s) + 2)); while [ $(date +%%s) -lt $end ]; do "
             ": >%s; done" % (hostdir.PID_FILE, hostdir.PID_FILE)], cwd=where,
            stderr=subprocess.DEVNULL)
        self.addCleanup(shell.wait)
        pid_file = os.path.join(where, hostdir.PID_FILE)
        wait_for(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0,
                 what="the run's pid on file")
        self.assertTrue(hostdir.discard(host, conn, where)[0])
        shell.wait(timeout=60)
        self.assertEqual(os.listdir(tmpdir), [])

    def test_resume_removes_only_what_it_made(self):
        tmpdir = FLEET["hosts"][0]["tmpdir"]
        out = os.path.join(self.tmp, "fleet")
        done = self.fleet_run("--host", "h0", *SMALL, "--repeat", "1", "--no-plot",
                              "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "fleet.json")) as f:
            state = json.load(f)
        gone = marked(tmpdir + "/contend-sweep.Left0000.gone")
        cases = [(name, where, False) for name, where in self.others(tmpdir)]
        # What a clean-up cut short left: renamed, not removed.
        cases.append(("left by a clean-up", gone[:-len(".gone")], True))
        for host_state in ("interrupted", "complete"):
            for name, where, removed in cases:
                with self.subTest(name, state=host_state):
                    target = gone if removed else where
                    if removed and not os.path.exists(gone):
                        marked(gone)
                    before = sorted(os.listdir(target))
                    state["hosts"][0].update(state=host_state, remote_dir=where)
                    with open(os.path.join(out, "fleet.json"), "w") as f:
                        json.dump(state, f)
                    done = sweep("run", "--resume", out, "--no-plot")
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    self.assertEqual(os.path.exists(target), not removed, done.stderr)
                    if not removed:
                        self.assertEqual(sorted(os.listdir(target)), before)
                        self.assertIn("contend-sweep run: h0: %s" % where, done.stderr)
                        self.assertIn("left alone", done.stderr)
                    with open(os.path.join(out, "fleet.json")) as f:
                        self.assertIsNone(json.load(f)["hosts"][0]["remote_dir"])
        for _, where, _ in cases:
            if os.path.islink(where):
                os.unlink(where)
            elif where.startswith(tmpdir + "/") and os.path.exists(where):
                shutil.rmtree(where)
        self.assert_hosts_clean()

    def test_any_local_tmpdir_serves(self):
        for name in ("with space", "per%cent", "dol$lar", "a${HOME}b"):
            with self.subTest(tmpdir=name):
                tmp = os.path.join(self.tmp, name)
                os.makedirs(tmp)
                out = os.path.join(self.tmp, "out-" + str(len(os.listdir(self.tmp))))
                done = self.fleet_run("--host", "h0", *SMALL, "--repeat", "1", "--no-plot",
                                      "--out", out, env=dict(os.environ, TMPDIR=tmp))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(os.listdir(tmp), [])
                self.assert_hosts_clean()


class TestHosts(TempDirTest):
    """The test hosts themselves: what a test process killed outright left behind must not
    be in the way of the next, which once routed a later run's packets to a leftover."""

    def test_a_killed_runs_hosts_are_removed_and_live_ones_kept(self):
        child = subprocess.Popen(
            [sys.executable, "-c", "import sys, time\nfrom helpers import ssh_hosts\n"
             "fleet = ssh_hosts.start(sys.argv[1], 1)\n"
             "print(fleet['hosts'][0]['netns'], flush=True)\n"
             "time.sleep(600)", tempfile.mkdtemp(dir=self.tmp)],
            cwd=os.path.dirname(os.path.abspath(__file__)), stdout=subprocess.PIPE, text=True)
        left = child.stdout.readline().strip()
        child.kill()
        child.wait()
        child.stdout.close()
        self.assertIn(left, namespaces())
        self.assertIn("contend-" + left, mount_sources())

        fleet = ssh_hosts.start(tempfile.mkdtemp(dir=self.tmp), 1)
        self.addCleanup(ssh_hosts.stop, fleet)
        self.assertNotIn(left, namespaces())
        self.assertNotIn("contend-" + left, mount_sources())
        for config in (fleet["config"], FLEET["config"]):
            with self.subTest(config=config):
                done = subprocess.run(["ssh", "-F", config, "h0", "echo", "here"],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout), (0, "here\n"), done.stderr)


def namespaces():
    return [line.split()[0] for line in
            ssh_hosts.sh("ip", "netns", "list").stdout.splitlines()]


def mount_sources():
    with open("/proc/self/mounts") as f:
        return [line.split()[0] for line in f]


if __name__ == "__main__":
    unittest.main()
