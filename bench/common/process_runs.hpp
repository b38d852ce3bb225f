#pragma once
// Whole-process runs for the benchmarks that set our code beside an independent tool: each
// contender is one or more programs started one after another, timed from the first start
// to the last end (wall) and by the CPU time the kernel charged them and their children
// (user + system, from wait4, and each of the two), with the largest resident set any of them reached (VmHWM,
// sampled every 5 ms while each runs). The
// contenders take turns round by round (A B C, A B C, ...), so a change in the machine's
// load falls on all of them alike, and each is reported by its medians.

#include <functional>
#include <string>
#include <vector>

namespace cvh::bench {

using Command = std::vector<std::string>;

struct Run {
    double wall_s = 0;
    double cpu_s = 0;
    double user_s = 0;
    double sys_s = 0;
    long max_rss_kib = 0;
};

struct Contender {
    std::string name;
    std::vector<Command> commands;  // run in order; the first that fails ends the benchmark
    std::function<void()> prepare;  // untimed, before each run (may be empty)
};

struct Medians {
    std::string name;
    double wall_s = 0;
    double cpu_s = 0;
    double user_s = 0;
    double sys_s = 0;
    long max_rss_kib = 0;
};

// Runs the contenders `rounds` times each, alternating, and answers each one's medians in
// the order given. A command that fails (cannot start, or ends other than with status 0)
// ends the process with a message.
// One program to its end, its output dropped: what it cost. A program that cannot start
// or fails ends the process with a message.
Run run_one(const Command& args);

std::vector<Medians> alternate(int rounds, const std::vector<Contender>& contenders);

// Prints one line per contender (wall, CPU with its user and system parts, peak RSS, and MB/s of `bytes` by wall time)
// and the ratios of the first (ours) over each of the others, in wall and in CPU time:
// below 1.0, ours took less.
void print_table(const std::vector<Medians>& medians, double bytes);

// "load average: a, b, c" of /proc/loadavg, to say how busy the machine was.
std::string load_text();

// This program's own path, for starting itself in a measuring mode.
std::string self_path();

// Takes "--before PROGRAM" out of the arguments, wherever it stands, and
// answers PROGRAM (empty when absent): another build of the same benchmark (the one before
// a change), whose measuring modes then run as one more contender, alternated with ours.
std::string take_before_option(int& argc, char** argv);

}  // namespace cvh::bench
