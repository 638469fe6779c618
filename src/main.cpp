#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "run_state.hpp"
#include "worker.hpp"
#if defined(CONTEND_DETAIL)
#include "detail_run.hpp"
#endif

// The lock kind this executable measures, as CMake names it (CONTEND_LOCK_KINDS), in a
// section of its own that is not loaded: contend-sweep reads a build's kind from here,
// whatever its file is called, and the code's layout is untouched. strip keeps it.
#ifndef CONTEND_LOCK_KIND
#error "CONTEND_LOCK_KIND: the build names each executable's lock kind"
#endif
asm(".pushsection .contend_lock_kind,\"\",@progbits\n"
    ".asciz \"" CONTEND_LOCK_KIND "\"\n"
    ".popsection");

namespace {

// Status 255, as the shell reports exit(-1).
constexpr int failure_status = 255;

// A count of 0 would divide by zero in every draw. INT32_MIN as the divisor truncates
// every value rand_r can return (0 to RAND_MAX) to 0, so such a phase does no increments
// while the worker still draws and locks exactly as for any other count.
int32_t scale_for(int32_t count) {
    return count == 0 ? INT32_MIN : scale_base / count;
}
static_assert(RAND_MAX / INT32_MIN == 0 && 0 / INT32_MIN == 0);

// Above this magnitude the scale is 0 and the spin lengths would be meaningless.
bool count_in_range(int32_t count) {
    return count >= -scale_base && count <= scale_base;
}

// atoi on purpose: users and scripts rely on its reading (a base-10 prefix, saturating,
// low 32 bits kept, nothing rejected), which strtol with checks would change.
int32_t read_number(const char *text) {
    return std::atoi(text); // NOLINT(cert-err34-c)
}

[[noreturn]] void fail_out(const char *what) {
    std::printf("%s out of range (max %d)\n", what, scale_base);
    std::exit(failure_status);
}

} // namespace

int main(int argc, char **argv) {
#if defined(CONTEND_DETAIL)
    if (argc != 6) {
        std::printf("Usage: %s <num_threads> <num_iters> <hold_count> <wait_count> <cpus>\n",
                    argv[0]);
        std::exit(failure_status);
    }
#else
    if (argc != 5) {
        std::printf("Usage: %s <num_threads> <num_iters> <hold_count> <wait_count>\n", argv[0]);
        std::exit(failure_status);
    }
#endif
    state.num_threads = read_number(argv[1]);
    state.num_iters = read_number(argv[2]);
    state.hold_count = read_number(argv[3]);
    state.wait_count = read_number(argv[4]);
    state.hold_scale = scale_for(state.hold_count);
    state.wait_scale = scale_for(state.wait_count);

    if (state.num_threads > max_threads) {
        std::printf("Too many threads (max %d)\n", max_threads);
        std::exit(failure_status);
    }
    if (!count_in_range(state.hold_count)) {
        fail_out("hold_count");
    }
    if (!count_in_range(state.wait_count)) {
        fail_out("wait_count");
    }
#if defined(CONTEND_DETAIL)
    detail_read_cpus(argv[5], state.num_threads);
#endif

    // Before any worker exists: a lock that cannot be made as asked ends the run.
    const int init_rc = lock_init(&state.mutex);
    if (init_rc != 0) {
        (void)std::fprintf(stderr, "%s: %s\n", lock_init_call, std::strerror(init_rc));
        std::exit(failure_status);
    }
    // glibc refuses only a count of 0 or above INT_MAX, which is what a count of no
    // workers or a negative one becomes: no worker then waits at the barrier, and such a
    // run reports its figures as it always has.
    const int barrier_rc =
        pthread_barrier_init(&state.barrier, nullptr, static_cast<unsigned>(state.num_threads));
    if (barrier_rc != 0 && state.num_threads > 0) {
        (void)std::fprintf(stderr, "pthread_barrier_init: %s\n", std::strerror(barrier_rc));
        std::exit(failure_status);
    }

#if defined(CONTEND_DETAIL)
    detail_clock_start();
#endif
    for (int32_t i = 0; i < state.num_threads; i++) {
        // The index travels by value in the start argument: no per-worker storage needed.
        void *index_arg =
            reinterpret_cast<void *>(static_cast<intptr_t>(i)); // NOLINT(performance-no-int-to-ptr)
        const int rc = pthread_create(&state.tid[i], nullptr, thread_func, index_arg);
        if (rc != 0) {
            // The workers already started wait at the barrier for one that will never
            // come: end the process rather than hang.
            (void)std::fprintf(stderr, "pthread_create: %s\n", std::strerror(rc));
            std::exit(failure_status);
        }
    }
    for (int32_t i = 0; i < state.num_threads; i++) {
        // Each handle is a worker's, joined once: a failure is a fault of this program,
        // and a worker not joined may not have written its time.
        const int join_rc = pthread_join(state.tid[i], nullptr);
        if (join_rc != 0) {
            (void)std::fprintf(stderr, "pthread_join: %s\n", std::strerror(join_rc));
            std::exit(failure_status);
        }
    }

    uint64_t min_nsec = state.nsec[0];
    uint64_t max_nsec = state.nsec[0];
    for (int32_t i = 1; i < state.num_threads; i++) {
        if (state.nsec[i] < min_nsec) {
            min_nsec = state.nsec[i];
        }
        if (state.nsec[i] > max_nsec) {
            max_nsec = state.nsec[i];
        }
    }

    // The nominal increments per worker; a negative product wraps to a huge divisor on
    // purpose, so a negative iteration count reports 0.00.
    const auto num_incrs = static_cast<uint64_t>(
        (static_cast<int64_t>(state.wait_count) + state.hold_count) * state.num_iters);
    // Single precision, as the figures have always been computed.
    const float fastest = static_cast<float>(min_nsec) / static_cast<float>(num_incrs);
    const float slowest = static_cast<float>(max_nsec) / static_cast<float>(num_incrs);
#if defined(CONTEND_DETAIL)
    detail_print_record(fastest, slowest);
#else
    std::printf("%.2f %.2f\n", static_cast<double>(fastest), static_cast<double>(slowest));
#endif
    return 0;
}
