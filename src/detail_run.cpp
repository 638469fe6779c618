/*
 * Checks the CPU list before a run and turns the workers' raw tallies into one line of JSON after
 * it. The entry thread comes here three times in a fixed order: to read the list, to take the
 * first clock pair, and to print the record once the workers are joined, so the shared rows and
 * times are read without a lock. Waits stay in clock ticks until they are printed, when the rate
 * found between the two clock pairs turns them into nanoseconds.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "cpu_list.hpp"
#include "detail_run.hpp"
#include "detail_state.hpp"
#include "run_state.hpp"
#include "wait_clock.hpp"
#include "wait_histogram.hpp"

namespace {

constexpr int failure_status = 255;
// The two clock readings that give the rate are at least this far apart: their jitter, a
// few tens of nanoseconds, is then below a millionth of the span.
constexpr int64_t calibration_ns = 20000000;

// One instant on both clocks. The origins are unrelated, so only differences between two pairs
// mean anything.
struct clock_pair {
    uint64_t ticks;
    int64_t ns;
};
clock_pair clock_first;

// The ticks at the middle of a CLOCK_MONOTONIC reading: the two ticks around it bound it.
clock_pair read_clock_pair() {
    timespec now{};
    const uint64_t before = wait_clock_read();
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t after = wait_clock_read();
    // Halving the difference rather than the sum cannot overflow: 1000 before and 1060 after give
    // 1030.
    return {before + (after - before) / 2,
            static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec};
}

// Whether the counter runs at one rate whatever the CPU's frequency and sleep state (the
// invariant TSC of cpuid 0x80000007, the generic timer on aarch64 always).
bool clock_invariant() {
#if defined(__x86_64__)
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    // __get_cpuid returns 0 when the CPU lacks the leaf, so edx is tested only once it has been
    // filled.
    return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1U << 8)) != 0;
#else
    return true;
#endif
}

// The percentiles the record gives, by name.
struct percentile_name {
    const char *name;
    double fraction;
};
constexpr percentile_name percentiles[] = {
    {"p50", 0.50}, {"p90", 0.90}, {"p99", 0.99}, {"p99.9", 0.999}};

// All workers' waits together.
wait_count_t merged_counts[wait_buckets];

// JSON has no infinity or NaN: a figure that is one (no iterations) is null.
void print_figure(float figure) {
    if (std::isfinite(figure)) {
        std::printf("%.2f", static_cast<double>(figure));
    } else {
        std::printf("null");
    }
}

// A worker adds one count per lock taken, so this sum is also its number of acquisitions.
uint64_t counted(const wait_count_t *counts) {
    uint64_t total = 0;
    for (int b = 0; b < wait_buckets; b++) {
        total += counts[b];
    }
    return total;
}

// Percentiles are bucket middles capped at `longest`, which is exact, so none exceeds the maximum.
// Without any waits, each figure is 0.0.
void print_waits(const wait_count_t *counts, uint64_t longest, double ns_per_tick) {
    const uint64_t total = counted(counts);
    std::printf("\"wait_ns\":{");
    for (const percentile_name &p : percentiles) {
        const uint64_t ticks = wait_percentile(counts, total, p.fraction, longest);
        std::printf("\"%s\":%.1f,", p.name, static_cast<double>(ticks) * ns_per_tick);
    }
    std::printf("\"max\":%.1f}", static_cast<double>(longest) * ns_per_tick);
}

} // namespace

void detail_read_cpus(const char *text, int32_t num_threads) {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (sched_getaffinity(0, sizeof(usable), &usable) != 0) {
        std::perror("sched_getaffinity");
        std::exit(failure_status);
    }
    int64_t bad_cpu = 0;
    // The capacity is max_threads, not num_threads: a longer list is accepted, but its surplus
    // CPUs must be usable too.
    const int64_t listed = read_cpu_list(text, usable, detail.worker_cpu, max_threads, &bad_cpu);
    if (listed == cpu_list_malformed) {
        std::printf("Bad CPU list: %s (expected e.g. 0,2,4-7)\n", text);
        std::exit(failure_status);
    }
    if (listed == cpu_list_unusable) {
        std::printf("CPU %lld is not one this process can run on\n",
                    static_cast<long long>(bad_cpu));
        std::exit(failure_status);
    }
    // Tested after the two negative codes, which would otherwise pass for a short list.
    if (listed < num_threads) {
        std::printf("Too few CPUs listed (%lld for %d workers)\n", static_cast<long long>(listed),
                    num_threads);
        std::exit(failure_status);
    }
}

void detail_clock_start() {
    clock_first = read_clock_pair();
}

void detail_print_record(float fastest, float slowest) {
    clock_pair last = read_clock_pair();
    // A run of 5 ms sleeps 15 ms more. The rest never exceeds 20 ms, so it fits tv_nsec, and the
    // clocks are read again because the rate uses the span that really passed.
    if (last.ns - clock_first.ns < calibration_ns) {
        const int64_t rest = calibration_ns - (last.ns - clock_first.ns);
        const timespec pause{0, static_cast<long>(rest)};
        nanosleep(&pause, nullptr);
        last = read_clock_pair();
    }
    // For example, 50,000,000 ticks in 20,000,000 ns give 2.5e9 Hz, or 0.4 ns a tick.
    const double measured_hz = static_cast<double>(last.ticks - clock_first.ticks) * 1e9 /
                               static_cast<double>(last.ns - clock_first.ns);
#if defined(__aarch64__)
    // Here the register's stated rate converts the waits; the measured one is only printed beside
    // it.
    uint64_t frequency = 0;
    asm volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
    const double hz = static_cast<double>(frequency);
    const char *source = "cntvct_el0";
#else
    const double hz = measured_hz;
    const char *source = "rdtscp";
#endif
    const double ns_per_tick = 1e9 / hz;

    const int32_t workers = state.num_threads > 0 ? state.num_threads : 0;
    uint64_t longest = 0;
    uint64_t acquisitions = 0;
    uint64_t slowest_ns = 0;
    for (int32_t i = 0; i < workers; i++) {
        for (int b = 0; b < wait_buckets; b++) {
            // The merged counts start at zero and are only added to, so a second call would count
            // every wait twice.
            merged_counts[b] += detail.rows[i].counts[b];
        }
        longest = detail.rows[i].longest > longest ? detail.rows[i].longest : longest;
        acquisitions += counted(detail.rows[i].counts);
        slowest_ns = state.nsec[i] > slowest_ns ? state.nsec[i] : slowest_ns;
    }
    // Workers leave the barrier together, so the slowest one's time stands for the whole run:
    // 4,000,000 acquisitions in 2 s give 2,000,000 per second. Zero time gives 0.0, as JSON cannot
    // hold the infinity or NaN of a division.
    const double per_second =
        slowest_ns == 0 ? 0.0
                        : static_cast<double>(acquisitions) * 1e9 / static_cast<double>(slowest_ns);

    std::printf("{\"format\":\"contend-detail 1\",\"kind\":\"%s\",\"num_threads\":%d,"
                "\"num_iters\":%d,\"hold_count\":%d,\"wait_count\":%d,",
                CONTEND_LOCK_KIND, state.num_threads, state.num_iters, state.hold_count,
                state.wait_count);
    std::printf("\"clock\":{\"source\":\"%s\",\"hz\":%.0f,\"measured_hz\":%.0f,"
                "\"invariant\":%s},",
                source, hz, measured_hz, clock_invariant() ? "true" : "false");
    std::printf("\"figures\":[");
    print_figure(fastest);
    std::printf(",");
    print_figure(slowest);
    std::printf("],\"elapsed_ns\":%llu,\"acquisitions\":%llu,\"acquisitions_per_s\":%.1f,",
                static_cast<unsigned long long>(slowest_ns),
                static_cast<unsigned long long>(acquisitions), per_second);
    print_waits(merged_counts, longest, ns_per_tick);
    std::printf(",\"workers\":[");
    for (int32_t i = 0; i < workers; i++) {
        const detail_row &row = detail.rows[i];
        // The comma goes before each worker but the first, so none trails. `cpu` is the one
        // requested and `ran_on` the one observed; they can differ, since a worker whose binding
        // fails still runs.
        std::printf("%s{\"worker\":%d,\"cpu\":%d,\"ran_on\":%d,\"elapsed_ns\":%llu,"
                    "\"increments\":%llu,\"acquisitions\":%llu,",
                    i == 0 ? "" : ",", i, detail.worker_cpu[i], row.ran_on,
                    static_cast<unsigned long long>(state.nsec[i]),
                    static_cast<unsigned long long>(row.increments),
                    static_cast<unsigned long long>(counted(row.counts)));
        print_waits(row.counts, row.longest, ns_per_tick);
        std::printf("}");
    }
    std::printf("]}\n");
}
