#!/bin/sh
# The init of the emulated server's initramfs: everything the test asks of the guest, told
# over the serial console as lines "@@ <step> <what> <text>", then the machine powers off.
# Only busybox and the static contend executables (contend-detail among them) are in
# the guest.
# The shared start: busybox, the mounts, say, uptime, run, sysfs and pinned.
. /prologue.sh

say machine cpus "$(nproc)"
say machine kernel "$(uname -r)"
uptime topology
sysfs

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
