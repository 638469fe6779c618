// The command line as a user meets it: exact output, exit status and error lines. Every
// lock kind is built from the same main.cpp, so plain contend stands for all of them.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "contend_paths.hpp"
#include "process.hpp"
#include "run_state.hpp"

namespace {

const std::string usage_tail = " <num_threads> <num_iters> <hold_count> <wait_count>\n";
const std::string affinity_error = "pthread_setaffinity_np: Invalid argument";
const std::regex figures_line(R"(^[0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2}\n$)");
// 0.0f / 0.0f is the FPU's default NaN, which glibc prints with its sign: x86-64's has the
// sign bit set, aarch64's does not.
#if defined(__aarch64__)
const std::string nan_text = "nan";
#else
const std::string nan_text = "-nan";
#endif

process_result run(const std::vector<std::string> &args, spawn_options opts = {}) {
    return run_process(contend_default(), args, opts);
}

// A run that completed with `workers` workers: figures, one binding error per worker
// past the usable CPUs, status 0.
void expect_completed(const process_result &r, int workers) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, figures_line)) << r.out;
    const auto errors = split_lines(r.err);
    EXPECT_EQ(static_cast<int>(errors.size()), unpinnable_workers(workers)) << r.err;
    for (const auto &line : errors) {
        EXPECT_EQ(line, affinity_error);
    }
}

// What a run of `workers` workers says on stderr: one binding error per worker past the
// usable CPUs, nothing else.
std::string binding_errors(int workers) {
    std::string text;
    for (int i = 0; i < unpinnable_workers(workers); ++i) {
        text += affinity_error + "\n";
    }
    return text;
}

TEST(Cli, WrongArgumentCountPrintsUsageWithNameAsInvoked) {
    struct usage_case {
        std::string argv0;
        std::vector<std::string> args;
    };
    const std::vector<usage_case> cases = {
        {"contend", {}},
        {"/opt/bench/bin/contend", {"1", "2", "3"}},
        {"./my contend", {"1", "2", "3", "4", "5"}},
        {"contend", {"1"}},
        {"x", {"", "", "", "", "", "", ""}},
    };
    for (const auto &c : cases) {
        spawn_options opts;
        opts.argv0 = c.argv0;
        SCOPED_TRACE("argv[0] \"" + c.argv0 + "\", " + std::to_string(c.args.size()) +
                     " arguments");
        const auto r = run(c.args, opts);
        EXPECT_EQ(r.out, "Usage: " + c.argv0 + usage_tail);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
    }
}

TEST(Cli, RefusalsPrintOneLineAndExit255) {
    struct refusal_case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string too_many = "Too many threads (max " + std::to_string(max_threads) + ")\n";
    const std::string hold_range =
        "hold_count out of range (max " + std::to_string(scale_base) + ")\n";
    const std::string wait_range =
        "wait_count out of range (max " + std::to_string(scale_base) + ")\n";
    const std::vector<refusal_case> cases = {
        {{"129", "1", "1", "1"}, too_many},
        {{"\t 129", "1", "1", "1"}, too_many},
        {{"129junk", "1", "1", "1"}, too_many},
        {{"2147483647", "1", "1", "1"}, too_many},
        {{"4294967425", "1", "1", "1"}, too_many}, // 2^32 + 129: the low 32 bits count
        {{"129", "1", "0", "1073741824"}, too_many},
        {{"1", "1", "1073741824", "1"}, hold_range},
        {{"1", "1", "-1073741824", "1"}, hold_range},
        {{"1", "1", "-2147483648", "1"}, hold_range},
        {{"1", "1", "1073741824", "1073741824"}, hold_range},
        {{"1", "1", "1", "1073741824"}, wait_range},
        {{"0", "1", "1", "2147483647"}, wait_range},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        const auto r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
    }
}

