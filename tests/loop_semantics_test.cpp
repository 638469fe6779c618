// What the workers really do, read out of the finished process with gdb: each worker's
// counter holds exactly the increments its random sequence asks for (two draws per
// iteration, wait first, a count of 0 or below drawing but not incrementing), and the one
// lock is taken once per iteration per worker.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "contend_paths.hpp"
#include "process.hpp"
#include "run_state.hpp"

namespace {

struct loop_case {
    int threads;
    int iters;
    int hold;
    int wait;
};

int32_t scale(int32_t count) {
    return count == 0 ? 0 : scale_base / count;
}

// The increments worker `self` must have made: its own rand_r sequence from seed
// self * 100, the same generator the benchmark links.
uint64_t expected_increments(int self, const loop_case &c) {
    unsigned int seed = static_cast<unsigned int>(self) * 100;
    const int32_t wait_scale = scale(c.wait);
    const int32_t hold_scale = scale(c.hold);
    uint64_t total = 0;
    for (int i = 0; i < c.iters; i++) {
        const int wait_draw = rand_r(&seed);
        const int hold_draw = rand_r(&seed);
        const int32_t wait_spins = wait_scale == 0 ? 0 : wait_draw / wait_scale;
        const int32_t hold_spins = hold_scale == 0 ? 0 : hold_draw / hold_scale;
        total += static_cast<uint64_t>(wait_spins > 0 ? wait_spins : 0);
        total += static_cast<uint64_t>(hold_spins > 0 ? hold_spins : 0);
    }
    return total;
}

// A cross build's executables are read through the emulator's gdb stub, by a gdb that
// knows the target; the lock's first argument is in the target's first argument register.
#ifdef CONTEND_EMULATOR
const std::string gdb = "gdb-multiarch";
#else
const std::string gdb = "gdb";
#endif
#ifdef CONTEND_EMULATOR
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif
#if defined(__aarch64__)
const std::string first_argument = "$x0";
#else
const std::string first_argument = "$rdi";
#endif

bool have_gdb() {
    return std::system(("command -v " + gdb + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs gdb with `args` on `binary` started with `run_args`, its output discarded: natively
// gdb starts it; under emulation the emulator starts it and waits for gdb on a socket.
process_result run_gdb(std::vector<std::string> args, const std::string &binary,
                       const std::string &run_args) {
    spawn_options opts;
    opts.timeout_s = 120;
    opts.host_program = true;
#ifdef CONTEND_EMULATOR
    char dir[] = "/tmp/contend-gdb-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return {};
    }
    const std::string socket = std::string(dir) + "/stub";
    args.insert(args.begin(), {"-ex", "target remote " + socket});
    args.insert(args.end(), {"-ex", "kill", binary});
    // The shell starts the emulator, waits (10 s at most) for its socket, runs gdb and
    // kills the emulator should gdb have left it waiting.
    const std::string script = std::string(CONTEND_EMULATOR) + " -g " + socket + " " + binary +
                               " " + run_args + " >/dev/null 2>&1 & q=$!; n=0; while [ ! -S " +
                               socket + " ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); " +
                               "done; " + gdb + " \"$@\"; s=$?; kill -9 $q 2>/dev/null; exit $s";
    std::vector<std::string> sh = {"-c", script, "sh"};
    sh.insert(sh.end(), args.begin(), args.end());
    auto r = run_process("/bin/sh", sh, opts);
    std::filesystem::remove_all(dir);
    return r;
#else
    args.insert(args.end(), {binary});
    std::vector<std::string> full = {gdb};
    full.insert(full.end(), args.begin(), args.end());
    // Natively gdb starts the run where under emulation it continues the waiting one.
    for (auto &a : full) {
        if (a == "continue") {
            a = "run " + run_args + " >/dev/null 2>&1";
        }
    }
    return run_process("/usr/bin/env", full, opts);
#endif
}

class LoopSemantics : public ::testing::TestWithParam<std::string> {};

TEST_P(LoopSemantics, CountersAndLockCallsMatchTheRandomSequence) {
#ifdef CONTEND_SANITIZED
    GTEST_SKIP() << "reads the release binary's memory layout";
#endif
    if (!have_gdb()) {
        // Under CI the set-up installed it: a test that quietly checks less must not pass.
        const char *ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) != "" && std::string(ci) != "0" &&
            std::string(ci) != "false") {
            FAIL() << gdb << " not installed; under CI no test skips for a missing tool";
        }
        GTEST_SKIP() << gdb << " not installed";
    }
    const bool spin = GetParam().ends_with("contend-spin");
    const std::string lock_fn = spin ? "pthread_spin_lock" : "pthread_mutex_lock";
    // At the very entry, where the first argument register still holds the lock's address
    // (gdb's aarch64 prologue analysis would place it past the point where x0 is reused).
    const std::string lock_location = emulated ? "*" + lock_fn : lock_fn;
    const std::vector<loop_case> cases = {
        {2, 400, 100, 100}, {1, 400, 0, 100}, {1, 400, 100, 0}, {2, 300, -5, 7},
        {1, 1000, 1, 1},    {2, 0, 100, 100}, {3, 50, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " " + std::to_string(c.iters) + " " +
                     std::to_string(c.hold) + " " + std::to_string(c.wait));
        const std::string mutex_at =
            "(char *)&state + " + std::to_string(offsetof(run_state, mutex));
        // qemu's user-mode gdb stub loses breakpoint hits of threads that run at once (400
        // of 2 workers' 800 lock calls, or a hang): there the lock calls are counted with
        // one worker alone, and the counters, read after the run, for every case.
        const bool count_locks = !emulated || c.threads == 1;
        std::vector<std::string> args = {"-q", "-batch", "-ex", "break exit"};
        if (count_locks) {
            args.insert(args.end(),
                        {"-ex",
                         "break " + lock_location + " if " + first_argument + " == " + mutex_at,
                         "-ex", "ignore 2 1000000000"});
        }
        args.insert(args.end(), {"-ex", "continue"});
        for (int i = 0; i < c.threads; i++) {
            const auto offset = offsetof(run_state, counter) +
                                static_cast<std::size_t>(i * counter_stride) * sizeof(uint64_t);
            args.push_back("-ex");
            args.push_back("printf \"COUNTER %d %lu\\n\", " + std::to_string(i) +
                           ", *(unsigned long *)((char *)&state + " + std::to_string(offset) + ")");
        }
        args.push_back("-ex");
        args.push_back("info breakpoints");
        const auto r = run_gdb(args, GetParam(),
                               std::to_string(c.threads) + " " + std::to_string(c.iters) + " " +
                                   std::to_string(c.hold) + " " + std::to_string(c.wait));
        ASSERT_FALSE(r.timed_out);

        for (int i = 0; i < c.threads; i++) {
            std::smatch m;
            const std::regex line("COUNTER " + std::to_string(i) + " ([0-9]+)");
            ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out << r.err;
            EXPECT_EQ(std::stoull(m[1]), expected_increments(i, c)) << "worker " << i;
        }
        if (!count_locks) {
            continue;
        }
        const long locks = static_cast<long>(c.threads) * c.iters;
        std::smatch hits;
        const bool hit = std::regex_search(
            r.out, hits,
            std::regex(lock_fn + ">[^\\n]*\\n[^\\n]*\\n\\s*breakpoint already hit "
                                 "([0-9]+) time"));
        const long seen = hit ? std::stol(hits[1]) : 0L;
        if (spin && c.threads > 1) {
            // glibc's x86-64 spin lock retries by jumping back to its own entry, so a
            // contended acquisition passes the breakpoint more than once.
            EXPECT_GE(seen, locks) << r.out;
        } else {
            EXPECT_EQ(seen, locks) << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Executables, LoopSemantics, ::testing::ValuesIn(contend_executables()),
                         [](const auto &info) { return executable_name(info.param); });

} // namespace
