// The Windows services through the real calls: known folders, the process snapshot,
// detached spawns without a window, short names, the wall clock, and the launcher's state
// file with a non-ASCII path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/detached_thread.hpp"
#include "platform/system.hpp"
#include "win_test_util.hpp"

using namespace cvh;
using namespace cvh::platform;
namespace fs = std::filesystem;

namespace {

fs::path env_path(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return n > 0 && n < 32768 ? fs::path(std::wstring(buffer, n)) : fs::path();
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool all_ascii(const std::wstring& s) {
    return std::all_of(s.begin(), s.end(), [](wchar_t c) { return c < 0x80; });
}

TEST(KnownFolders, DataAndGameFoldersFollowTheSystemsFolders) {
    // The system tells the same folders through the environment it gives every program.
    const fs::path local = env_path(L"LOCALAPPDATA");
    const fs::path profile = env_path(L"USERPROFILE");
    ASSERT_FALSE(local.empty());
    ASSERT_FALSE(profile.empty());
    const Folders f = system_folders();
    EXPECT_TRUE(fs::equivalent(f.data.parent_path(), local)) << f.data;
    EXPECT_EQ(f.data.filename(), "CorvanthLauncher");
    EXPECT_TRUE(fs::equivalent(f.game_user.parent_path(), profile)) << f.game_user;
    EXPECT_EQ(f.game_user.filename(), "Zomboid");
    EXPECT_TRUE(f.data.is_absolute());
    // Steam is found through the registry, not through candidates.
    EXPECT_TRUE(f.steam_candidates.empty());
    EXPECT_TRUE(f.program_search.empty());
    EXPECT_FALSE(f.steam_registry);
}

TEST(KnownFolders, UnreadableFoldersFallBackToTheWorkingFolder) {
    struct Case {
        const char* name;
        std::optional<fs::path> profile, local;
        fs::path data, game;
    };
    const fs::path p = L"C:\\Users\\J\u00FCrgen";
    const fs::path l = L"C:\\Users\\J\u00FCrgen\\AppData\\Local";
    const Case cases[] = {
        {"both known", p, l, l / "CorvanthLauncher", p / "Zomboid"},
        {"none known", std::nullopt, std::nullopt, fs::path(".") / "CorvanthLauncher", fs::path(".") / "Zomboid"},
        {"empty", fs::path(), fs::path(), fs::path(".") / "CorvanthLauncher", fs::path(".") / "Zomboid"},
        // A drive-relative path is not absolute.
        {"relative", fs::path(L"C:Users"), fs::path(L"AppData"), fs::path(".") / "CorvanthLauncher",
         fs::path(".") / "Zomboid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Folders f = folders_for(c.profile, c.local, "C:\\Windows;C:\\Steam");
        EXPECT_EQ(f.data, c.data);
        EXPECT_EQ(f.game_user, c.game);
        EXPECT_EQ(f.backup(), c.data / "backup");
        EXPECT_TRUE(f.program_search.empty());
    }
}

TEST(Processes, AStartedProgramIsListedUnderItsImageName) {
    wintest::TempFolder tmp(L"procs");
    const fs::path copy = tmp.path() / L"CvhCaseChild.exe";
    fs::copy_file(wintest::child_program(), copy);
    auto platform = system_platform();
    // Short enough that a child Wine fails to end cannot hold the run for long.
    auto pid = platform->spawn_detached(copy, {"sleep", "15000"});
    ASSERT_TRUE(pid) << launch_error_text(pid.error());
    bool found = false;
    for (const auto& p : platform->processes()) {
        if (p.pid != *pid) continue;
        found = true;
        ASSERT_EQ(p.names.size(), 1u);
        // The image name as the system lists it, which callers compare in any letter case.
        EXPECT_EQ(p.names[0], "CvhCaseChild.exe");
        EXPECT_TRUE(ascii_iequals(p.names[0], "CVHCASECHILD.EXE"));
    }
    EXPECT_TRUE(found);
    // Followed by its id, it goes by the same image name for as long as it runs.
    auto handle = platform->open_process(*pid);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->running());
    EXPECT_EQ(handle->names(), std::vector<std::string>{"CvhCaseChild.exe"});
    wintest::terminate(*pid);
    for (const auto& p : platform->processes()) EXPECT_NE(p.pid, *pid);
    EXPECT_FALSE(handle->running());
    EXPECT_EQ(handle->names(), std::nullopt);
    // The test program itself is there too.
    const auto all = platform->processes();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ProcessEntry& p) {
        return p.pid == GetCurrentProcessId() && !p.names.empty() &&
               ascii_iequals(p.names[0], "test_platform_windows.exe");
    }));
}

