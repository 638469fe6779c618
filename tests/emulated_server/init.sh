#!/bin/sh
# The init of the emulated server's initramfs: everything the test asks of the guest, told
# over the serial console as lines "@@ <step> <what> <text>", then the machine powers off.
# Only busybox and the static contend executables are in the guest.
# The shared start: busybox, the mounts, say, uptime, run and pinned.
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
# Each worker's affinity while it runs (the kinds' runs below show that 128 workers
# complete).
pinned pinned /contend 128

for kind in default adaptive pi spin; do
    exe=/contend-$kind
    [ $kind = default ] && exe=/contend
    uptime "kind-$kind"
    run "kind-$kind" "$exe" 128 "$ITERS" 10 10
done

uptime "done"
say "done" all
poweroff -f
