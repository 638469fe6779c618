#!/bin/sh
# The init of the emulated server's initramfs: everything the test asks of the guest, told
# over the serial console as lines "@@ <step> <what> <text>", then the machine powers off.
# Only busybox and the static contend executables are in the guest.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null

say() { echo "@@ $*"; }
uptime() { say clock "$1" "$(cut -d' ' -f1 /proc/uptime)"; }

# run STEP COMMAND...: its exit status, then each line of its stdout and stderr.
run() {
    step=$1
    shift
    "$@" >/tmp/out 2>/tmp/err
    say "$step status $?"
    while IFS= read -r line; do say "$step out $line"; done </tmp/out
    while IFS= read -r line; do say "$step err $line"; done </tmp/err
}

say machine cpus $(nproc)
say machine kernel $(uname -r)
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

# Each worker's affinity while it runs: read until every worker has bound itself (one CPU
# in its list), or the run is over. Long private work and an empty critical section keep
# every worker busy for seconds (all of them progress together), where a contended lock
# would let the first worker finish within microseconds of the start.
/contend 128 "$ITERS" 0 200000 >/tmp/pinned.out 2>/tmp/pinned.err &
pid=$!
seen=0
while [ -d /proc/$pid/task ]; do
    # One grep for all threads: a process per thread would be slower than the run.
    lists=$(grep -H Cpus_allowed_list /proc/$pid/task/*/status 2>/dev/null |
            sed -n 's|^/proc/[0-9]*/task/\([0-9]*\)/status:Cpus_allowed_list:[[:space:]]*|\1 |p')
    single=$(echo "$lists" | grep -c ' [0-9]*$')
    if [ "$single" -ge 128 ]; then
        seen=1
        echo "$lists" | while read -r tid cpus; do say affinity "$tid" "$cpus"; done
        break
    fi
done
wait $pid
say pinned status $?
[ $seen = 1 ] || say affinity none "the run ended before every worker was seen bound"
while IFS= read -r line; do say pinned out "$line"; done </tmp/pinned.out
while IFS= read -r line; do say pinned err "$line"; done </tmp/pinned.err

for kind in adaptive pi spin; do
    uptime "kind-$kind"
    run "kind-$kind" "/contend-$kind" 128 "$ITERS" 10 10
done

uptime done
say done all
poweroff -f
