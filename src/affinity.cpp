#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <sched.h>

#include "affinity.hpp"
#if defined(CONTEND_DETAIL)
#include "detail_state.hpp"
#endif

void set_affinity(int32_t self) {
    // Worker i goes to CPU i, with no wrap-around: an index that names no usable CPU is
    // reported, so that the user sees the run was oversubscribed.
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
#if defined(CONTEND_DETAIL)
    // contend-detail: the CPU the command line gives this worker.
    CPU_SET(detail.worker_cpu[self], &cpuset);
#else
    CPU_SET(self, &cpuset);
#endif
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(cpuset), &cpuset);
    if (rc != 0) {
        // pthread functions return the error instead of setting errno; perror writes the
        // whole line in one piece, so lines from several workers do not interleave.
        errno = rc;
        std::perror("pthread_setaffinity_np");
    }
}
