#!/bin/sh
# The init of the emulated server's initramfs: everything the test asks of the guest, told
# over the serial console as lines "@@ <step> <what> <text>", then the machine powers off.
# Only busybox and the static contend executables are in the guest.
# The shared start: busybox, the mounts, say, uptime and run.
. /prologue.sh

say machine cpus "$(nproc)"
say machine kernel "$(uname -r)"
# The files contend-sweep's machine reader reads, for the test to rebuild the tree.
for f in /sys/devices/system/cpu/online /sys/devices/system/cpu/possible \
         /sys/devices/system/cpu/cpu[0-9]*/topology/thread_siblings_list \
         /sys/devices/system/cpu/cpu[0-9]*/topology/core_id \
         /sys/devices/system/cpu/cpu[0-9]*/topology/physical_package_id \
         /sys/devices/system/node/node[0-9]*/cpulist; do
    say sysfs "$f" "$(cat "$f")"
done

ITERS=$(sed -n 's/.*contend_iters=\([0-9]*\).*/\1/p' /proc/cmdline)

uptime capacity
run capacity /contend 129 1 1 1
uptime pinned

# Each worker's affinity while it runs. Once the 129th thread exists the process is
# stopped, every thread's list read, and the process continued; until all workers show
# one CPU, that is done again. Only shell builtins: on 128 busy emulated CPUs, a process
# per look is slow. The run is far too long to end by itself, however slow the looks are
# on a busy host: it is killed once seen (the kinds' runs below show that 128 workers
# complete).
/contend 128 1000000000 0 200000 >/tmp/pinned.out 2>/tmp/pinned.err &
pid=$!
seen=0
: >/tmp/lists
while [ $seen = 0 ] && [ -d /proc/$pid/task ]; do
    set -- /proc/$pid/task/*
    [ $# -ge 129 ] || continue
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
    [ $bound -ge 128 ] && seen=1
done
while read -r tid cpus; do say affinity "$tid" "$cpus"; done </tmp/lists
kill -KILL $pid
wait $pid
say pinned status $?
[ $seen = 1 ] || say affinity none "the run ended before every worker was seen bound"
while IFS= read -r line; do say pinned out "$line"; done </tmp/pinned.out
while IFS= read -r line; do say pinned err "$line"; done </tmp/pinned.err

for kind in default adaptive pi spin; do
    exe=/contend-$kind
    [ $kind = default ] && exe=/contend
    uptime "kind-$kind"
    run "kind-$kind" "$exe" 128 "$ITERS" 10 10
done

uptime "done"
say "done" all
poweroff -f
