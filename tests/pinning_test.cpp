// Worker i is bound to CPU i, and each worker that cannot be bound says so once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "contend_paths.hpp"
#include "process.hpp"

namespace {

// Counts CPUs upward from 0 and stops at the first one that refuses a thread. If 0, 1 and 3 are
// usable the result is 2, and if CPU 0 is refused it is 0.
int pinnable_prefix() {
    int n = 0;
    while (n < 128 && cpu_usable(n)) {
        n++;
    }
    return n;
}

// Thread id -> Cpus_allowed_list of every thread of process `pid`.
std::map<long, std::string> allowed_cpus_by_thread(pid_t pid) {
    std::map<long, std::string> result;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    // A process that is already gone gives an empty map, which the polling caller treats as "not
    // bound yet".
    if (d == nullptr) {
        return result;
    }
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                // 18 is the length of the label, so the search skips only the whitespace behind
                // it. The numeric key makes the map sort 999 before 1000, which text order would
                // not.
                result[std::stol(e->d_name)] = line.substr(line.find_first_not_of(" \t", 18));
            }
        }
    }
    closedir(d);
    return result;
}

class Pinning : public ::testing::TestWithParam<std::string> {};

TEST_P(Pinning, WorkersWithinTheCpusPrintNothingOnStderr) {
    const int n = pinnable_prefix();
    ASSERT_GT(n, 0);
    const auto r = run_process(GetParam(), {std::to_string(n), "20000", "100", "100"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(Pinning, EachWorkerPastTheLastCpuReportsOnceAndTheRunCompletes) {
    const int n = pinnable_prefix() + 3;
    const auto r = run_process(GetParam(), {std::to_string(n), "2000", "100", "100"});
    // Each index is probed on its own because usable CPUs may follow a gap: with 0, 1 and 3
    // usable, n is 5 and workers 2 and 4 report, so 2 lines are expected.
    int expected = 0;
    for (int i = 0; i < n; i++) {
        expected += cpu_usable(i) ? 0 : 1;
    }
    const auto lines = split_lines(r.err);
    EXPECT_EQ(static_cast<int>(lines.size()), expected);
    for (const auto &line : lines) {
        EXPECT_EQ(line, "pthread_setaffinity_np: Invalid argument");
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out).size(), 1U) << r.out;
}

TEST_P(Pinning, WorkerIRunsOnCpuIAlone) {
    const int n = std::min(pinnable_prefix(), 8);
    ASSERT_GT(n, 0);
    // Long enough to be watched; killed once seen.
    const pid_t pid = start_process(GetParam(), {std::to_string(n), "2000000000", "100", "100"});
    std::map<long, std::string> seen;
    bool all_bound = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!all_bound && std::chrono::steady_clock::now() < deadline) {
        seen = allowed_cpus_by_thread(pid);
        // One entry thread plus n workers; a smaller count means creation is still under way.
        all_bound = static_cast<int>(seen.size()) == n + 1;
        int index = -1; // the entry thread has the lowest id and is never bound
        for (const auto &[tid, cpus] : seen) {
            // Text equality demands a single CPU: a worker not yet bound shows a list such as
            // "0-7" and keeps the loop polling.
            if (index >= 0 && cpus != std::to_string(index)) {
                all_bound = false;
            }
            index++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Killed and reaped before anything is asserted, since a failing ASSERT returns from the test
    // and would leave the long run going.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(all_bound) << "threads seen: " << seen.size();
    // Threads are numbered in creation order, and workers are created in index order.
    int index = -1;
    for (const auto &[tid, cpus] : seen) {
        if (index < 0) {
            EXPECT_EQ(tid, pid) << "the entry thread";
        } else {
            EXPECT_EQ(cpus, std::to_string(index)) << "worker " << index;
        }
        index++;
    }
}

INSTANTIATE_TEST_SUITE_P(Executables, Pinning, ::testing::ValuesIn(contend_executables()),
                         [](const auto &info) { return executable_name(info.param); });

} // namespace
