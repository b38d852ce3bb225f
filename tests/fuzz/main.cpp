// cvh-fuzz <target|all> --inputs N --seed S [--out DIR] [--hang-seconds T]
// cvh-fuzz <target> --replay FILE
// cvh-fuzz --list
//
// Runs each target's seeds, then N mutated inputs (fewer for the costly targets), all
// drawn from S. On a finding the input is written to DIR (default: the current folder)
// as cvh-fuzz-<target>-s<S>-<n>.bin and the run ends non-zero; a sanitizer report or a
// crash writes the same file before the process dies.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
// Set where the compiler announces AddressSanitizer or ThreadSanitizer; it gates the death
// callback below, because that interface exists only when the sanitizer runtime is linked in.
#define CVH_FUZZ_SANITIZER 1
#endif

#include "fuzz.hpp"
#include "mutate.hpp"

namespace cvh::fuzz {
namespace {

// What runs now, for the crash handlers: they may only make async-signal-safe calls, so
// the file name is made before each target starts and the input is kept as it is.
struct Current {
    // Points into the caller's buffer without owning it, so the input must stay alive and unmoved
    // while the reader runs.
    std::atomic<const std::uint8_t*> data{nullptr};
    std::atomic<std::size_t> size{0};
    std::atomic<std::uint64_t> index{0};
    char path_prefix[4096] = {};
};
// Static storage starts zeroed, so path_prefix is a terminated string even before the first
// set_prefix.
Current g_current;
// Lets one input file be written per target: the first writer takes the flag and later calls
// return at once, as when a sanitizer report is followed by SIGABRT. set_prefix clears it for the
// next target.
std::atomic<bool> g_written{false};

// Appends v in decimal using only the stack, since snprintf is not async-signal-safe. Digits come
// out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3 and appended as "305".
// The do loop makes 0 print as "0", and 24 places hold the 20 digits of the largest 64-bit value.
void append_number(char* buf, std::size_t cap, std::uint64_t v) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    std::size_t len = std::strlen(buf);
    while (n > 0 && len + 1 < cap) buf[len++] = digits[--n];
    buf[len] = '\0';
}

// Writes the running input; safe inside a signal handler. Answers whether it did.
bool write_current_input() {
    // The exchange tests and sets in one step, so of the hang watcher and a crashing thread only
    // one goes on to write.
    if (g_written.exchange(true)) return false;
    const std::uint8_t* data = g_current.data.load();
    // An empty vector may have a null data pointer, so null is refused only when the size says
    // there are bytes; an empty input still gets its empty file.
    if (data == nullptr && g_current.size.load() != 0) return false;
    char path[4200];
    std::strncpy(path, g_current.path_prefix, sizeof path - 1);
    path[sizeof path - 1] = '\0';
    // Stopping 8 bytes short of the buffer's end keeps room for ".bin" and the terminator.
    append_number(path, sizeof path - 8, g_current.index.load());
    std::strncat(path, ".bin", sizeof path - std::strlen(path) - 1);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // write may accept only part of the bytes, so the loop moves on by what was taken.
    std::size_t left = g_current.size.load();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    static const char msg[] = "cvh-fuzz: the input is in ";
    (void)!::write(2, msg, sizeof msg - 1);
    (void)!::write(2, path, std::strlen(path));
    (void)!::write(2, "\n", 1);
    return true;
}

// Saves the input, then raises the same signal with its default action, so the parent sees the
// process die of the original signal rather than exit normally.
void on_fatal_signal(int sig) {
    write_current_input();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

#ifdef CVH_FUZZ_SANITIZER
void on_sanitizer_death() { write_current_input(); }
#endif

void install_crash_handlers() {
    // SIGABRT is included so that a failed assert or std::terminate also leaves its input behind.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESETHAND makes a second fault inside the handler fatal instead of recursive, and
        // SA_NODEFER leaves the signal unblocked so that the raise takes effect at once.
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(sig, &sa, nullptr);
    }
    // A peer that went away must be an error of the reader, not the end of the run.
    ::signal(SIGPIPE, SIG_IGN);
#ifdef CVH_FUZZ_SANITIZER
    // A sanitizer can end the process after its report without raising one of the signals above,
    // so it needs a hook of its own.
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

// Ends the run when one input takes far longer than any reader should (a loop that never
// ends); off with 0.
class HangWatch {
public:
    explicit HangWatch(unsigned seconds) : seconds_(seconds) {
        if (seconds_ > 0) thread_ = std::thread([this] { watch(); });
    }
    // done_ is set under the mutex so that the watcher cannot miss the wake-up between testing it
    // and going to sleep. The join must come before the members the thread uses are destroyed.
    ~HangWatch() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Called after each input. Relaxed order is enough, because the watcher only asks whether the
    // count changed and reads no other data through it.
    void tick() { ticks_.fetch_add(1, std::memory_order_relaxed); }

private:
    void watch() {
        std::unique_lock lock(m_);
        std::uint64_t last = ticks_.load();
        // wait_for answers false on a timeout and true once done_ is set. Since the count is
        // sampled once per period, a stuck input is caught after between one and two periods: with
        // 300 s, one that starts 10 s into a period is reported 590 s after its start.
        while (!cv_.wait_for(lock, std::chrono::seconds(seconds_), [&] { return done_; })) {
            const std::uint64_t now = ticks_.load();
            if (now == last) {
                std::fprintf(stderr, "cvh-fuzz: one input has run for over %u s\n", seconds_);
                write_current_input();
                // The main thread is still inside the reader, so the process leaves without
                // running destructors or exit handlers that could wait on it. Code 3 tells a hang
                // from a finding (1) and from a usage or setup error (2).
                std::_Exit(3);
            }
            last = now;
        }
    }
    unsigned seconds_;
    std::atomic<std::uint64_t> ticks_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The defaults of a run that names only a target. When replay is set, inputs and hang_seconds go
// unused.
struct Options {
    std::string target;
    std::uint64_t inputs = 1000;
    std::uint64_t seed = 1;
    std::string out = ".";
    unsigned hang_seconds = 300;
    std::optional<std::string> replay;
    bool list = false;
};

// Accepts plain decimal digits that fill the whole argument: "12x", "-1", an empty string and a
// value beyond 64 bits are all refused.
bool parse_number(const char* text, std::uint64_t& out) {
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, out);
    return ec == std::errc{} && p == end;
}

// Answers nothing for an unknown option, a missing or malformed value, a second target, or no
// target without --list; main then prints the usage.
std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value, so the loop does not read it again as an option or target.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        std::uint64_t n = 0;
        if (a == "--list") {
            o.list = true;
        } else if (a == "--inputs" || a == "--seed" || a == "--hang-seconds") {
            const char* v = value();
            if (v == nullptr || !parse_number(v, n)) return std::nullopt;
            if (a == "--inputs") o.inputs = n;
            else if (a == "--seed") o.seed = n;
            else o.hang_seconds = static_cast<unsigned>(n);
        } else if (a == "--out" || a == "--replay") {
            const char* v = value();
            if (v == nullptr) return std::nullopt;
            (a == "--out" ? o.out : o.replay.emplace()) = v;
        } else if (!a.starts_with("--") && o.target.empty()) {
            o.target = a;
        } else {
            return std::nullopt;
        }
    }
    if (!o.list && o.target.empty()) return std::nullopt;
    return o;
}

