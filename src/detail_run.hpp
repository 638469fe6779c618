// contend-detail's additions to the run driver (main.cpp): the CPU list it is given, the
// rate of the in-loop clock, and the record it prints instead of contend's line.
#pragma once

#include <cstdint>

// Reads the CPU list for `num_threads` workers into detail.worker_cpu; a list that is
// malformed, too short, or names a CPU this process cannot run on ends the process with
// one line on standard output and status 255, before any worker exists.
void detail_read_cpus(const char *text, int32_t num_threads);

// The first reading of the in-loop clock against CLOCK_MONOTONIC, before any worker
// exists; detail_print_record takes the second, after every worker has been joined.
void detail_clock_start();

// Prints the run's record on standard output: contend's two figures (`fastest`,
// `slowest`), and every worker's elapsed time, increments, acquisitions and waits.
void detail_print_record(float fastest, float slowest);
