// The process-wide state of one run, shared by the entry thread and the workers.
//
// Everything lives in one record so that the declared order, and with it the
// padding around the mutex, is the order in memory: separate globals could be
// placed anywhere by the compiler and linker, and a hot variable landing on the
// mutex's cache line would add false sharing to what is being measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "lock_kind.hpp"

// Capacity: the arrays below hold this many workers.
constexpr int32_t max_threads = 128;
// Half of RAND_MAX, rounded down: rand_r() / (scale_base / count) spans 0 to about 2 * count.
constexpr int32_t scale_base = 1073741823;
// The destructive-interference size: how far apart two hot objects must lie so that
// writing one never moves the line holding the other. 64 on x86-64, the line size. 128 on
// aarch64: its lines are 64 bytes, but several Arm server cores (Neoverse N1, Graviton2,
// Ampere Altra) have their L2 prefetcher fetch lines in adjacent pairs, so two words 64
// bytes apart still travel together; this is also why compilers' interference sizes for
// aarch64 exceed 64. Written out rather than taken from
// std::hardware_destructive_interference_size, whose value differs between compilers and
// versions: it would move the layout with the toolchain.
#if defined(__aarch64__)
constexpr std::size_t cache_line = 128;
#elif defined(__x86_64__)
constexpr std::size_t cache_line = 64;
#else
#error "no destructive-interference size chosen for this target"
#endif
// Counter words are this many words apart, so each worker's word has a line (a pair of
// lines on aarch64) of its own.
constexpr int32_t counter_stride = cache_line / sizeof(uint64_t);

struct alignas(cache_line) run_state {
    pthread_t tid[max_threads];
    // Only counter[i * counter_stride] is used, by worker i; the words between are spacing.
    volatile uint64_t counter[max_threads * counter_stride];
    unsigned char pad1[cache_line];
    lock_type mutex;
    unsigned char pad2[cache_line];
    pthread_barrier_t barrier;
    unsigned char pad3[cache_line];
    int32_t num_threads;
    int32_t num_iters;
    int32_t hold_count;
    int32_t wait_count;
    int32_t hold_scale;
    int32_t wait_scale;
    // Its own line: a worker that finishes early writes its slot while the others still
    // read the parameters above in every iteration.
    alignas(cache_line) uint64_t nsec[max_threads];
};

extern run_state state;

// The mutex shares no cache line with anything touched during the timed loop: the line
// holding its first byte starts inside pad1, the line holding its last byte ends inside pad2.
static_assert(offsetof(run_state, mutex) / cache_line * cache_line >= offsetof(run_state, pad1));
static_assert((offsetof(run_state, mutex) + sizeof(lock_type) - 1) / cache_line * cache_line +
                  cache_line <=
              offsetof(run_state, pad2) + cache_line);
static_assert(sizeof(lock_type) <= cache_line);
// Worker i's counter word starts a line of its own (the record itself is line-aligned).
static_assert(offsetof(run_state, counter) % cache_line == 0);
static_assert(counter_stride * sizeof(uint64_t) == cache_line);
static_assert(offsetof(run_state, nsec) % cache_line == 0);
