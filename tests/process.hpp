// Runs a program as a user would and captures what it says.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct process_result {
    std::string out;
    std::string err;
    int status = -1;     // exit status, or -1 when it did not exit normally or never started
    int term_signal = 0; // the signal that ended it, if one did
    bool timed_out = false;
};

struct spawn_options {
    std::string argv0;            // empty: the path itself
    double timeout_s = 60;        // the child is killed after this long
    long address_space_limit = 0; // RLIMIT_AS in bytes for the child, 0 for none
    bool host_program = false;    // a program of this machine, never run through the
                                  // cross build's emulator (gdb, env)
};

// Runs `path` with `args`, waits for it (killing it after the timeout) and returns its
// output and status.
process_result run_process(const std::string &path, const std::vector<std::string> &args,
                           const spawn_options &opts = {});

// Starts `path` with `args`, stdout and stderr discarded; returns its pid, or -1 when no
// process could be started (never a pid to pass to kill).
pid_t start_process(const std::string &path, const std::vector<std::string> &args);

// Splits text into lines (without the newlines).
std::vector<std::string> split_lines(const std::string &text);

// Whether a thread of this process can be bound to CPU `cpu`, as a worker would be.
bool cpu_usable(int cpu);

// Workers among 0..n-1 whose index names no usable CPU: each must report one binding error.
int unpinnable_workers(int n);

// The largest n for which workers 0..n-1 can all be bound.
int pinnable_prefix();
