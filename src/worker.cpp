#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

#include "affinity.hpp"
#include "run_state.hpp"
#include "worker.hpp"
#if defined(CONTEND_DETAIL)
#include <sched.h>

#include "detail_state.hpp"
#include "wait_clock.hpp"
#include "wait_histogram.hpp"
#endif

void *thread_func(void *arg) {
    const auto self = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
    unsigned int seed = static_cast<unsigned int>(self) * 100;
    const int32_t ctr_idx = self * counter_stride;
    volatile uint64_t &word = state.counter[ctr_idx];

#if defined(CONTEND_DETAIL)
    // contend-detail: this worker's own row, and its longest wait kept in a register.
    detail_row &row = detail.rows[self];
    uint64_t longest = 0;
#endif

    set_affinity(self);
    pthread_barrier_wait(&state.barrier);

    timespec start_time{};
    timespec end_time{};
    clock_gettime(CLOCK_MONOTONIC, &start_time);
    // Nothing but the loop between the two clock readings. Each increment is a volatile
    // load, an add and a volatile store, so none can be merged, kept in a register or
    // dropped. The hold length is drawn before the lock is taken, so the critical section
    // holds nothing but its increments.
    for (int32_t i = 0; i < state.num_iters; i++) {
        int32_t increments = rand_r(&seed) / state.wait_scale;
        for (int32_t j = 0; j < increments; j++) {
            word = word + 1;
        }
        increments = rand_r(&seed) / state.hold_scale;
#if defined(CONTEND_DETAIL)
        // contend-detail: the wait runs from just before the lock call to just after it
        // returns; it is counted after the unlock, so the critical section gains only the
        // second reading.
        const uint64_t asked = wait_clock_read();
#endif
        lock_acquire(&state.mutex);
#if defined(CONTEND_DETAIL)
        const uint64_t waited = wait_clock_read() - asked;
#endif
        for (int32_t j = 0; j < increments; j++) {
            word = word + 1;
        }
        lock_release(&state.mutex);
#if defined(CONTEND_DETAIL)
        row.counts[wait_bucket_of(waited)]++;
        longest = waited > longest ? waited : longest;
#endif
    }
    clock_gettime(CLOCK_MONOTONIC, &end_time);
#if defined(CONTEND_DETAIL)
    row.longest = longest;
    row.increments = word;
    row.ran_on = sched_getcpu();
#endif

    const int64_t elapsed =
        (static_cast<int64_t>(end_time.tv_sec) - start_time.tv_sec) * 1000000000 +
        (end_time.tv_nsec - start_time.tv_nsec);
    state.nsec[self] = static_cast<uint64_t>(elapsed);
    return nullptr;
}
