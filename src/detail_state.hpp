// What contend-detail keeps beside the run state: the CPU of each worker, and each
// worker's histogram of lock waits with its longest wait, its performed increments and
// the CPU it ran on.
//
// Each worker's row is written by that worker alone, in its timed loop, and read by the
// entry thread after the join. A row is a whole number of interference units
// (cache_line: a line, or an Arm line pair) and starts one, so no two workers' writes
// ever meet on a line: the histogram adds no sharing to what is measured.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run_state.hpp"
#include "wait_histogram.hpp"

struct alignas(cache_line) detail_row {
    wait_count_t counts[wait_buckets];
    uint64_t longest;
    uint64_t increments;
    // The CPU the worker found itself on after its loop: the binding, seen from inside.
    int32_t ran_on;
};

struct detail_state {
    // worker_cpu[i]: the CPU worker i binds itself to, from the command line.
    int32_t worker_cpu[max_threads];
    alignas(cache_line) detail_row rows[max_threads];
};

extern detail_state detail;

static_assert(sizeof(detail_row) % cache_line == 0);
static_assert(offsetof(detail_state, rows) % cache_line == 0);
