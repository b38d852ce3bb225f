#pragma once
// Everything a command body gets besides its arguments: the deployment, the folders, the
// operating-system services, the clock, the timings, the application handle and the stop
// flag. main() builds the production context once at start (the environment is read
// there and nowhere else); tests build their own, so each body can be given its own
// folders, processes and time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/stop.hpp"

namespace cvh {

// Where the launcher talks to. Built into the program (set at build time); there is no
// run-time override.
struct Deployment {
    std::string update_server;        // origin, no trailing slash: "https://host[:port]"
    std::string manifest_key_hex;     // Ed25519 public key of the manifest signer, 64 hex digits
    std::string updater_key_b64;      // minisign public key file, standard base64
    std::string relay_url;            // live relay base URL
    std::string steam_api_url;        // Steam Web API base URL
    std::string press_key_hex;        // Ed25519 public key of the press index signer, 64 hex digits
    std::string films_prefix;         // bytes the films index signer puts before the index it signs
    std::optional<std::filesystem::path> extra_ca;  // tests only: an extra trusted CA (PEM)
};

// The built-in deployment of the shipped launcher.
Deployment production_deployment();

// Environment variables the launcher honours, read once at start.
struct Environment {
    std::optional<std::string> pz_install_dir;   // PZ_INSTALL_DIR: an extra game-folder candidate
    std::optional<std::string> live_relay_url;   // CVH_LIVE_RELAY_URL: the relay base URL
};

// A running process as the system lists it. `names` holds the base names it goes by (on
// Linux the executable's and argv[0]'s; on Windows the image name), in any letter case.
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::vector<std::string> names;
};

// One process followed by its id (Linux: a pidfd; Windows: a process handle), so whether it
// still runs is told without listing every process, and a process id the system hands out
// again can never be taken for it.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    // False once the process has ended (a zombie counts as ended).
    virtual bool running() const = 0;
    // The base names it goes by now, as processes() would list them. A process can start
    // another program in place (on Linux a fork runs its parent's program until its exec),
    // so they are read anew on every call (Linux: from /proc/<pid>, checked against the
    // handle; Windows: the image name). Nothing once it has ended or when they cannot be read.
    virtual std::optional<std::vector<std::string>> names() const = 0;
};

// The operating system's services that a body may use. Production has one per system;
// tests hand in fakes or the real one. Every call is safe from any thread.
class Platform {
public:
    virtual ~Platform() = default;
    // Live processes (zombies left out).
    virtual std::vector<ProcessEntry> processes() const = 0;
    // A handle on the running process `pid`; nothing when it has ended or this system
    // cannot follow a process by its id (the caller then keeps to processes()).
    virtual std::unique_ptr<ProcessHandle> open_process(std::uint32_t pid) const {
        (void)pid;
        return nullptr;
    }
    // Starts `program` with `args` detached from the launcher (its own session, no window,
    // standard streams to the null device), from an argument list and never through a
    // shell; the child is reaped when it ends. Answers its process id.
    virtual Result<std::uint32_t> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) const = 0;
    // The system's short (ASCII-only) form of an existing path; nothing when it has none.
    // Linux has no short names: the path comes back unchanged.
    virtual std::optional<std::filesystem::path> short_path(const std::filesystem::path& path) const = 0;
    // Whether paths handed to the game must be ASCII (Windows: its Java start-up reads
    // them in the ANSI code page). Linux passes UTF-8 paths through: no.
    virtual bool game_needs_ascii_paths() const = 0;
    // Hands a URI to the desktop's handler (argument list, never a shell).
    virtual Status open_uri(const std::string& uri) const = 0;
};

// A platform that has no processes, starts nothing and opens nothing, for tests that
// never reach the system.
std::shared_ptr<const Platform> null_platform();

// Time as the launcher sees it. Production reads the system's clocks; tests advance their
// own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Waits `d` or until `stop` is asked; answers false when stopped (a wait must not hold
    // a stopping session).
    virtual bool sleep_for(std::chrono::steady_clock::duration d, const StopToken& stop) const = 0;
};
std::shared_ptr<const Clock> system_clock();

// Poll intervals, waits and time-outs; each field holds its production value and tests
// inject short ones.
struct Timings {
    // Downloads through the shared client (fetch_bytes): connect and no-progress read
    // time-outs of each request, and the pause unit between attempts (attempt k is
    // followed by a pause of k units: 1 s, then 2 s).
    std::chrono::milliseconds download_connect_timeout{10'000};
    std::chrono::milliseconds download_read_timeout{30'000};
    std::chrono::milliseconds fetch_retry_pause{1'000};
    // Download progress reaches the page at most this often.
    std::chrono::milliseconds progress_interval{250};

    // The game's start and its patch stamp after Steam was asked to start it.
    std::chrono::milliseconds start_wait{120'000};
    std::chrono::milliseconds start_poll{500};
    std::chrono::milliseconds stamp_wait{180'000};
    std::chrono::milliseconds stamp_poll{750};
    // The game counts as gone for good once it has been missing this long, and no sooner
    // than this long after the launch (Steam may relaunch it in between).
    std::chrono::milliseconds gone_missing_for{20'000};
    std::chrono::milliseconds gone_after_launch{90'000};
    // How often the join outcome and the process are looked at while the game runs.
    std::chrono::milliseconds join_poll{3'000};

    // The refresh threads while the game runs: first wait and the period after each run
    // (both waits end at once at the session's stop).
    std::chrono::milliseconds press_first_wait{120'000};
    std::chrono::milliseconds press_period{120'000};
    std::chrono::milliseconds films_first_wait{30'000};
    std::chrono::milliseconds films_period{300'000};

    // The local link: accept polling, the pause after a failed accept, and the time a new
    // connection has to prove the key.
    std::chrono::milliseconds link_accept_poll{100};
    std::chrono::milliseconds link_accept_error_pause{500};
    std::chrono::milliseconds link_handshake_timeout{5'000};

    // The live relay: connect and whole-request limits of each request; the cast
    // uploader's first pause after a failed upload (doubled for each later attempt); the
    // watch's pause after a failed request, its head refresh while segments come, its head
    // refresh while the next segment is missing, and its poll for that segment.
    std::chrono::milliseconds relay_connect_timeout{5'000};
    std::chrono::milliseconds relay_request_timeout{15'000};
    std::chrono::milliseconds upload_retry_pause{500};
    std::chrono::milliseconds watch_retry_pause{1'000};
    std::chrono::milliseconds watch_head_refresh{4'000};
    std::chrono::milliseconds watch_missing_head_refresh{1'500};
    std::chrono::milliseconds watch_missing_poll{500};

    // The server query's budget.
    std::chrono::milliseconds query_budget{3'000};
    // How long closing the launcher waits for running tasks (a session's restore) to end.
    std::chrono::milliseconds shutdown_grace{5'000};
};

struct Context {
    Deployment deployment;
    Folders folders;
    Environment environment;
    std::shared_ptr<const Platform> platform = null_platform();
    std::shared_ptr<const Clock> clock = system_clock();
    Timings timings;
    std::shared_ptr<AppHandle> app;  // null where a body has no application context
    StopToken stop;                  // the session's stop flag; never stopped by default
};

}  // namespace cvh