TEST(Spawn, NoWindowNullStreamsAndArgumentsIntact) {
    wintest::TempFolder tmp(L"spawn");
    const fs::path report = tmp.path() / L"report.txt";
    const std::vector<std::string> args = {
        "-applaunch", "108600", "with space", "", "quote\"inside", "trailing\\", "back\\\\\"slash",
        "tab\there", "\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E", "-Dx=C:\\Program Files\\a b\\",
    };
    const std::u8string report_u8 = report.u8string();
    std::vector<std::string> all = {"report", std::string(report_u8.begin(), report_u8.end())};
    all.insert(all.end(), args.begin(), args.end());
    auto pid = system_platform()->spawn_detached(wintest::child_program(), all);
    ASSERT_TRUE(pid) << launch_error_text(pid.error());
    // A busy machine can take tens of seconds to start a Wine program.
    ASSERT_TRUE(wintest::wait_for_exit(*pid, 120000));
    const std::string text = slurp(report);
    std::string expected = "window=no\nstdout=char\n";
    for (const auto& a : args) expected += "arg=" + std::to_string(a.size()) + ":" + a + "\n";
    EXPECT_EQ(text, expected);
}

TEST(Spawn, AProgramThatCannotStartIsAnIoErrorWithTheSystemsText) {
    auto pid = system_platform()->spawn_detached(L"C:\\no\\such\\folder\\steam.exe", {"-applaunch", "108600"});
    ASSERT_FALSE(pid);
    ASSERT_TRUE(std::holds_alternative<err::Io>(pid.error()));
    const std::string text = launch_error_text(pid.error());
    EXPECT_TRUE(text.ends_with("(os error 3)") || text.ends_with("(os error 2)")) << text;
    EXPECT_FALSE(text.starts_with(" ")) << text;
}

TEST(ShortNames, ANonAsciiFolderHasAnAsciiShortName) {
    auto platform = system_platform();
    EXPECT_TRUE(platform->game_needs_ascii_paths());
    wintest::TempFolder tmp(L"short");
    const fs::path folder = tmp.path() / L"J\u00FCrgen \u041F\u0430\u043F\u043A\u0430 \u65E5\u672C";
    fs::create_directories(folder / L"Zomboid");
    { std::ofstream(folder / L"Zomboid" / L"marker.txt") << "here"; }
    auto short_form = platform->short_path(folder);
    ASSERT_TRUE(short_form);
    EXPECT_TRUE(all_ascii(short_form->wstring())) << short_form->string();
    EXPECT_TRUE(fs::equivalent(*short_form, folder));
    EXPECT_EQ(slurp(*short_form / L"Zomboid" / L"marker.txt"), "here");
    // A path that does not exist has no short form.
    EXPECT_FALSE(platform->short_path(folder / L"\u00E9t\u00E9"));
}

TEST(WallClock, UnixMillisFollowTheSystemsPreciseTime) {
    auto precise_millis = [] {
        FILETIME ft;
        GetSystemTimePreciseAsFileTime(&ft);
        const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        return (ticks - 116444736000000000ull) / 10000;
    };
    const std::uint64_t before = precise_millis();
    const std::uint64_t now = unix_millis_now();
    const std::uint64_t after = precise_millis();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(StateFile, ANonAsciiInstallFolderRoundTripsAsUtf8) {
    wintest::TempFolder tmp(L"state");
    Folders folders;
    folders.data = tmp.path() / L"D\u00E4ten" / L"CorvanthLauncher";
    State s;
    s.install_dir = fs::path(L"C:\\Games\\\u00E9t\u00E9 \U0001D11E\\ProjectZomboid");
    ASSERT_TRUE(save_state(folders, s));
    const std::string file = slurp(state_file_path(folders));
    EXPECT_NE(file.find("\"install_dir\": \"C:\\\\Games\\\\\xC3\xA9t\xC3\xA9 \xF0\x9D\x84\x9E\\\\ProjectZomboid\""),
              std::string::npos)
        << file;
    EXPECT_EQ(load_state(folders).install_dir, s.install_dir);
    // A path with an unpaired surrogate has no UTF-8 form: the save is refused, not mangled.
    State bad;
    bad.install_dir = fs::path(std::wstring(L"C:\\x\xD800y"));
    EXPECT_FALSE(save_state(folders, bad));
    EXPECT_EQ(slurp(state_file_path(folders)), file);
}

// The test bridge starts a thread for each connection while the threads of the earlier
// ones end. mingw-w64's detached std::thread lost such a thread now and then on a busy
// machine (made, but its body never ran: the connection waited for good). Every body must
// run; a lost one fails here on a loaded machine, as it did there.
TEST(DetachedThread, EveryBodyRunsWhileEarlierThreadsEnd) {
    // Shared with the threads, which may outlive a failed test.
    struct Tally {
        std::mutex mutex;
        std::condition_variable changed;
        int ran = 0;
    };
    const auto tally = std::make_shared<Tally>();
    constexpr int kThreads = 2000, kBatch = 64;
    for (int i = 1; i <= kThreads; ++i) {
        platform::start_detached("test body", [tally] {
            std::lock_guard lock(tally->mutex);
            ++tally->ran;
            tally->changed.notify_all();
        });
        if (i % kBatch != 0 && i != kThreads) continue;
        std::unique_lock lock(tally->mutex);
        // The bound only ends a lost body's wait: each batch takes milliseconds.
        ASSERT_TRUE(tally->changed.wait_for(lock, std::chrono::seconds(60), [&] { return tally->ran == i; }))
            << tally->ran << " of " << i << " bodies ran";
    }
}

}  // namespace