TEST(Cli, WorkerCountIsReadLikeAtoi) {
    struct atoi_case {
        std::string text;
        int workers;
    };
    const std::vector<atoi_case> cases = {
        {" +2", 2},
        {"8x", 8},
        {"\n\t3", 3},
        {"4294967304", 8}, // 2^32 + 8
        {"x", 0},
        {"", 0},
        {"-3", 0},
        {"0", 0},
        {"+-1", 0},
        {"99999999999999999999", 0},  // saturates at 2^63-1: low 32 bits are -1
        {"-99999999999999999999", 0}, // saturates at -2^63: low 32 bits are 0
        {"2147483648", 0},            // low 32 bits are -2^31
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("num_threads \"" + c.text + "\"");
        const auto r = run({c.text, "2000", "10", "10"});
        if (c.workers == 0) {
            EXPECT_EQ(r.out, "0.00 0.00\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            expect_completed(r, c.workers);
            EXPECT_NE(r.out, "0.00 0.00\n");
        }
    }
}

TEST(Cli, IterationAndCountEdges) {
    struct edge_case {
        std::vector<std::string> args;
        std::string pattern;
    };
    const std::string any_figures = R"([0-9]+\.[0-9]{2} [0-9]+\.[0-9]{2}\n)";
    const std::string inf_or_nan = "(inf|" + nan_text + ") (inf|" + nan_text + ")\n";
    const std::vector<edge_case> cases = {
        // Nothing to divide by: a timed empty loop is inf, or nan if the clock did not move.
        {{"1", "0", "100", "100"}, inf_or_nan},
        {{"0", "0", "100", "100"}, nan_text + " " + nan_text + "\n"},
        // A negative product wraps to a huge unsigned divisor.
        {{"1", "-5", "100", "100"}, "0.00 0.00\n"},
        {{"1", "-2147483648", "1073741823", "1073741823"}, "0.00 0.00\n"},
        // A count of 0 is a phase without increments; both 0 leaves nothing to divide by.
        {{"1", "20000", "0", "100"}, any_figures},
        {{"1", "20000", "100", "0"}, any_figures},
        {{"1", "20000", "0", "0"}, inf_or_nan},
        // The range limits themselves are accepted (no iterations, so it stays quick).
        {{"1", "0", "1073741823", "-1073741823"}, inf_or_nan},
        {{"1", "-1", "1073741823", "-1"}, "0.00 0.00\n"},
        {{"1", "-1", "-1", "-1073741823"}, "0.00 0.00\n"},
        // A negative count does no increments but still counts in the nominal total.
        {{"1", "20000", "-5", "100"}, any_figures},
        // 20 digits saturate at 2^63-1, whose low 32 bits are -1: in range.
        {{"1", "20000", "99999999999999999999", "100"}, any_figures},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        const auto r = run(c.args);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern))) << r.out;
        // Silent, but for the worker that cannot be bound where CPU 0 is not ours.
        EXPECT_EQ(r.err, binding_errors(std::stoi(c.args[0])));
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Cli, OneWorkerGivesTwoEqualFigures) {
    const auto r = run({"1", "100000", "50", "50"});
    expect_completed(r, 1);
    const auto space = r.out.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(r.out.substr(0, space) + "\n", r.out.substr(space + 1));
    EXPECT_NE(r.out, "0.00 0.00\n");
}

TEST(Cli, FastestComesFirst) {
    const auto r = run({"2", "100000", "100", "100"});
    expect_completed(r, 2);
    const double fastest = std::stod(r.out);
    const double slowest = std::stod(r.out.substr(r.out.find(' ') + 1));
    EXPECT_LE(fastest, slowest);
    EXPECT_GT(fastest, 0.0);
}

TEST(Cli, FiguresAccountForTheWallTimeOfTheRun) {
    // Each figure times nominal increments is a worker's timed loop: never longer than the
    // process lived, and for the slowest worker, whose loop lasts until nearly the end of
    // the process's life, not far below it either (a figure off by a factor of two falls
    // under 0.5). Not so the fastest: on a busy machine an unfair lock may let one worker
    // through its loop long before the other.
    const int iters = 1000000;
    const int per_iter = 100 + 100;
    const auto started = std::chrono::steady_clock::now();
    const auto r = run({"2", std::to_string(iters), "100", "100"});
    const double wall_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started)
            .count();
    expect_completed(r, 2);
    const double incrs = static_cast<double>(iters) * per_iter;
    const double slowest_ns = std::stod(r.out.substr(r.out.find(' ') + 1)) * incrs;
    EXPECT_LE(slowest_ns, wall_ns * 1.01) << r.out << " in " << wall_ns << " ns";
    EXPECT_GE(slowest_ns, wall_ns * 0.6) << r.out << " in " << wall_ns << " ns";
}

TEST(Cli, FailedThreadCreationEndsTheRunInsteadOfHanging) {
#ifdef CONTEND_SANITIZED
    GTEST_SKIP() << "sanitizer runtimes need an unlimited address space";
#endif
#ifdef CONTEND_EMULATOR
    // The limit would bound the emulator's own mappings, not the program's: qemu user-mode
    // maps the guest's thread stacks as it likes, and the run is not refused.
    GTEST_SKIP() << "an address-space limit applies to the emulator, not to the program";
#endif
    // Each worker's stack is mapped from the address space: a small limit lets a few
    // workers start (and wait at the barrier) before creation fails.
    spawn_options opts;
    opts.address_space_limit = 64L << 20;
    opts.timeout_s = 20;
    const auto r = run({std::to_string(max_threads), "1000", "10", "10"}, opts);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    int create_errors = 0;
    for (const auto &line : split_lines(r.err)) {
        if (line.rfind("pthread_create: ", 0) == 0) {
            create_errors++;
            EXPECT_EQ(line, "pthread_create: Resource temporarily unavailable");
        } else {
            EXPECT_EQ(line, affinity_error);
        }
    }
    EXPECT_EQ(create_errors, 1) << r.err;
}

} // namespace
