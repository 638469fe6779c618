"""A sweep on a fleet of hosts over SSH: OUT/<host>/ is each host's ordinary sweep, and
OUT/fleet.json lists the hosts and their state (fleet_store.py).

The parent checks every host before anything runs (connection, tools, a private
temporary directory with the binaries checked there), then starts one child process per
host, in parallel. A child is an ordinary sweep (sweep.execute) whose steps that touch
the machine (its facts, a run, the perf probe) are done on its host (hostfacts.py,
hostrun.py): runs on one host never overlap, and a child's stop handling is the local
sweep's. The parent passes stop signals on to the children, and at the end, or on a
signal, removes every host's directory (hostdir.py) and ends the connections (ssh.py).
"""
import dataclasses
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import (builds, detail, errors, exits, fleet_store, hostargs, hostdir, hostfacts, hostrun,
               machine, plan as planning, report, results, schema, ssh, stops, sweep, words)
from .exits import UsageError
from .fleet_store import is_fleet, own_file, read_state, write_state


def wanted(args):
    """Whether 'run' is a fleet's: hosts given, or --resume of a fleet's directory."""
    return bool(args.host or args.hosts) or bool(args.resume and is_fleet(args.resume))


def host_list(args):
    """The hosts of --host and --hosts, checked, each once, with distinct directories."""
    texts = list(args.host or [])
    for path in args.hosts or []:
        texts += hostargs.read_hosts_file(path)
    if not texts:
        raise UsageError("--hosts: no host in the file")
    hosts, seen = [], {}
    for text in texts:
        host = hostargs.parse_host(text)
        name = hostargs.dir_name(text)
        if own_file(name):
            raise UsageError(f"--host {text!r}: its directory would be {name}, a name the "
                             "fleet's own files take: give the host under another name "
                             "(an alias in --ssh-config)")
        if name in seen:
            raise UsageError(f"hosts {seen[name]!r} and {text!r} would share the directory "
                             f"{name}: give each host once")
        seen[name] = text
        hosts.append(host)
    return hosts


def check_ssh(args):
    if args.ssh_config is not None and (not args.ssh_config or results.has_control(
            args.ssh_config) or not os.path.isfile(args.ssh_config)):
        raise UsageError(f"--ssh-config {args.ssh_config!r}: no such file")
    return [hostargs.check_ssh_option(o) for o in args.ssh_option or []]


def run(args, opts, plot_at_end):
    """'run' for a fleet: a new sweep on the hosts given, or --resume of one."""
    if args.resume:
        if args.host or args.hosts:
            raise UsageError(f"--resume reads the hosts from {args.resume}/{schema.FLEET_FILE}: "
                             "do not give --host or --hosts")
        return resume(args, opts, plot_at_end)
    if args.keep_going is None:
        args.keep_going = False
    with stops.stops_at_once():
        hosts = host_list(args)
        options = check_ssh(args)
    notes = []
    try:
        the_plan = planning.new_plan(opts, notes, fleet=True)
        detail.attach(the_plan, args.cpus, args.detail, fleet=True)
    finally:
        for note in notes:
            print(note, file=sys.stderr)
    out = planning.check_out(opts.out or planning.default_out())
    if os.path.exists(out) and (not os.path.isdir(out) or any(
            not results.is_own_litter(n) for n in os.listdir(out))):
        raise UsageError(f"{out} exists and is not empty: choose another --out, or 'run "
                         f"--resume {out}' to complete a fleet sweep there")
    made = not os.path.exists(out)
    os.makedirs(out, exist_ok=True)
    state = {"created": results.now_iso(), "plan": the_plan,
             # Each executable's digest by its path: --resume refuses one that changed.
             "binaries": {p: machine.sha256(p) for p in executables(the_plan)},
             "ssh_config": os.path.abspath(args.ssh_config) if args.ssh_config else None,
             "ssh_options": options, "keep_going": bool(args.keep_going),
             "hosts": [{"host": h["text"], "dir": hostargs.dir_name(h["text"]),
                        "state": "pending", "remote_dir": None, "note": ""} for h in hosts]}
    with results.DirectoryLock(out):
        write_state(out, state)
        status = drive(out, state, plot_at_end, None)
        if never_started(out, state):
            forget(out, made)
        return status


