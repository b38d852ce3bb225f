// Linux: folders from HOME and XDG_DATA_HOME, processes from /proc (one followed through a
// pidfd), detached spawns with posix_spawn, no short names, links through xdg-open.
#include "platform/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/paths.hpp"
#include "core/text.hpp"

extern char** environ;

namespace cvh::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_or_none(const std::optional<fs::path>& p) {
    if (!p || p->empty() || !p->is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> env_path(const char* name) {
    auto v = env_text(name);
    if (!v) return std::nullopt;
    return fs::path(*v);
}

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The base name of a path text ("/a/b/ProjectZomboid64" -> "ProjectZomboid64").
std::string base_name(std::string_view text) {
    auto slash = text.find_last_of('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// The process's state letter from /proc/<pid>/stat (after the last ')'); '?' if unreadable.
char process_state(const fs::path& proc) {
    auto stat = read_file(proc / "stat");
    if (!stat) return '?';
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return '?';
    return (*stat)[close + 2];
}

// The names a live process goes by, from its /proc folder: the executable's base name and
// argv[0]'s; nothing for a zombie or a process that has gone.
std::optional<std::vector<std::string>> live_process_names(const fs::path& proc) {
    const char state = process_state(proc);
    if (state == '?' || state == 'Z' || state == 'X') return std::nullopt;
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(proc / "exe", ec);
    if (!ec) {
        std::string exe_text = exe.string();
        // A replaced executable reads "/path (deleted)".
        if (exe_text.ends_with(" (deleted)")) exe_text.resize(exe_text.size() - 10);
        names.push_back(base_name(exe_text));
    }
    if (auto cmdline = read_file(proc / "cmdline"); cmdline && !cmdline->empty()) {
        const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
        if (!argv0.empty()) names.push_back(base_name(argv0));
    }
    // comm is cut at 15 characters; it is only a last resort (kernel threads, or
    // processes whose exe and cmdline cannot be read).
    if (names.empty()) {
        if (auto comm = read_file(proc / "comm")) {
            while (!comm->empty() && comm->back() == '\n') comm->pop_back();
            if (!comm->empty()) names.push_back(*comm);
        }
    }
    return names;
}

// A pidfd reads as ready once its process has ended, zombie or reaped; one poll that does
// not wait tells the two apart without touching /proc.
class PidfdProcess final : public ProcessHandle {
public:
    PidfdProcess(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    ~PidfdProcess() override { ::close(fd_); }
    PidfdProcess(const PidfdProcess&) = delete;
    PidfdProcess& operator=(const PidfdProcess&) = delete;

    bool running() const override {
        pollfd p{fd_, POLLIN, 0};
        int r;
        while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
        }
        // A poll that fails tells nothing; the caller then asks the process list.
        return r == 0;
    }

    std::optional<std::vector<std::string>> names() const override {
        // The id is freed only once the process has ended and been reaped, so names read
        // from /proc/<pid> while the pidfd still reads as running before and after are
        // this process's own, not those of a newcomer under the same id.
        if (!running()) return std::nullopt;
        auto names = live_process_names(fs::path("/proc") / std::to_string(pid_));
        if (!names || !running()) return std::nullopt;
        return names;
    }

private:
    int fd_;
    pid_t pid_;
};

class LinuxPlatform final : public Platform {
public:
    std::unique_ptr<ProcessHandle> open_process(std::uint32_t pid) const override {
#if defined(SYS_pidfd_open)
        if (pid == 0 || pid > INT32_MAX) return nullptr;
        // Kernels before 5.3 answer ENOSYS: no handle, and the caller keeps to the list.
        const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
        if (fd < 0) return nullptr;  // a pidfd is close-on-exec from the start
        auto handle = std::make_unique<PidfdProcess>(static_cast<int>(fd), static_cast<pid_t>(pid));
        if (!handle->running()) return nullptr;
        return handle;
#else
        (void)pid;
        return nullptr;
#endif
    }

    std::vector<ProcessEntry> processes() const override {
        std::vector<ProcessEntry> out;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return out;
        while (dirent* e = ::readdir(dir)) {
            std::string_view name(e->d_name);
            if (!is_all_digits(name)) continue;
            auto pid = parse_u64_decimal(name);
            if (!pid || *pid > UINT32_MAX) continue;
            auto names = live_process_names(fs::path("/proc") / name);
            if (!names) continue;
            out.push_back({static_cast<std::uint32_t>(*pid), std::move(*names)});
        }
        ::closedir(dir);
        return out;
    }

    Result<std::uint32_t> spawn_detached(const fs::path& program, const std::vector<std::string>& args) const override {
        // A new session keeps the child apart from the launcher's terminal and signals.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The child starts with nothing blocked and every signal at its default: the calling
        // thread may block signals for a signalfd or ignore SIGPIPE, and a game or Steam that
        // inherited that would shrug off a plain kill or die differently on a closed pipe.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string prog = program.string();
        std::vector<std::string> owned;
        owned.reserve(args.size() + 1);
        owned.push_back(prog);
        owned.insert(owned.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // A bare name is looked up on PATH (xdg-open); a path is run as it is.
        const bool bare = prog.find('/') == std::string::npos;
        int rc = bare ? posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), environ)
                      : posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return fail(error_from_errno(rc));
        // Reap the child whenever it ends, off the caller's path, so no zombie is left.
        std::thread([pid] {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return static_cast<std::uint32_t>(pid);
    }

    std::optional<fs::path> short_path(const fs::path& path) const override { return path; }
    bool game_needs_ascii_paths() const override { return false; }

    Status open_uri(const std::string& uri) const override {
        CVH_TRY(spawn_detached("xdg-open", {uri}));
        return {};
    }
};

}  // namespace

Folders folders_for(const std::optional<fs::path>& home_in, const std::optional<fs::path>& local_app_data_in,
                    std::string_view program_path) {
    const auto home = absolute_or_none(home_in);
    auto local = absolute_or_none(local_app_data_in);
    if (!local && home) local = *home / ".local" / "share";
    Folders f;
    f.data = (local ? *local : fs::path(".")) / "CorvanthLauncher";
    f.game_user = (home ? *home : fs::path(".")) / "Zomboid";
    if (home) {
        f.steam_candidates = {
            *home / ".steam" / "root",
            *home / ".steam" / "steam",
            *home / ".local" / "share" / "Steam",
            *home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam",
        };
        f.steam_registry = *home / ".steam" / "registry.vdf";
    }
    while (true) {
        auto colon = program_path.find(':');
        std::string_view dir = program_path.substr(0, colon);
        // An empty entry means the working folder; that is never where we look for a
        // program to start.
        if (!dir.empty() && dir.front() == '/') f.program_search.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        program_path.remove_prefix(colon + 1);
    }
    return f;
}

Folders system_folders() {
    return folders_for(env_path("HOME"), env_path("XDG_DATA_HOME"), env_text("PATH").value_or(""));
}

Environment system_environment() {
    Environment e;
    e.pz_install_dir = env_text("PZ_INSTALL_DIR");
    e.live_relay_url = env_text("CVH_LIVE_RELAY_URL");
    return e;
}

std::shared_ptr<const Platform> system_platform() {
    static const auto platform = std::make_shared<const LinuxPlatform>();
    return platform;
}

std::optional<fs::path> find_steam_root(const Folders& folders) {
    for (const auto& c : folders.steam_candidates) {
        std::error_code ec;
        if (fs::is_directory(c, ec)) return c;
    }
    return std::nullopt;
}

std::optional<fs::path> find_steam_program(const Folders& folders) {
    for (const auto& dir : folders.program_search) {
        fs::path candidate = dir / "steam";
        if (is_executable_file(candidate)) return candidate;
    }
    if (auto root = find_steam_root(folders)) {
        fs::path script = *root / "steam.sh";
        std::error_code ec;
        if (fs::is_regular_file(script, ec)) return script;
    }
    return std::nullopt;
}

std::vector<fs::path> fixed_game_install_candidates() { return {}; }

void request_stop() { ::kill(::getpid(), SIGTERM); }

}  // namespace cvh::platform
