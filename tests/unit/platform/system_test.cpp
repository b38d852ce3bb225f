#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "platform/system.hpp"

using namespace cvh;
namespace fs = std::filesystem;

namespace {

TEST(SystemFolders, LinuxMapping) {
    const fs::path home = "/h/player";
    struct Case {
        const char* name;
        std::optional<fs::path> home;
        std::optional<fs::path> xdg;
        fs::path data;
        fs::path game;
    };
    const Case cases[] = {
        {"xdg absolute", home, fs::path("/xdg"), "/xdg/CorvanthLauncher", home / "Zomboid"},
        {"xdg unset", home, std::nullopt, home / ".local" / "share" / "CorvanthLauncher", home / "Zomboid"},
        {"xdg empty", home, fs::path(""), home / ".local" / "share" / "CorvanthLauncher", home / "Zomboid"},
        {"xdg relative", home, fs::path("rel/data"), home / ".local" / "share" / "CorvanthLauncher", home / "Zomboid"},
        {"xdg absolute, home unset", std::nullopt, fs::path("/xdg"), "/xdg/CorvanthLauncher", fs::path(".") / "Zomboid"},
        {"nothing readable", std::nullopt, std::nullopt, fs::path(".") / "CorvanthLauncher", fs::path(".") / "Zomboid"},
        {"home relative", fs::path("relative/home"), std::nullopt, fs::path(".") / "CorvanthLauncher",
         fs::path(".") / "Zomboid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Folders f = platform::folders_for(c.home, c.xdg, "");
        EXPECT_EQ(f.data, c.data);
        EXPECT_EQ(f.game_user, c.game);
        EXPECT_EQ(f.backup(), c.data / "backup");
        EXPECT_EQ(f.runtime(), c.data / "runtime");
        EXPECT_EQ(f.game_lua(), c.game / "Lua");
        EXPECT_EQ(f.steam_candidates.empty(), !c.home || !c.home->is_absolute());
    }
}

TEST(SystemFolders, SteamCandidatesAndProgramSearch) {
    const Folders f = platform::folders_for(fs::path("/h"), std::nullopt, "/usr/bin::relative/bin:/opt/steam/bin:");
    const std::vector<fs::path> steam = {"/h/.steam/root", "/h/.steam/steam", "/h/.local/share/Steam",
                                         "/h/.var/app/com.valvesoftware.Steam/.local/share/Steam"};
    EXPECT_EQ(f.steam_candidates, steam);
    EXPECT_EQ(f.steam_registry, fs::path("/h/.steam/registry.vdf"));
    // Empty and relative entries would mean the working folder: never searched.
    const std::vector<fs::path> search = {"/usr/bin", "/opt/steam/bin"};
    EXPECT_EQ(f.program_search, search);
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "cvh-platform-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool has_process(std::uint32_t pid, std::string_view name) {
    for (const auto& p : platform::system_platform()->processes())
        if (p.pid == pid)
            return std::any_of(p.names.begin(), p.names.end(), [&](const std::string& n) { return n == name; });
    return false;
}

// Polls `cond` for up to a minute (a loaded machine can take seconds to start a program);
// the bound only keeps a broken build from hanging.
template <class F>
bool eventually(F cond) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

TEST(SystemPlatform, DetachedSpawnIsListedByItsNamesAndReaped) {
    TempDir dir;
    // A program under the game's process name, started the way the launcher starts Steam.
    const fs::path program = dir.path() / "ProjectZomboid64";
    fs::copy_file("/bin/sleep", program);
    auto pid = platform::system_platform()->spawn_detached(program, {"30"});
    ASSERT_TRUE(pid) << launch_error_text(pid.error());
    ASSERT_TRUE(eventually([&] { return has_process(*pid, "ProjectZomboid64"); }));
    EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid)) << "runs in a session of its own";

    // Once it ends it is reaped: no zombie stays in the list.
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !has_process(*pid, "ProjectZomboid64"); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(*pid)); }));
}