def never_started(out, state):
    """Whether a new fleet sweep ended before any host's sweep began and left nothing on
    a host or here: its fleet.json would only refuse the same command given again."""
    return (all(h["state"] in ("pending", "refused", "skipped") and not h["remote_dir"]
                for h in state["hosts"])
            and not state.get("local_dir")
            and all(own_file(name) for name in os.listdir(out)))


def forget(out, made):
    """Removes what a fleet sweep that never started wrote: fleet.json and its lock, and
    the directory itself where this command made it."""
    os.unlink(fleet_store.path_in(out))
    for name in os.listdir(out):
        if results.is_own_litter(name):
            os.unlink(os.path.join(out, name))
    if made:
        try:
            os.rmdir(out)
        except OSError:
            pass  # something else was put there meanwhile: left alone


def resume(args, opts, plot_at_end):
    given = planning.grid_options(opts) + [n for n in ("ssh_config", "ssh_option")
                                           if getattr(args, n)]
    if given:
        raise UsageError(f"--resume reads the fleet sweep from {args.resume}: do not give "
                         f"--{given[0].replace('_', '-')}")
    out = args.resume
    with results.DirectoryLock(out):
        with stops.stops_at_once():
            state = read_state(out)
        try:
            # The plan the hosts will run, held to the limits of the options that made
            # it, as a sweep's meta.json is; its iterations are each host's, sized there.
            schema.conform(state["plan"], FLEET_PLAN, "plan")
        except ValueError as e:
            raise results.CorruptError(f"{os.path.join(out, schema.FLEET_FILE)}: {e}") from None
        names = {p: name for name, variants in builds.of_plan(state["plan"]).items()
                 for p in variants.values()}
        for path in executables(state["plan"]):
            planning.check_executable(path)
            # Fleets made before a build had several executables kept it by name.
            recorded = state["binaries"].get(path, state["binaries"].get(names.get(path)))
            if machine.sha256(path) != recorded:
                raise UsageError(f"--resume: {path} has changed since the sweep began; "
                                 "its results would not be comparable")
        timeout = opts.timeout
        if args.keep_going is not None:
            state["keep_going"] = args.keep_going
        return drive(out, state, plot_at_end, timeout)


def executables(plan):
    """Every executable the hosts may run: the builds', and their companions with
    --detail."""
    return sorted(set(builds.executables(plan))
                  | set(plan.get("detail", {}).get("companions", {}).values()))


# A fleet's plan names its builds' executables by machine only (each host takes its own),
# and each host sizes its iterations.
FLEET_PLAN = {({"iters": "iters?", "binaries": "binaries?"}.get(key, key)): value
              for key, value in schema.META["plan"].items()}


