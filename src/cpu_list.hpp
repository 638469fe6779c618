// The CPU list contend-detail is given: the kernel's list form (as in
// /sys/devices/system/cpu/online or taskset -c), "0,2,4-7", read in the order written, so
// that "4-7,0" puts worker 0 on CPU 4 and worker 4 on CPU 0.
#pragma once

#include <cstdint>
#include <sched.h>

// What read_cpu_list found wrong, when it returns a negative count.
constexpr int64_t cpu_list_malformed = -1;
constexpr int64_t cpu_list_unusable = -2;

// Reads `text` into cpus[0] to cpus[capacity - 1] (the entries past the capacity are
// checked but not kept) and returns how many CPUs it lists. Every one must be in `usable`:
// the first that is not is stored in *bad_cpu and cpu_list_unusable returned. A token that
// is not a number or a range low-high of numbers (low <= high) gives cpu_list_malformed.
int64_t read_cpu_list(const char *text, const cpu_set_t &usable, int32_t *cpus, int32_t capacity,
                      int64_t *bad_cpu);
