#pragma once
// The launcher as a test drives it from outside: cvh-test-bridge started as a child process
// with its own HOME, data folder and program search path, commands sent over its loopback
// HTTP channel, and the events it emits collected from its event stream.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvh::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A command's answer: the value, or the rejection text.
struct Answer {
    bool ok = false;
    Json value;         // with ok
    std::string error;  // without ok
};

// One "play-progress" event, and when the test received it.
struct Step {
    std::string step;
    std::string detail;
    std::chrono::steady_clock::time_point at{};
};

struct BridgeOptions {
    fs::path home;      // HOME
    fs::path xdg_data;  // XDG_DATA_HOME
    fs::path path_dir;  // the only entry of PATH
    fs::path stderr_file;
    std::vector<std::string> args;  // after --port 0
    fs::path program;               // empty: the cvh-test-bridge of this build
    // A program that runs `program` (wine, for the Windows build's bridge), and more of the
    // environment (what that program needs: WINEPREFIX, say). With a wrapper PATH is the
    // system's, since the wrapper needs its own tools; the bridge's own search path does
    // not come from it then.
    fs::path wrapper;
    std::vector<std::string> env;
};

class Bridge {
public:
    explicit Bridge(const BridgeOptions& options);
    ~Bridge();  // closes stdin and waits for the end (SIGKILL after a while)
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    std::uint16_t port() const { return port_; }
    // Sends one command and waits for its answer (a `play` lasts the whole session).
    Answer invoke(const std::string& cmd, const Json& args = Json::object()) const;

    // Every "play-progress" event seen so far, in order.
    std::vector<Step> steps() const;
    // Waits until an event satisfies `pred` (called on each new event, in order); true
    // when one did within the time.
    bool wait_step(const std::function<bool(const Step&)>& pred, std::chrono::milliseconds timeout) const;
    bool wait_step(const std::string& step, std::chrono::milliseconds timeout) const {
        return wait_step([&](const Step& s) { return s.step == step; }, timeout);
    }

    // Ends the bridge at once, as a crash or the task manager would.
    void kill_now();

private:
    void read_events(int fd);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int events_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread events_thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Step> steps_;
    bool events_closed_ = false;
};

// The step keys in order with repeats of the same key in a row folded into one.
std::vector<std::string> step_keys(const std::vector<Step>& steps);
// Every step and its detail, a line each, for a failure message.
std::string dump_steps(const std::vector<Step>& steps);
// Whether the answer is a success whose "notes" hold `note`.
bool has_note(const Answer& a, const std::string& note);

}  // namespace cvh::e2e
