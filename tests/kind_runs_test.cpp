// What may differ between the lock kinds: a run completes (up to the full capacity),
// worker i is bound to CPU i, and each worker that cannot be bound says so once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

#include "contend_paths.hpp"
#include "process.hpp"
#include "run_state.hpp"

namespace {

// A thread of process `pid` in the order the kernel made its id: ids grow from the
// process's own, but wrap past pid_max on a machine that has made many processes (a long
// CI run), and a thread made after the wrap has a smaller id than the process.
using thread_key = std::pair<bool, long>; // (made after a wrap, id)

// Thread (in creation order) -> Cpus_allowed_list of every thread of process `pid`.
std::map<thread_key, std::string> allowed_cpus_by_thread(pid_t pid) {
    std::map<thread_key, std::string> result;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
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
                const long tid = std::stol(e->d_name);
                result[{tid < pid, tid}] = line.substr(line.find_first_not_of(" \t", 18));
            }
        }
    }
    closedir(d);
    return result;
}

// The iterations of a run with a worker on every CPU, shared among its workers: a fixed
// count each would grow the work with the machine, and a contended PI mutex's handover
// costs more the more waiters it has (15 workers of 20000 iterations each took a minute).
constexpr int shared_iterations = 20000;

std::string iterations_each(int workers) {
    return std::to_string(std::max(1, shared_iterations / workers));
}

class KindRuns : public ::testing::TestWithParam<std::string> {};

TEST_P(KindRuns, FullCapacityCompletesWithOneBindingErrorPerWorkerPastTheCpus) {
    spawn_options opts;
    opts.timeout_s = 120;
    const auto r = run_process(GetParam(), {std::to_string(max_threads), "300", "10", "10"}, opts);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), 1U) << r.out;
    const auto lines = split_lines(r.err);
    EXPECT_EQ(static_cast<int>(lines.size()), unpinnable_workers(max_threads)) << r.err;
    for (const auto &line : lines) {
        EXPECT_EQ(line, "pthread_setaffinity_np: Invalid argument");
    }
}

TEST_P(KindRuns, WorkersWithinTheCpusPrintNothingOnStderr) {
    const int n = pinnable_prefix();
    if (n == 0) {
        GTEST_SKIP() << "CPU 0 cannot be used here: every worker would report";
    }
    const auto r = run_process(GetParam(), {std::to_string(n), iterations_each(n), "100", "100"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(KindRuns, EachWorkerPastTheLastCpuReportsOnceAndTheRunCompletes) {
    const int n = pinnable_prefix() + 3;
    if (n > max_threads) {
        GTEST_SKIP() << "every worker index names a usable CPU on this machine";
    }
    const auto r = run_process(GetParam(), {std::to_string(n), iterations_each(n), "100", "100"});
    const auto lines = split_lines(r.err);
    EXPECT_EQ(static_cast<int>(lines.size()), unpinnable_workers(n));
    for (const auto &line : lines) {
        EXPECT_EQ(line, "pthread_setaffinity_np: Invalid argument");
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out).size(), 1U) << r.out;
}

TEST_P(KindRuns, WorkerIRunsOnCpuIAlone) {
    const int n = std::min(pinnable_prefix(), 8);
    if (n == 0) {
        GTEST_SKIP() << "CPU 0 cannot be used here: no worker can be bound";
    }
    // Long enough to be watched; killed once seen.
    const pid_t pid = start_process(GetParam(), {std::to_string(n), "2000000000", "100", "100"});
    ASSERT_GT(pid, 0) << "could not start " << GetParam();
    // Threads are listed in creation order and workers are created last, in index order
    // (a sanitizer runtime or an emulator may add threads of its own before them).
    auto workers_bound = [n, pid](const std::map<thread_key, std::string> &threads) {
        if (static_cast<int>(threads.size()) < n + 1 || threads.begin()->first.second != pid) {
            return false;
        }
        auto it = std::prev(threads.end(), n);
        for (int index = 0; index < n; index++, it++) {
            if (it->second != std::to_string(index)) {
                return false;
            }
        }
        return true;
    };
    std::map<thread_key, std::string> seen;
    bool all_bound = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!all_bound && std::chrono::steady_clock::now() < deadline) {
        seen = allowed_cpus_by_thread(pid);
        all_bound = workers_bound(seen);
        if (!all_bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string listing;
    for (const auto &[key, cpus] : seen) {
        listing += std::to_string(key.second) + ":" + cpus + " ";
    }
    EXPECT_TRUE(all_bound) << "threads (id:cpus) " << listing;
}

INSTANTIATE_TEST_SUITE_P(Executables, KindRuns, ::testing::ValuesIn(contend_executables()),
                         [](const auto &info) { return executable_name(info.param); });

} // namespace