def drive(out, state, plot_at_end, timeout):
    """Sets the hosts up, runs their sweeps, cleans them; the command's exit status. The
    caller holds the fleet directory's lock."""
    # A host whose sweep finished (its failed runs are recorded as such, as a local
    # sweep's are, and its resume does not run them again) is left as it is; a directory
    # an earlier clean-up could not remove there is removed now.
    hosts = [hostargs.parse_host(h["host"]) for h in state["hosts"]
             if h["state"] not in ("complete", "failed")]
    done = [hostargs.parse_host(h["host"]) for h in state["hosts"]
            if h["state"] in ("complete", "failed") and h.get("remote_dir")]
    records = {h["host"]: h for h in state["hosts"]}
    for record in state["hosts"]:
        if record["state"] == "failed":
            words.say("run", "%s: its sweep ended with failed runs, kept as such in "
                      "%s; they are not run again" % (record["host"], os.path.join(
                          out, record["dir"], "runs.csv")))
    earlier = state.get("local_dir")
    if not ssh.remove_local_leftover(earlier):
        words.say("run", "%s, named in %s, was not made by contend-sweep: left "
                  "alone" % (earlier, schema.FLEET_FILE))
    conn = ssh.new_connections(hosts + done, state["ssh_config"], state["ssh_options"])
    # On file before anything is made here or on the hosts: a sweep killed outright
    # leaves it, and its --resume removes it.
    state["local_dir"] = conn["dir"]
    dirs = {h["text"]: records[h["text"]]["remote_dir"] for h in done}
    statuses = {}
    try:
        write_state(out, state)
        tidy(done, conn)
        ready = set_up(hosts, conn, records, state, out)
        # What exists on the hosts from here on is on file before anything runs.
        dirs.update({t: records[t]["remote_dir"] for t in ready})
        write_state(out, state)
        stops.check_stop()
        twice = one_machine_twice(hosts + done, records)
        if twice:
            for line in twice:
                words.say("run", "" + line)
            return exits.USAGE
        refused = [h for h in hosts if records[h["text"]]["state"] in ("refused", "skipped")]
        if refused and not state["keep_going"]:
            for h in refused:
                records[h["text"]]["state"] = "refused"
                words.say("run", "%s: %s" % (h["text"], records[h["text"]]["note"]))
            words.say("run", "nothing ran; %s (or give --keep-going to go on "
                      "without them)" % ("mend the host" if len(refused) == 1 else
                                         "mend the hosts"))
            return exits.USAGE
        for h in refused:
            print("skipped %s: %s" % (h["text"], records[h["text"]]["note"]), file=sys.stderr)
        statuses = run_children(out, [h for h in hosts if h["text"] in ready], conn,
                                records, state, plot_at_end, timeout)
        # Before the clean-up, which leaves a lost host alone.
        for text, status in statuses.items():
            records[text]["state"] = host_state(status)
    except stops.Stopped as e:
        words.say("run", "interrupted (%s) before the hosts' runs began" % e)
        return exits.for_signal(e.signum)
    finally:
        finish(out, state, hosts + done, conn, records, dirs)
    return outcome(out, state, statuses, plot_at_end)


def one_machine_twice(hosts, records):
    """A line per machine given under several names, told by its machine id: sweeps on
    it at once would each measure the others' load."""
    names = {}
    for h in hosts:
        ident = records[h["text"]].get("machine_id")
        if ident:
            names.setdefault(ident, []).append(h["text"])
    return ["%s are one machine (the same /etc/machine-id, %s): its sweeps at once would "
            "each measure the other's load; give it once, nothing ran"
            % (" and ".join(texts), ident) for ident, texts in names.items()
            if len(texts) > 1]


