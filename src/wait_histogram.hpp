// The log-linear histogram of lock waits that contend-detail keeps per worker.
//
// A wait is a count of clock ticks. Values below 64 have a bucket each; above, every
// power of two [2^k, 2^(k+1)) is cut into 32 equal buckets, so a bucket is between 1/64
// and 1/32 of its values wide (1.6 to 3.1 %) at every scale, from a few ticks to the
// largest 64-bit value. The bucket of a value is found without a branch or a table (a
// count of leading zeros, a shift and an add), cheap enough to run after every
// acquisition, and the histogram has a fixed size: nothing to allocate, nothing to grow.
#pragma once

#include <cstdint>

// 2^wait_sub_bits buckets per power of two.
constexpr int wait_sub_bits = 5;
constexpr uint64_t wait_sub_buckets = uint64_t{1} << wait_sub_bits;
// Powers 2^5 to 2^63, 32 buckets each, after the 32 exact buckets below 2^5.
constexpr int wait_buckets = (64 - wait_sub_bits + 1) * static_cast<int>(wait_sub_buckets);

// The bucket holding `ticks`: the value itself below 64; above, its leading six bits
// (from 32 to 63) after the power's shift, offset by 32 buckets a power.
constexpr int wait_bucket_of(uint64_t ticks) {
    const int top = 63 - __builtin_clzll(ticks | 1);
    const int shift = top > wait_sub_bits ? top - wait_sub_bits : 0;
    return shift * static_cast<int>(wait_sub_buckets) + static_cast<int>(ticks >> shift);
}

// The smallest value in `bucket`.
constexpr uint64_t wait_bucket_low(int bucket) {
    if (bucket < 2 * static_cast<int>(wait_sub_buckets)) {
        return static_cast<uint64_t>(bucket);
    }
    const int shift = bucket / static_cast<int>(wait_sub_buckets) - 1;
    const uint64_t lead =
        static_cast<uint64_t>(bucket % static_cast<int>(wait_sub_buckets)) + wait_sub_buckets;
    return lead << shift;
}

// The largest value in `bucket`.
constexpr uint64_t wait_bucket_high(int bucket) {
    return bucket + 1 == wait_buckets ? UINT64_MAX : wait_bucket_low(bucket + 1) - 1;
}

static_assert(wait_bucket_of(UINT64_MAX) == wait_buckets - 1);
static_assert(wait_bucket_low(wait_bucket_of(1000)) <= 1000 &&
              wait_bucket_high(wait_bucket_of(1000)) >= 1000);

// Acquisitions a worker makes are at most INT32_MAX (its iteration count), so 32-bit
// counts cannot overflow.
using wait_count_t = uint32_t;

// The value at rank ceil(fraction * total) among the `total` waits counted in `counts`
// (the nearest-rank percentile), as the middle of its bucket, and never above `longest`,
// the largest wait seen; 0 when nothing was counted. The middle is within half a bucket,
// at most 1.6 %, of every value the bucket holds.
inline uint64_t wait_percentile(const wait_count_t *counts, uint64_t total, double fraction,
                                uint64_t longest) {
    if (total == 0) {
        return 0;
    }
    auto rank = static_cast<uint64_t>(fraction * static_cast<double>(total));
    if (static_cast<double>(rank) < fraction * static_cast<double>(total)) {
        rank++;
    }
    if (rank == 0) {
        rank = 1;
    }
    uint64_t seen = 0;
    for (int b = 0; b < wait_buckets; b++) {
        seen += counts[b];
        if (seen >= rank) {
            const uint64_t low = wait_bucket_low(b);
            const uint64_t middle = low + (wait_bucket_high(b) - low) / 2;
            return middle < longest ? middle : longest;
        }
    }
    return longest;
}
