#!/usr/bin/env python3
"""What the SSH path of a fleet sweep adds to each run, with the connection reused: the
time around one run made on a host (hostrun.run_on_host: the script around contend sent
down the host's long-lived shell, the sections read back) less the run's own wall time
as measured on the host; beside it, the same for a run made here (run_contend), the
round trip of an empty command down the shell, and that of an empty command as an ssh
command of its own through the master (what the sweep would pay without the shell).

Usage: bench/ssh_overhead.py [--ssh-config FILE] HOST [BIN] [RUNS]
       bench/ssh_overhead.py --test-host [BIN] [RUNS]
(default build/contend, 20 runs). --test-host starts an OpenSSH server in a network
namespace of its own, as the fleet tests do (root).
"""
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tools"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))

from contend_sweep import hostargs, hostdir, hostfacts, hostrun, runner, ssh  # noqa: E402
from contend_sweep.fleet import HostJob  # noqa: E402

# One run: two workers, short enough that many fit in a minute.
THREADS, HOLD, WAIT, ITERS = 2, 10, 10, 200000


def overheads(run, count):
    """Seconds around each run beyond its own wall time."""
    found = []
    for _ in range(count):
        start = time.monotonic()
        record = run()
        found.append(time.monotonic() - start - record["wall_s"])
    return found


def remote_job(host_text, config, binary):
    host = hostargs.parse_host(host_text)
    conn = ssh.new_connections([host], config, [])
    ssh.connect(host, conn)
    where, paths = hostrun.prepare(host, conn, None, {"default": binary})
    job = HostJob(host=host, conn=conn, out=None, fleet=None, plan={}, argv=[],
                  remote_dir=where, paths=paths, plot=False, scratch=conn["dir"],
                  shell=ssh.open_shell(host, conn))
    job.facts = hostfacts.describe_host(job, {"default": binary}, THREADS)
    return job, paths["default"]


def report(label, values):
    ms = statistics.median(values) * 1000
    print("%-22s median %6.1f ms per run (min %.1f, max %.1f); %.2f %% of a 1-second run"
          % (label, ms, min(values) * 1000, max(values) * 1000, ms / 10))


def main(argv):
    # A bench stopped by `timeout` or kill still takes its test host down (the finally).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    fleet = None
    config = None
    if argv[:1] == ["--ssh-config"]:
        config, argv = argv[1], argv[2:]
    if argv[:1] == ["--test-host"]:
        from helpers import ssh_hosts
        fleet = ssh_hosts.start(tempfile.mkdtemp(prefix="contend-bench-"), 1)
        host, config, argv = "h0", fleet["config"], argv[1:]
    elif argv:
        host, argv = argv[0], argv[1:]
    else:
        sys.exit(__doc__)
    default = os.path.join(HERE, os.pardir, "build", "contend")
    binary = os.path.abspath(argv[0] if argv else default)
    count = int(argv[1]) if len(argv) > 1 else 20
    try:
        job, path = remote_job(host, config, binary)
        try:
            report("here (run_contend)", overheads(lambda: runner.run_contend(
                binary, THREADS, ITERS, HOLD, WAIT, 60), count))
            report("over ssh (%s)" % host, overheads(lambda: hostrun.run_on_host(
                job, path, THREADS, ITERS, HOLD, WAIT, 60), count))
            # What of it is the round trip alone: an empty command down the same shell, and
            # (for scale) as an ssh command of its own through the master.
            report("of it, the round trip", overheads(lambda: {"wall_s": 0.0} if ssh.
                                                      shell_command(job.shell, ":")
                                                      else None, count))
            report("an ssh command instead", overheads(lambda: {"wall_s": 0.0} if ssh.
                                                       remote_command(job.host, job.conn,
                                                                      ":") else None, count))
        finally:
            ssh.close_shell(job.shell)
            hostdir.discard(job.host, job.conn, job.remote_dir)
            ssh.disconnect(job.host, job.conn)
            shutil.rmtree(job.conn["dir"], ignore_errors=True)
    finally:
        if fleet:
            ssh_hosts.stop(fleet)
            shutil.rmtree(fleet["tmp"], ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