// values and errors add up to inputs, except after a finding, which is counted in inputs alone.
struct Tally {
    std::uint64_t inputs = 0, values = 0, errors = 0;
};

// Runs one input; false (after writing it) on a finding.
bool run_one(const std::string& target, Runner& runner, const Bytes& input, std::uint64_t index, Tally& tally) {
    // Published before the reader starts, so a crash at any point inside it finds this input.
    g_current.data.store(input.data());
    g_current.size.store(input.size());
    g_current.index.store(index);
    ++tally.inputs;
    try {
        (runner.run(Input(input)) == Outcome::Value ? tally.values : tally.errors) += 1;
        return true;
    } catch (const Finding& f) {
        std::fprintf(stderr, "cvh-fuzz: %s input %llu: %s\n", target.c_str(),
                     static_cast<unsigned long long>(index), f.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cvh-fuzz: %s input %llu: unexpected exception: %s\n", target.c_str(),
                     static_cast<unsigned long long>(index), e.what());
    } catch (...) {
        std::fprintf(stderr, "cvh-fuzz: %s input %llu: unexpected exception of an unknown type\n", target.c_str(),
                     static_cast<unsigned long long>(index));
    }
    // The exception paths meet here, with input still alive in the caller for the write.
    write_current_input();
    return false;
}

