// The clock contend-detail reads around every lock call: the cheapest one that still
// says when the call began and ended.
//
// x86-64: rdtscp, not rdtsc. rdtsc may run before earlier instructions finish, and
// after the lock call it could read the counter before the call's locked
// compare-and-exchange has its cache line, which is the very wait being measured.
// rdtscp waits for every earlier instruction to execute and every earlier load to be
// seen. Its rate is not architectural: the run finds it against CLOCK_MONOTONIC
// (detail_clock.cpp).
// aarch64: the virtual counter, cntvct_el0, behind an isb so that it is read in program
// order; cntfrq_el0 gives its rate.
// The "memory" clobber keeps the compiler from moving the reading across the lock call or
// the increments.
#pragma once

#include <cstdint>

inline uint64_t wait_clock_read() {
#if defined(__x86_64__)
    uint32_t low = 0;
    uint32_t high = 0;
    asm volatile("rdtscp" : "=a"(low), "=d"(high) : : "rcx", "memory");
    return (static_cast<uint64_t>(high) << 32) | low;
#elif defined(__aarch64__)
    uint64_t ticks = 0;
    asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(ticks) : : "memory");
    return ticks;
#else
#error "no in-loop clock chosen for this target"
#endif
}
