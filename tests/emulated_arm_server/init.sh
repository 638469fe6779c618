#!/bin/sh
# The init of the emulated Arm server's initramfs: everything the test asks of the guest,
# told over the serial console as lines "@@ <step> <what> <text>", then the machine powers
# off. Only busybox and the static aarch64 contend executables are in the guest.
# The shared start: busybox, the mounts, say, uptime and run.
. /prologue.sh

# pinned STEP EXE N: worker i's affinity while a run of N workers is under way. Once the
# N+1st thread exists the process is stopped, every thread's list read and the process
# continued, until every worker shows one CPU; between looks it runs for a while, or a
# worker not yet bound would hardly ever get the CPU it needs to bind itself (a run of
# the PI kind on 32 emulated CPUs was seen for minutes). The run is far too long to end
# by itself: it is killed once seen.
pinned() {
    step=$1
    "$2" "$3" 1000000000 0 200000 >/tmp/pinned.out 2>/tmp/pinned.err &
    pid=$!
    seen=0
    : >/tmp/lists
    while [ $seen = 0 ] && [ -d /proc/$pid/task ]; do
        set -- /proc/$pid/task/*
        [ $# -ge $((cpus + 1)) ] || continue
        kill -STOP $pid
        : >/tmp/lists
        bound=0
        for t in /proc/$pid/task/*; do
            while read -r key value; do
                [ "$key" = "Cpus_allowed_list:" ] || continue
                echo "${t##*/} $value" >>/tmp/lists
                case $value in *-* | *,*) ;; *) bound=$((bound + 1)) ;; esac
                break
            done <"$t/status"
        done
        kill -CONT $pid
        if [ $bound -ge $cpus ]; then seen=1; else sleep 0.5; fi
    done
    while read -r tid list; do say "$step" "$tid" "$list"; done </tmp/lists
    kill -KILL $pid
    wait $pid
    say "$step status $?"
    [ $seen = 1 ] || say "$step" none "the run ended before every worker was seen bound"
    while IFS= read -r line; do say "$step out $line"; done </tmp/pinned.out
    while IFS= read -r line; do say "$step err $line"; done </tmp/pinned.err
}

cpus=$(nproc)
say machine cpus $cpus
say machine kernel "$(uname -r)"
for f in /sys/devices/system/node/node[0-9]*/cpulist; do
    say numa "$f" "$(cat "$f")"
done
# What contend-sweep reads of an Arm CPU: the first CPU's lines.
sed '/^$/q' /proc/cpuinfo >/tmp/cpuinfo
while IFS= read -r line; do say cpuinfo line "$line"; done </tmp/cpuinfo

ITERS=$(sed -n 's/.*contend_iters=\([0-9]*\).*/\1/p' /proc/cmdline)

for kind in default adaptive pi spin; do
    exe=/contend-$kind
    [ $kind = default ] && exe=/contend
    uptime "pinned-$kind"
    pinned "pinned-$kind" "$exe" "$cpus"
    # Two workers more than CPUs: each of those two reports once, the run completes.
    uptime "past-$kind"
    run "past-$kind" "$exe" $((cpus + 2)) "$ITERS" 10 10
done

uptime "done"
say "done" all
poweroff -f
