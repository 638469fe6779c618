/*
 * Starts programs for the tests and works out which CPUs a worker can be bound to. Both launchers
 * use the same helpers to choose the executable and its argument vector before they fork. One
 * gathers both output streams through pipes until they close or the deadline passes, then reaps
 * the child; the other discards output and returns with the child still running. The CPU counts
 * rest on binding a short-lived thread to each index, so expectations follow the machine in use.
 */
#include "process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "run_state.hpp"

namespace {

// A cross build's executables run through user-mode emulation (no binfmt_misc entry is
// assumed): the emulator is started instead, given the program's argv[0] and path.
#ifdef CONTEND_EMULATOR
const std::string emulator = CONTEND_EMULATOR;
const std::string emulator_argv0_option = "-0";
#endif

// What to exec for `path`: itself, or the emulator for a target program.
std::string program_for(const std::string &path, bool host_program) {
#ifdef CONTEND_EMULATOR
    return host_program ? path : emulator;
#else
    (void)host_program;
    return path;
#endif
}

// The vector borrows the strings' buffers, so path, argv0 and args must outlive it. Under
// emulation a target program gets the emulator, its option, argv0 and path ahead of args; a host
// program gets argv0 alone, as in a native build.
std::vector<char *> make_argv(const std::string &path, bool host_program, const std::string &argv0,
                              const std::vector<std::string> &args) {
    std::vector<char *> argv;
#ifdef CONTEND_EMULATOR
    if (!host_program) {
        for (const std::string *s : {&emulator, &emulator_argv0_option, &argv0, &path}) {
            argv.push_back(const_cast<char *>(s->c_str()));
        }
    } else {
        argv.push_back(const_cast<char *>(argv0.c_str()));
    }
#else
    (void)path;
    (void)host_program;
    argv.push_back(const_cast<char *>(argv0.c_str()));
#endif
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace

process_result run_process(const std::string &path, const std::vector<std::string> &args,
                           const spawn_options &opts) {
    process_result result;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original descriptors out of the new program; the copies dup2 makes
    // lack the flag and stay open as its stdout and stderr.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    const std::string argv0 = opts.argv0.empty() ? path : opts.argv0;
    // Prepared before the fork, so the child needs no allocation between fork and exec.
    auto argv = make_argv(path, opts.host_program, argv0, args);
    const std::string program = program_for(path, opts.host_program);
    const pid_t pid = fork();
    if (pid < 0) {
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        return result;
    }
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // Set in the child, so the tests' own process is not limited; the limit survives the exec.
        if (opts.address_space_limit > 0) {
            rlimit lim{static_cast<rlim_t>(opts.address_space_limit),
                       static_cast<rlim_t>(opts.address_space_limit)};
            setrlimit(RLIMIT_AS, &lim);
        }
        execvp(program.c_str(), argv.data());
        // Reached only if the exec failed. _exit skips exit handlers and the flushing of stdio
        // buffers copied from the parent, and the caller sees status 127.
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(opts.timeout_s * 1000));
    // Both pipes are watched together: draining one to its end first could leave the child blocked
    // on the other once that was full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Output read so far is kept when the time runs out.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            // poll skips negative descriptors, so a closed stream stays quiet. Any event, a
            // hang-up included, leads to a read, which returns the remaining data before end of
            // file.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (auto &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int wstatus = 0;
    // Reaps the child on every path out of the loop, the timeout included.
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.term_signal = WTERMSIG(wstatus);
    }
    return result;
}

// The caller owns the child and must end and reap it. A failed fork comes back as -1, while a
// failed exec shows only as exit status 127.
pid_t start_process(const std::string &path, const std::vector<std::string> &args) {
    auto argv = make_argv(path, false, path, args);
    const std::string program = program_for(path, false);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// A final newline adds no empty line, but blank lines inside the text count: "a\n\nb\n" gives "a",
// "" and "b", and empty text gives nothing.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool cpu_usable(int cpu) {
    // Tried, not read off the affinity mask: a thread may widen its mask to any CPU of
    // its cpuset (taskset narrows only the mask), and only CPUs outside the cpuset or
    // offline refuse a worker.
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return false;
    }
    int rc = -1;
    // The binding is tried on a thread of its own so that the caller's affinity stays as it was;
    // the join must come before rc is read.
    std::thread probe([cpu, &rc] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    });
    probe.join();
    return rc == 0;
}

// Looks at all n indices, gaps included: with CPUs 0, 1 and 3 usable, n = 5 gives 2.
int unpinnable_workers(int n) {
    int count = 0;
    for (int i = 0; i < n; i++) {
        count += cpu_usable(i) ? 0 : 1;
    }
    return count;
}

// Stops at the first refusal, so every index below the result can be bound; usable CPUs beyond a
// gap are not counted.
int pinnable_prefix() {
    int n = 0;
    while (n < max_threads && cpu_usable(n)) {
        n++;
    }
    return n;
}
