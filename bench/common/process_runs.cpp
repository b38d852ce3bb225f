/*
 * Measures whole programs as child processes and condenses repeated runs into medians. Control
 * goes from the alternating loop to the single-run function, which spawns one command, polls it
 * until it is reaped and returns its cost. Those costs are added up per contender and round, and
 * become medians only after the last round, ready for the table printer. A command that fails
 * exits the whole process, so no partial results come back.
 */
#include "process_runs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

extern char** environ;

namespace cvh::bench {
namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// VmHWM of a running process, in KiB; 0 once it is gone.
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    // Also reached for a child that has exited but is not yet reaped, since its status has no Vm
    // lines. The caller keeps a maximum, so 0 changes nothing.
    return 0;
}


// Needs at least one value, and sorts its own copy. An even count averages the middle two, in
// whole numbers for long: {1, 2} gives 3 / 2 = 1.
template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// One program to its end, its output dropped; what wait4 says it cost.
Run run_one(const Command& args) {
    // These pointers borrow the strings in args, and the list must end in a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output is redirected; the child's error messages still appear.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // Searches PATH for a bare name such as curl. The error comes back as the result, not through
    // errno.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
        std::exit(1);
    }
    // The child's own peak, sampled while it runs: wait4's ru_maxrss would count this
    // process's memory too, which the child's start shares until its exec.
    long peak = 0;
    int status = 0;
    rusage usage{};
    for (;;) {
        // Returns 0 while the child runs, which leads to another sample and sleep; usage is filled
        // in when the child is reaped. The end may be noticed about 5 ms late, and wall time
        // includes that.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            std::fprintf(stderr, "cannot wait for %s\n", args[0].c_str());
            std::exit(1);
        }
        peak = std::max(peak, peak_rss_kib(pid));
        ::usleep(5000);
    }
    Run run;
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Death by a signal counts as failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    run.user_s = seconds(usage.ru_utime);
    run.sys_s = seconds(usage.ru_stime);
    run.cpu_s = run.user_s + run.sys_s;
    run.max_rss_kib = peak;
    return run;
}

std::vector<Medians> alternate(int rounds, const std::vector<Contender>& contenders) {
    std::vector<std::vector<Run>> runs(contenders.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t c = 0; c < contenders.size(); ++c) {
            if (contenders[c].prepare) contenders[c].prepare();
            // Times add up over the commands while the peak is their maximum: 300 and 200 KiB give
            // 300.
            Run total;
            for (const auto& command : contenders[c].commands) {
                const Run one = run_one(command);
                total.wall_s += one.wall_s;
                total.cpu_s += one.cpu_s;
                total.user_s += one.user_s;
                total.sys_s += one.sys_s;
                total.max_rss_kib = std::max(total.max_rss_kib, one.max_rss_kib);
            }
            runs[c].push_back(total);
            std::fprintf(stderr, "  round %d %-40s %.3f s wall, %.3f s CPU (%.3f user, %.3f system)\n", r + 1,
                         contenders[c].name.c_str(), total.wall_s, total.cpu_s, total.user_s, total.sys_s);
        }
    }
    std::vector<Medians> out;
    for (std::size_t c = 0; c < contenders.size(); ++c) {
        std::vector<double> wall, cpu, user, sys;
        std::vector<long> rss;
        for (const auto& run : runs[c]) {
            wall.push_back(run.wall_s);
            cpu.push_back(run.cpu_s);
            user.push_back(run.user_s);
            sys.push_back(run.sys_s);
            rss.push_back(run.max_rss_kib);
        }
        // Each median is taken separately, so user and system need not sum to CPU: user 1, 2, 3
        // with system 5, 1, 1 gives 2 and 1, but CPU 4.
        out.push_back({contenders[c].name, median(wall), median(cpu), median(user), median(sys), median(rss)});
    }
    return out;
}

void print_table(const std::vector<Medians>& medians, double bytes) {
    for (const auto& m : medians)
        std::printf("  %-46s %7.3f s wall %7.3f s CPU (%6.3f user %6.3f system) %8.1f MB/s  peak RSS %7.1f MiB\n",
                    m.name.c_str(), m.wall_s, m.cpu_s, m.user_s, m.sys_s, bytes / m.wall_s / 1e6,
                    static_cast<double>(m.max_rss_kib) / 1024.0);
    for (std::size_t i = 1; i < medians.size(); ++i)
        std::printf("  ratio %s / %s: wall %.3f, CPU %.3f\n", medians[0].name.c_str(), medians[i].name.c_str(),
                    medians[0].wall_s / medians[i].wall_s, medians[0].cpu_s / medians[i].cpu_s);
}

std::string load_text() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    char text[96];
    std::snprintf(text, sizeof text, "load average: %.2f, %.2f, %.2f", a, b, c);
    return text;
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string take_before_option(int& argc, char** argv) {
    // A trailing --before without a value is left in place.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != "--before") continue;
        std::string program = argv[i + 1];
        // Shifts the terminating null pointer down as well: with argc 4 and i 1, argv[3] and
        // argv[4] move to 1 and 2.
        for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        return program;
    }
    return {};
}

}  // namespace cvh::bench