def tidy(hosts, conn):
    """Connects to the hosts whose sweep finished but whose directory is still there, in
    parallel, for finish() to remove it."""
    def one(host):
        try:
            ssh.connect(host, conn)
        except (ssh.HostRefused, OSError, subprocess.SubprocessError):
            pass  # finish() says what is left

    threads = [threading.Thread(target=one, args=(h,)) for h in hosts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def set_up(hosts, conn, records, state, out):
    """Connects to every host and readies its directory, in parallel; the hosts ready."""
    ready = set()

    def one(host):
        record = records[host["text"]]
        try:
            ssh.connect(host, conn)
            record["machine_id"] = hostfacts.machine_id(host, conn)
            record["binaries"] = host_binaries(host, conn, record, state["plan"])
            copies = dict(record["binaries"])
            if state["plan"].get("detail"):
                # Placed on the host's own topology before anything is copied there.
                record["placement"] = hostfacts.place_workers(
                    host, conn, state["plan"]["detail"]["cpus"], max(state["plan"]["threads"]),
                    fleet_store.placed_before(out, record))
                copies.update(companions(state["plan"], record["binaries"]))
            record["remote_dir"], record["paths"] = hostrun.prepare(
                host, conn, record.get("remote_dir"), copies)
            record["state"], record["note"] = "running", ""
            ready.add(host["text"])
        except ssh.HostRefused as e:
            record["state"] = "skipped" if state["keep_going"] else "refused"
            record["note"] = str(e)
            if record["remote_dir"] and "removed there" in str(e):
                record["remote_dir"] = None
        except (OSError, subprocess.SubprocessError) as e:
            record["state"], record["note"] = "refused", "ssh could not be run (%s)" % e
        except Exception as e:  # a thread's error would be a traceback, not a line
            record["state"], record["note"] = "refused", "set-up failed (%r)" % e

    threads = [threading.Thread(target=one, args=(h,)) for h in hosts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return ready


def host_binaries(host, conn, record, plan):
    """{build: path} of the executables for the host's machine, as the host names it
    (uname -m there), which its record keeps; HostRefused where a build has none."""
    record["arch"] = arch = hostfacts.host_machine(host, conn)
    by_arch = builds.of_plan(plan)
    chosen = builds.choose(by_arch, arch)
    if chosen is None:
        raise ssh.HostRefused("%s, and no executable for it in build %s: the builds are %s"
                              % (arch, ", ".join(builds.missing(by_arch, arch)),
                                 builds.architectures_text(by_arch)))
    return chosen


def companions(plan, binaries):
    """{"BUILD+detail": companion} of the executables a host runs: a build's companion
    copied there under a name no build has."""
    return {name + "+detail": plan["detail"]["companions"][path]
            for name, path in binaries.items()}


def host_plan(plan, record):
    """The host's own plan: the fleet's, with the executables of the host's machine, and
    with --detail their companions and the CPUs placed there."""
    own = dict(plan, binaries=record["binaries"])
    if plan.get("detail"):
        own["detail"] = {"cpus": plan["detail"]["cpus"],
                         "companions": {path: plan["detail"]["companions"][path]
                                        for path in record["binaries"].values()},
                         "placement": record["placement"]}
    return own


def child_setup():
    """In a host's child before exec: stop signals held until its handlers are in place,
    and a SIGTERM of its own should the parent die."""
    stops.hold_stop_signals()
    stops.on_parent_death(signal.SIGTERM)


@dataclasses.dataclass
class HostJob:
    """What a host's child is given by the parent (as JSON on its stdin), and what the
    child adds as it works."""
    host: dict  # hostargs.parse_host of the host
    conn: dict  # ssh.new_connections: the ssh options and the masters' directory
    out: str  # the host's sweep directory, OUT/<host>
    fleet: str  # OUT, which --resume continues
    plan: dict
    argv: list  # the command line, recorded in the host's meta.json
    remote_dir: str  # the host's temporary directory, and the binaries' copies there
    paths: dict
    plot: bool  # charts and report at the end
    timeout: float = None  # per run, where --resume gave a new one
    # The child's own: its scratch directory, its shell on the host, the host's facts.
    scratch: str = None
    shell: object = None
    facts: dict = None

    def sent(self):
        """The fields the parent gives."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)
                if f.name not in ("scratch", "shell", "facts")}


def start_child(out, host, conn, record, state, plot_at_end, timeout):
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    job = HostJob(host=host, conn=conn, out=os.path.join(out, record["dir"]), fleet=out,
                  plan=host_plan(state["plan"], record), argv=sys.argv[:],
                  remote_dir=record["remote_dir"], paths=record["paths"], plot=plot_at_end,
                  timeout=timeout)
    # A group of its own: a terminal's ^C reaches the parent, which passes it on.
    proc = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
         "from contend_sweep import fleet; sys.exit(fleet.host_main())", package],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=child_setup, process_group=0)
    proc.stdin.write(json.dumps(job.sent()).encode())
    proc.stdin.close()
    return proc


PRINT_LOCK = threading.Lock()


def relay(stream, to, prefix):
    """A child's lines, each behind its host's name; its error lines as they are (they
    name the host already)."""
    for raw_line in iter(stream.readline, b""):
        line = raw_line.decode("utf-8", "replace")
        with PRINT_LOCK:
            try:
                to.write(line if line.startswith("contend-sweep ") else prefix + line)
                to.flush()
            except BrokenPipeError:
                # Its reader gone ('| head'): the child's lines are still read, so that
                # it never blocks; the command's last line meets the same, status 1.
                pass


def run_children(out, hosts, conn, records, state, plot_at_end, timeout):
    """One child per host, in parallel; their exit statuses by host."""
    children = {}
    relays = []
    for host in hosts:
        proc = start_child(out, host, conn, records[host["text"]], state, plot_at_end,
                           timeout)
        children[host["text"]] = proc
        for stream, to in ((proc.stdout, sys.stdout), (proc.stderr, sys.stderr)):
            t = threading.Thread(target=relay, args=(stream, to, host["text"] + ": "))
            t.start()
            relays.append(t)
    passed = None
    while any(p.poll() is None for p in children.values()):
        signum = stops.stop_requested()
        if signum and passed != signum:
            passed = signum
            for p in children.values():
                if p.poll() is None:
                    p.send_signal(signum)
        time.sleep(0.1)
    for t in relays:
        t.join()
    return {text: p.returncode for text, p in children.items()}


def finish(out, state, hosts, conn, records, dirs):
    """Removes the hosts' directories (not a lost host's: it cannot be reached; resume
    cleans it), ends the connections, and records what is left."""
    reachable = [h for h in hosts if records[h["text"]]["state"] != "lost"]
    done = hostdir.clean_all(reachable, conn, dirs)
    for text, (ok, note) in done.items():
        if note:
            words.say("run", note)
        if ok:
            records[text]["remote_dir"] = None
        else:
            words.say("run", "%s: its directory there, %s, could not be removed; "
                      "'contend-sweep run --resume %s' removes it" % (text, dirs[text], out))
    threads = [threading.Thread(target=ssh.disconnect, args=(h, conn, 15))
               for h in hosts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for record in records.values():
        record.pop("paths", None)
        record.pop("machine_id", None)  # asked again at each start
        record.pop("placement", None)
        # Set up, then never run (another host refused, or a signal came first).
        if record["state"] == "running":
            record["state"] = "pending"
    shutil.rmtree(conn["dir"], ignore_errors=True)
    if not os.path.lexists(conn["dir"]):
        state.pop("local_dir", None)
    try:
        write_state(out, state)
    except OSError as e:
        words.say("run", "%s not written: %s" % (
                os.path.join(out, schema.FLEET_FILE), results.os_error_text(e)))


def host_state(status):
    """A host's state from its child's exit status: finished (with or without failed
    runs), lost, refused there (its directory, say), or ended by a signal."""
    if status < 0 or status > 128:
        return "interrupted"
    return {exits.OK: "complete", exits.LOST: "lost", exits.USAGE: "refused"}.get(status, "failed")


def outcome(out, state, statuses, plot_at_end):
    """The fleet's report and the command's status: 1 where a host did not finish
    cleanly, 2 where one was refused by its own sweep."""
    worst = exits.OK
    signum = stops.stop_requested()
    for record in state["hosts"]:
        status = statuses.get(record["host"])
        if status is not None and status < 0 and -status != signum:
            # Killed by another hand (the OOM killer, a kill -9): it could say nothing.
            words.say("run", "%s: its sweep here was ended by %s, not by this "
                      "command; its finished runs are kept in %s; 'contend-sweep run --resume "
                      "%s' continues it" % (record["host"], signal_name(-status),
                                            os.path.join(out, record["dir"]), out))
        if status is None and record["state"] in ("skipped", "refused", "failed"):
            worst = max(worst, exits.FAILED)
        elif status is not None and status != exits.OK:
            worst = max(worst, exits.USAGE if status == exits.USAGE else exits.FAILED)
    write_state(out, state)
    if signum:
        words.say("run", "interrupted (%s): the finished runs are kept; complete "
                  "them with: %s" % (signal.Signals(signum).name,
                                     words.command("run", "--resume", out)))
        return exits.for_signal(signum)
    if plot_at_end and any(r["state"] in ("complete", "failed") for r in state["hosts"]):
        worst = max(worst, fleet_report(out))
    # A lost host's child said so, in the one line that names it.
    print("%s: %s: %s" % (out, words.count(len(state["hosts"]), "host"), ", ".join(
        "%s %s" % (r["host"], r["state"]) for r in state["hosts"])))
    return worst


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def fleet_report(out):
    try:
        print("wrote " + report.write([out])[0], file=sys.stderr)
    except (results.SweepError, OSError) as e:
        words.say("run", "report not written: %s; the results are written"
                  % (results.os_error_text(e) if isinstance(e, OSError) else e))
        return exits.FAILED
    return exits.OK


def host_main():
    """A host's child: its sweep, as the job on stdin describes it; the exit status."""
    stops.take_stop_signals()
    job = HostJob(**json.load(sys.stdin))
    sys.argv = job.argv
    text = job.host["text"]
    try:
        return run_host(job)
    except ssh.HostLost as e:
        words.say("run", "%s: lost mid-sweep (%s); its finished runs are kept in %s;"
                  " '%s' continues it"
                  % (text, e, job.out, words.command("run", "--resume", job.fleet)))
        return exits.LOST
    except errors.ENDINGS as e:
        status, said = errors.ending(e)
        if isinstance(e, stops.Stopped):
            # The parent names the host on the line, and tells how to resume.
            print(said, file=sys.stderr)
        elif said is not None:
            words.say("run", "%s: %s" % (text, said))
        return status
    except Exception as e:  # what the host printed that its reader did not expect
        words.say("run", "%s: stopped on what the host sent (%r); its finished runs "
                  "are kept in %s" % (text, e, job.out))
        return exits.FAILED
    finally:
        stops.ignore_stop_signals()


def run_host(job):
    out = job.out
    os.makedirs(out, exist_ok=True)
    # In the fleet's own local directory, which a --resume removes should this process
    # be killed outright.
    with results.DirectoryLock(out) as lock, \
            tempfile.TemporaryDirectory(prefix="h-", dir=job.conn["dir"],
                                        ignore_cleanup_errors=True) as scratch:
        meta_path = os.path.join(out, schema.META_FILE)
        meta = results.read_meta(meta_path) if os.path.exists(meta_path) else None
        plan = meta["plan"] if meta else job.plan
        if job.timeout is not None:
            plan["timeout"] = job.timeout
        results.remove_stale_temporaries(out)
        job.scratch = scratch
        job.shell = ssh.open_shell(job.host, job.conn)
        try:
            return sweep.execute(out, plan, meta, lock, job.plot, where=host_steps(job))
        finally:
            ssh.close_shell(job.shell)


def host_steps(job):
    """sweep's steps done on the job's host: the binaries by their copies' paths there."""
    by_path = {path: job.paths[name] for name, path in job.plan["binaries"].items()}
    if job.plan.get("detail"):
        by_path.update({job.plan["detail"]["companions"][path]: job.paths[name + "+detail"]
                        for name, path in job.plan["binaries"].items()})

    def describe(binaries, max_threads, pinned=None):
        job.facts = hostfacts.describe_host(job, binaries, max_threads, pinned)
        return job.facts

    def run(binary, *args, **kw):
        return hostrun.run_on_host(job, by_path.get(binary, binary), *args, **kw)

    def launch_detail(companion, *args):
        *given, cpus = args
        return hostrun.run_on_host(job, by_path.get(companion, companion), *given, cpus=cpus)

    return {"describe": describe, "run": run, "probe": lambda: hostfacts.probe_host(job),
            "launch_detail": launch_detail, "resume": job.fleet}
