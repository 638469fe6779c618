#!/bin/sh
# The init of the emulated server's initramfs: everything the test asks of the guest, told
# over the serial console as lines "@@ <step> <what> <text>", then the machine powers off.
# Only busybox, the static contend executables and contend-detail are in the guest.
# The shared start: busybox, the mounts, say, uptime, run and pinned.
. /prologue.sh

say machine cpus "$(nproc)"
say machine kernel "$(uname -r)"
uptime topology
# The files contend-sweep's machine reader and its placement of workers read, for the
# test to rebuild the tree: one grep reads them all (a process per file, on 128 busy
# emulated CPUs, is slow; the shell's own read, a byte at a time, gets nothing of the
# lists that sysfs makes binary attributes).
grep -H . /sys/devices/system/cpu/online /sys/devices/system/cpu/possible \
         /sys/devices/system/cpu/cpu[0-9]*/topology/thread_siblings_list \
         /sys/devices/system/cpu/cpu[0-9]*/topology/core_id \
         /sys/devices/system/cpu/cpu[0-9]*/topology/physical_package_id \
         /sys/devices/system/cpu/cpu[0-9]*/cache/index[0-9]*/level \
         /sys/devices/system/cpu/cpu[0-9]*/cache/index[0-9]*/shared_cpu_list \
         /sys/devices/system/node/node[0-9]*/cpulist >/tmp/sysfs
while IFS=: read -r f text; do say sysfs "$f" "$text"; done </tmp/sysfs

ITERS=$(sed -n 's/.*contend_iters=\([0-9]*\).*/\1/p' /proc/cmdline)
# The CPUs of contend-detail's workers, in order, as contend-sweep passes them.
ORDER=$(sed -n 's/.*contend_cpus=\([0-9,-]*\).*/\1/p' /proc/cmdline)

uptime capacity
run capacity /contend 129 1 1 1
uptime pinned
# Each worker's affinity while it runs (the kinds' runs below show that 128 workers
# complete).
pinned pinned /contend 128

for kind in default adaptive pi spin; do
    exe=/contend-$kind
    [ $kind = default ] && exe=/contend
    uptime "kind-$kind"
    run "kind-$kind" "$exe" 128 "$ITERS" 10 10
done

# Its one record names each worker's CPU as asked and as found after its loop.
uptime detail
run detail /contend-detail 128 "$ITERS" 10 10 "$ORDER"

uptime "done"
say "done" all
poweroff -f
