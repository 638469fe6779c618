// contend-detail's histogram of waits and its CPU list, as functions: the bucket of every
// value at the edges of its bucket, the width of each bucket, percentiles of known
// distributions, and the lists it must read and those it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cpu_list.hpp"
#include "wait_histogram.hpp"

namespace {

TEST(WaitHistogram, EveryBucketHoldsExactlyTheValuesFromItsLowToItsHigh) {
    uint64_t expected_low = 0;
    for (int b = 0; b < wait_buckets; b++) {
        const uint64_t low = wait_bucket_low(b);
        const uint64_t high = wait_bucket_high(b);
        ASSERT_EQ(low, expected_low) << "bucket " << b << " leaves a gap or overlaps";
        ASSERT_LE(low, high) << "bucket " << b;
        ASSERT_EQ(wait_bucket_of(low), b) << "low edge " << low;
        ASSERT_EQ(wait_bucket_of(high), b) << "high edge " << high;
        if (low > 0) {
            ASSERT_EQ(wait_bucket_of(low - 1), b - 1) << "below " << low;
        }
        expected_low = high + 1;
    }
    EXPECT_EQ(wait_bucket_high(wait_buckets - 1), UINT64_MAX);
}

TEST(WaitHistogram, BucketsAreExactBelow64AndAtMostAThirtySecondWideAbove) {
    for (int b = 0; b < wait_buckets; b++) {
        const uint64_t low = wait_bucket_low(b);
        const uint64_t width = wait_bucket_high(b) - low + 1;
        if (low < 64) {
            EXPECT_EQ(width, 1U) << "bucket " << b;
        } else {
            // Between 1/64 and 1/32 of the bucket's values: a few percent, at every scale.
            EXPECT_GE(low / width, 32U) << "bucket " << b;
            EXPECT_LE(low / width, 63U) << "bucket " << b;
        }
    }
}

struct filled_histogram {
    std::vector<wait_count_t> counts = std::vector<wait_count_t>(wait_buckets, 0);
    uint64_t total = 0;
    uint64_t longest = 0;

    void add(uint64_t ticks, uint64_t times = 1) {
        counts[wait_bucket_of(ticks)] += static_cast<wait_count_t>(times);
        total += times;
        longest = ticks > longest ? ticks : longest;
    }
    uint64_t at(double fraction) const {
        return wait_percentile(counts.data(), total, fraction, longest);
    }
};

// Within half a bucket (1/64) of the true value.
void expect_near_value(uint64_t found, uint64_t truth, const std::string &what) {
    const auto error = found > truth ? found - truth : truth - found;
    EXPECT_LE(error * 64, truth) << what << ": " << found << " for " << truth;
}

TEST(WaitHistogram, PercentilesOfKnownDistributions) {
    // 1 to 100000 once each: the nearest-rank p-th value is p * 100000.
    filled_histogram uniform;
    for (uint64_t v = 1; v <= 100000; v++) {
        uniform.add(v);
    }
    for (double p : {0.5, 0.9, 0.99, 0.999}) {
        expect_near_value(uniform.at(p), static_cast<uint64_t>(p * 100000), "uniform");
    }
    expect_near_value(uniform.at(1.0), 100000, "uniform p100");

    // Exact below 64: 1000 waits of 20 ticks and 10 of 50.
    filled_histogram small;
    small.add(20, 1000);
    small.add(50, 10);
    EXPECT_EQ(small.at(0.5), 20U);
    EXPECT_EQ(small.at(0.99), 20U);
    EXPECT_EQ(small.at(0.999), 50U);

    // A tail: 990 fast, 9 slow, 1 very slow; p99 is still fast, p99.9 slow.
    filled_histogram tail;
    tail.add(300, 990);
    tail.add(250000, 9);
    tail.add(40000000);
    expect_near_value(tail.at(0.99), 300, "tail p99");
    expect_near_value(tail.at(0.999), 250000, "tail p99.9");
    expect_near_value(tail.at(1.0), 40000000, "tail p100");

    // An exponential distribution of mean 2000: the p-th value is -2000 ln(1 - p).
    filled_histogram exponential;
    std::mt19937_64 random(7);
    std::exponential_distribution<double> draw(1.0 / 2000);
    std::vector<uint64_t> values;
    for (int i = 0; i < 200000; i++) {
        values.push_back(static_cast<uint64_t>(draw(random)) + 64);
        exponential.add(values.back());
    }
    std::sort(values.begin(), values.end());
    for (double p : {0.5, 0.9, 0.99, 0.999}) {
        const auto rank = static_cast<size_t>(std::ceil(p * values.size()));
        expect_near_value(exponential.at(p), values[rank - 1], "exponential");
    }
}

TEST(WaitHistogram, NoWaitsGiveZeroAndNoPercentilePassesTheLongest) {
    filled_histogram none;
    EXPECT_EQ(none.at(0.5), 0U);
    filled_histogram one;
    one.add(1000001); // the middle of its bucket lies above it
    EXPECT_EQ(one.at(0.5), 1000001U);
    EXPECT_EQ(one.at(0.999), 1000001U);
}

cpu_set_t cpus_from(std::initializer_list<int> cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return set;
}

TEST(CpuList, ReadsListsAndRangesInTheOrderWritten) {
    const cpu_set_t usable = cpus_from({0, 1, 2, 3, 4, 5, 6, 7, 130});
    struct list_case {
        const char *text;
        std::vector<int32_t> cpus;
    };
    const std::vector<list_case> cases = {
        {"", {}},
        {"3", {3}},
        {"0,2,4-7", {0, 2, 4, 5, 6, 7}},
        {"4-7,0", {4, 5, 6, 7, 0}},
        {"1,1,1", {1, 1, 1}},
        {"5-5,130", {5, 130}},
    };
    for (const auto &c : cases) {
        int32_t cpus[8] = {};
        int64_t bad = -7;
        const int64_t listed = read_cpu_list(c.text, usable, cpus, 8, &bad);
        ASSERT_EQ(listed, static_cast<int64_t>(c.cpus.size())) << c.text;
        EXPECT_EQ(std::vector<int32_t>(cpus, cpus + listed), c.cpus) << c.text;
        EXPECT_EQ(bad, -7) << c.text;
    }
    // Past the capacity the CPUs are counted and checked, not stored.
    int32_t two[2] = {};
    EXPECT_EQ(read_cpu_list("0-7", usable, two, 2, nullptr), 8);
    EXPECT_EQ(two[1], 1);
}

TEST(CpuList, RefusesMalformedListsAndCpusItCannotUse) {
    const cpu_set_t usable = cpus_from({0, 1, 2, 3});
    for (const char *text : {",", "0,", ",0", "1-", "-1", "3-1", "a", "0x1", " 1", "1 ", "1;2",
                             "0--2", "1234567890"}) {
        int32_t cpus[8] = {};
        int64_t bad = 0;
        EXPECT_EQ(read_cpu_list(text, usable, cpus, 8, &bad), cpu_list_malformed) << text;
    }
    struct unusable_case {
        const char *text;
        int64_t first_bad;
    };
    for (const auto &c : std::vector<unusable_case>{
             {"4", 4}, {"0,2-9", 4}, {"3,1024", 1024}, {"0-999999999", 4}, {"2,100000", 100000}}) {
        int32_t cpus[8] = {};
        int64_t bad = 0;
        EXPECT_EQ(read_cpu_list(c.text, usable, cpus, 8, &bad), cpu_list_unusable) << c.text;
        EXPECT_EQ(bad, c.first_bad) << c.text;
    }
}

} // namespace