// Builds the part of the file name that is fixed for a target: seed 7 on news in the current
// folder gives "./cvh-fuzz-news-s7-", to which the writer adds the index and ".bin".
void set_prefix(const Options& o, const std::string& target) {
    const std::string p = o.out + "/cvh-fuzz-" + target + "-s" + std::to_string(o.seed) + "-";
    std::strncpy(g_current.path_prefix, p.c_str(), sizeof g_current.path_prefix - 1);
    g_written.store(false);
}

int run(const Options& o) {
    std::vector<TargetDef> targets;
    add_core_targets(targets);
    add_signed_targets(targets);
    add_live_targets(targets);
    add_play_targets(targets);
    add_content_targets(targets);
    if (o.list) {
        for (const auto& t : targets) std::printf("%-10s %s\n", t.name.c_str(), t.reader.c_str());
        return 0;
    }
    // Holds pointers into targets, which must not grow from here on.
    std::vector<const TargetDef*> chosen;
    for (const auto& t : targets)
        if (o.target == "all" || o.target == t.name) chosen.push_back(&t);
    if (chosen.empty()) {
        std::fprintf(stderr, "cvh-fuzz: no target %s (see --list)\n", o.target.c_str());
        return 2;
    }
    if (o.replay) {
        if (chosen.size() != 1) {
            std::fprintf(stderr, "cvh-fuzz: --replay needs one target\n");
            return 2;
        }
        auto runner = chosen[0]->make();
        const Bytes input = read_whole(*o.replay);
        // The added "-replay" keeps a finding that shows again from overwriting the file being
        // replayed.
        set_prefix(o, chosen[0]->name + "-replay");
        Tally t;
        if (!run_one(chosen[0]->name, *runner, input, 0, t)) return 1;
        std::printf("cvh-fuzz: %s replay: %s\n", chosen[0]->name.c_str(), t.values ? "a value" : "an error");
        return 0;
    }

    HangWatch hang(o.hang_seconds);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        const TargetDef& def = *chosen[k];
        set_prefix(o, def.name);
        auto runner = def.make();
        // Each target draws from its own stream, so one target's inputs do not depend on
        // which others run before it.
        std::uint64_t stream = o.seed * 1000003ull;
        // Mixes the name into the seed by multiply and add, wrapping at 64 bits: seed 1 with
        // "news" starts at 1000003, and the 'n' (110) makes it 131000503. Renaming a target
        // therefore changes its inputs.
        for (char c : def.name) stream = stream * 131 + static_cast<unsigned char>(c);
        Rng rng(stream);
        Tally tally;
        std::uint64_t index = 0;
        bool ok = true;
        // Seeds run unchanged first and share one index with the mutants: with 4 seeds they are 0
        // to 3 and the first mutant is 4.
        for (const Bytes& s : runner->seeds) {
            ok = run_one(def.name, *runner, s, index++, tally);
            hang.tick();
            if (!ok) break;
        }
        // A cost of 2 turns 1000 inputs into 500, and even --inputs 0 runs one mutant.
        const std::uint64_t n = std::max<std::uint64_t>(1, o.inputs / def.cost);
        for (std::uint64_t i = 0; ok && i < n; ++i) {
            const Bytes input = mutate(rng, runner->seeds, runner->dictionary);
            ok = run_one(def.name, *runner, input, index++, tally);
            hang.tick();
        }
        total += tally.inputs;
        std::printf("cvh-fuzz: %s %llu inputs (%llu values, %llu errors)\n", def.name.c_str(),
                    static_cast<unsigned long long>(tally.inputs), static_cast<unsigned long long>(tally.values),
                    static_cast<unsigned long long>(tally.errors));
        std::fflush(stdout);
        // The first finding ends the whole run, so later targets are not started.
        if (!ok) return 1;
    }
    std::printf("cvh-fuzz: total %llu inputs, seed %llu\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(o.seed));
    return 0;
}

}  // namespace
}  // namespace cvh::fuzz

int main(int argc, char** argv) {
    auto o = cvh::fuzz::parse_args(argc, argv);
    if (!o) {
        std::fprintf(stderr,
                     "usage: cvh-fuzz <target|all> --inputs N --seed S [--out DIR] [--hang-seconds T]\n"
                     "       cvh-fuzz <target> --replay FILE\n"
                     "       cvh-fuzz --list\n");
        return 2;
    }
    cvh::fuzz::install_crash_handlers();
    try {
        return cvh::fuzz::run(*o);
    } catch (const std::exception& e) {
        // A target that cannot set itself up (no scratch folder, no socket).
        std::fprintf(stderr, "cvh-fuzz: %s\n", e.what());
        return 2;
    }
}
