#!/bin/sh
# What every emulated guest's init does first, sourced from /prologue.sh in its initramfs:
# busybox's commands, the kernel's file systems, and the words init reports with over the
# serial console as lines "@@ <step> <what> <text>".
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
