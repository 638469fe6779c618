#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <sched.h>

#include "affinity.hpp"

void set_affinity(int32_t self) {
    // Worker i goes to CPU i, with no wrap-around: an index that names no usable CPU is
    // reported, so that the user sees the run was oversubscribed.
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    CPU_SET(self, &cpuset);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(cpuset), &cpuset);
    if (rc != 0) {
        // pthread functions return the error instead of setting errno; perror writes the
        // whole line in one piece, so lines from several workers do not interleave.
        errno = rc;
        std::perror("pthread_setaffinity_np");
    }
}
