#!/bin/sh
# The init of the emulated Arm server's initramfs: everything the test asks of the guest,
# told over the serial console as lines "@@ <step> <what> <text>", then the machine powers
# off. Only busybox and the static aarch64 contend executables (contend-detail among
# them) are in the guest.
# The shared start: busybox, the mounts, say, uptime, run, sysfs and pinned.
. /prologue.sh

cpus=$(nproc)
say machine cpus $cpus
say machine kernel "$(uname -r)"
for f in /sys/devices/system/node/node[0-9]*/cpulist; do
    say numa "$f" "$(cat "$f")"
done
# What contend-sweep reads of an Arm CPU: the first CPU's lines.
sed '/^$/q' /proc/cpuinfo >/tmp/cpuinfo
while IFS= read -r line; do say cpuinfo line "$line"; done </tmp/cpuinfo

uptime topology
sysfs

ITERS=$(sed -n 's/.*contend_iters=\([0-9]*\).*/\1/p' /proc/cmdline)
# The CPUs of contend-detail's workers, in order, as contend-sweep passes them.
ORDER=$(sed -n 's/.*contend_cpus=\([0-9,-]*\).*/\1/p' /proc/cmdline)

for kind in default adaptive pi spin; do
    exe=/contend-$kind
    [ $kind = default ] && exe=/contend
    uptime "pinned-$kind"
    pinned "pinned-$kind" "$exe" "$cpus" 0.5
    # Two workers more than CPUs: each of those two reports once, the run completes.
    uptime "past-$kind"
    run "past-$kind" "$exe" $((cpus + 2)) "$ITERS" 10 10
done

# Its one record names each worker's CPU as asked and as found after its loop.
uptime detail
run detail /contend-detail "$cpus" "$ITERS" 10 10 "$ORDER"

uptime "done"
say "done" all
poweroff -f