// A fork runs its parent's program until it starts another in place; the handle's names
// follow that, as the list's do, and read as nothing once the process has ended.
TEST(SystemPlatform, FollowsAProcessByItsIdUntilItEnds) {
    const auto system = platform::system_platform();
    TempDir dir;
    const std::string other = (dir.path() / "another-program").string();
    fs::copy_file("/bin/sleep", other);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) == 1) ::execl(other.c_str(), "another-program", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(go[0]);
    const auto pid = static_cast<std::uint32_t>(child);
    auto handle = system->open_process(pid);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->running());
    const auto listed = [&]() -> std::optional<std::vector<std::string>> {
        for (const auto& p : system->processes())
            if (p.pid == pid) return p.names;
        return std::nullopt;
    };
    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    const auto before = handle->names();
    ASSERT_TRUE(before);
    EXPECT_TRUE(std::find(before->begin(), before->end(), self) != before->end()) << self;
    EXPECT_EQ(before, listed());

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    const std::vector<std::string> after = {"another-program", "another-program"};
    EXPECT_TRUE(eventually([&] { return handle->names() == after; }));
    EXPECT_TRUE(handle->running());
    EXPECT_EQ(listed(), after);

    ::kill(child, SIGKILL);
    // Not reaped yet: a zombie has ended, as the process list has it too.
    EXPECT_TRUE(eventually([&] { return !handle->running(); }));
    EXPECT_EQ(handle->names(), std::nullopt);
    EXPECT_EQ(system->open_process(pid), nullptr);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(handle->running());
    EXPECT_EQ(handle->names(), std::nullopt);
    EXPECT_EQ(system->open_process(0), nullptr);
}

TEST(SystemPlatform, ArgumentsReachTheProgramUnchangedAndNoShellIsUsed) {
    TempDir dir;
    const fs::path out = dir.path() / "args.txt";
    const fs::path script = dir.path() / "record";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << out.string() << ".tmp\" && mv \"" << out.string()
          << ".tmp\" \"" << out.string() << "\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    const std::vector<std::string> args = {"-applaunch", "108600", "a b", "$(touch pwned)", "; echo x"};
    ASSERT_TRUE(platform::system_platform()->spawn_detached(script, args));
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    std::ifstream in(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    EXPECT_EQ(got, args);
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

// Under a caller that blocks SIGTERM and SIGINT for a signalfd and ignores SIGPIPE, the
// program still starts with nothing blocked and nothing ignored, so a plain kill ends it.
TEST(SystemPlatform, DetachedSpawnStartsWithNoSignalBlockedOrIgnored) {
    TempDir dir;
    // The program is read from outside while it runs, not asked to report itself: a shell
    // blocks signals of its own around each fork, so what a script could read is not what
    // the spawn gave it.
    const std::string name = "cvh-sig-probe";
    const fs::path program = dir.path() / name;
    fs::copy_file("/bin/sleep", program);

    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    std::optional<Result<std::uint32_t>> pid;
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
        pid = platform::system_platform()->spawn_detached(program, {"600"});
    }).join();
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(pid && *pid) << (pid ? launch_error_text(pid->error()) : "not started");
    const pid_t child = static_cast<pid_t>(**pid);
    const fs::path proc = fs::path("/proc") / std::to_string(child);

    // Until the program's own name shows, the child is still this test's copy, on its way
    // to the program; from then on its mask and dispositions are the program's.
    ASSERT_TRUE(eventually([&] {
        std::ifstream comm(proc / "comm");
        std::string line;
        return std::getline(comm, line) && line == name;
    }));
    std::vector<std::pair<std::string, unsigned long long>> got;
    {
        std::ifstream in(proc / "status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
                std::istringstream fields(line);
                std::string field, hex;
                fields >> field >> hex;
                got.emplace_back(field, std::stoull(hex, nullptr, 16));
            }
    }
    ::kill(child, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !fs::exists(proc); }));
    ASSERT_EQ(got.size(), 2u);
    // The C library keeps the signals from 32 to below SIGRTMIN for itself (no program can
    // use them), and its spawn hands them to the child ignored.
    unsigned long long reserved = 0;
    for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= 1ull << (sig - 1);
    EXPECT_EQ(got[0].first, "SigBlk:");
    EXPECT_EQ(got[0].second, 0ull) << std::hex << got[0].second;
    EXPECT_EQ(got[1].first, "SigIgn:");
    EXPECT_EQ(got[1].second & ~reserved, 0ull) << std::hex << got[1].second;
}

TEST(SystemPlatform, MissingProgramFailsWithTheSystemsText) {
    auto pid = platform::system_platform()->spawn_detached("/nonexistent/steam", {});
    ASSERT_FALSE(pid);
    EXPECT_NE(launch_error_text(pid.error()).find("(os error 2)"), std::string::npos);
}

TEST(SystemPlatform, LinuxHasNoShortNames) {
    EXPECT_EQ(platform::system_platform()->short_path("/games/Projéct Zomboid"), fs::path("/games/Projéct Zomboid"));
    EXPECT_FALSE(platform::system_platform()->game_needs_ascii_paths());
}

}  // namespace
