#!/bin/sh
# What every emulated guest's init does first, sourced from /prologue.sh in its initramfs:
# busybox's commands, the kernel's file systems, and the functions init reports with over
# the serial console as lines "@@ <step> <what> <text>".
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
# The kernel spoke while it booted (where a boot stalls, its messages say where); from
# here on a message of its would cut into the report's lines.
echo 1 >/proc/sys/kernel/printk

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

# sysfs: the files contend-sweep's machine reader and its placement of workers read, as
# say's lines "sysfs <path> <text>", for the test to rebuild the tree (a machine without
# caches or nodes in sysfs says nothing of them). One grep reads them all and one sed
# words them: a process per file, or a shell loop over 1400 lines, is slow on 128 busy
# emulated CPUs, and the shell's own read, a byte at a time, gets nothing of the lists
# that sysfs makes binary attributes.
sysfs() {
    grep -H . /sys/devices/system/cpu/online /sys/devices/system/cpu/possible \
         /sys/devices/system/cpu/cpu[0-9]*/topology/thread_siblings_list \
         /sys/devices/system/cpu/cpu[0-9]*/topology/core_id \
         /sys/devices/system/cpu/cpu[0-9]*/topology/physical_package_id \
         /sys/devices/system/cpu/cpu[0-9]*/cache/index[0-9]*/level \
         /sys/devices/system/cpu/cpu[0-9]*/cache/index[0-9]*/shared_cpu_list \
         /sys/devices/system/node/node[0-9]*/cpulist 2>/dev/null |
        sed 's/^\([^:]*\):/@@ sysfs \1 /'
}

# pinned STEP EXE N [PAUSE]: worker i's affinity while a run of N workers is under way, as
# lines "STEP <tid> <list>", then the run's status, stdout and stderr. Once the N+1st
# thread exists the process is stopped, every thread's list read and the process
# continued, until every worker shows one CPU. The looks take shell builtins alone: on
# 128 busy emulated CPUs, a process per look is slow. PAUSE, seconds the run has between
# looks, where a worker not yet bound would otherwise hardly ever get the CPU it needs to
# bind itself (a run of the PI kind on 32 emulated Arm CPUs was seen for minutes). The
# run is far too long to end by itself, however slow the looks are: it is killed once
# seen.
pinned() {
    step=$1
    workers=$3
    pause=$4
    "$2" "$workers" 1000000000 0 200000 >/tmp/pinned.out 2>/tmp/pinned.err &
    pid=$!
    seen=0
    : >/tmp/lists
    while [ $seen = 0 ] && [ -d /proc/$pid/task ]; do
        set -- /proc/$pid/task/*
        [ $# -ge $((workers + 1)) ] || continue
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
        if [ $bound -ge "$workers" ]; then
            seen=1
        elif [ -n "$pause" ]; then
            sleep "$pause"
        fi
    done
    while read -r tid list; do say "$step" "$tid" "$list"; done </tmp/lists
    kill -KILL $pid
    wait $pid
    say "$step status $?"
    [ $seen = 1 ] || say "$step" none "the run ended before every worker was seen bound"
    while IFS= read -r line; do say "$step out $line"; done </tmp/pinned.out
    while IFS= read -r line; do say "$step err $line"; done </tmp/pinned.err
}
