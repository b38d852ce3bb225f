#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "fake_clock.hpp"
#include "fake_platform.hpp"
#include "play/process.hpp"
#include "play/stamp.hpp"
#include "steam_fixtures.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvh::testing::FakeClock;
using cvh::testing::FakePlatform;
using cvh::testing::read_text;
using cvh::testing::TempHome;
using cvh::testing::write_text;

TEST(PatchStamp, ReadingRules) {
    TempHome home;
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<PatchStamp> stamp;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"full", R"({"build":"41","firstClass":"a.B","origin":"/p/41","classpath":"x;y","extra":1})",
         PatchStamp{"41", "a.B", "/p/41", "x;y"}},
        {"non-string members read empty", R"({"build":"41","firstClass":null,"origin":3,"classpath":[]})",
         PatchStamp{"41", "", "", ""}},
        {"numeric build", R"({"build":41,"firstClass":"","origin":"","classpath":""})", std::nullopt},
        {"missing member", R"({"build":"41","origin":"","classpath":""})", std::nullopt},
        {"empty file", "", std::nullopt},
        {"bom", "\xEF\xBB\xBF{\"build\":\"1\",\"firstClass\":\"\",\"origin\":\"\",\"classpath\":\"\"}", std::nullopt},
        {"array", R"(["41"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(stamp_file_path(home.folders()));
        if (c.file) write_text(stamp_file_path(home.folders()), *c.file);
        EXPECT_EQ(read_patch_stamp(home.folders()), c.stamp);
    }
    EXPECT_EQ(serialize_patch_stamp(std::nullopt), nullptr);
    EXPECT_EQ(serialize_patch_stamp(PatchStamp{"1", "2", "3", "4"}).dump(),
              R"({"build":"1","firstClass":"2","origin":"3","classpath":"4"})");
}

// A platform whose spawns, short names and links do nothing; the tests here set its processes.
class ProcessesOnly : public Platform {
public:
    Result<std::uint32_t> spawn_detached(const fs::path&, const std::vector<std::string>&) const override {
        return 1;
    }
    std::optional<fs::path> short_path(const fs::path& p) const override { return p; }
    bool game_needs_ascii_paths() const override { return false; }
    Status open_uri(const std::string&) const override { return {}; }
};

// The game is there while `present(t)` holds, t being the time since the test began.
class ScriptedPlatform final : public ProcessesOnly {
public:
    ScriptedPlatform(const FakeClock& clock, std::function<bool(std::chrono::steady_clock::duration)> present)
        : clock_(clock), start_(clock.steady_now()), present_(std::move(present)) {}
    std::vector<ProcessEntry> processes() const override {
        if (!present_(clock_.steady_now() - start_)) return {{1, {"bash"}}};
        return {{1, {"bash"}}, {2, {"java", "PROJECTZOMBOID64.EXE"}}};
    }
private:
    const FakeClock& clock_;
    std::chrono::steady_clock::time_point start_;
    std::function<bool(std::chrono::steady_clock::duration)> present_;
};

struct Steps : ProgressSink {
    std::vector<std::string> seen;
    void step(std::string_view tag, std::string_view detail) override {
        seen.push_back(std::string(tag) + ": " + std::string(detail));
    }
};

struct Watch : ::testing::Test {
    TempHome home;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Context ctx = [&] {
        Context c = home.context();
        c.clock = clock;
        fs::create_directories(c.folders.runtime());
        return c;
    }();
    void game(std::function<bool(std::chrono::steady_clock::duration)> present) {
        ctx.platform = std::make_shared<ScriptedPlatform>(*clock, std::move(present));
    }
    std::string log() { return read_text(ctx.folders.runtime() / "session.log"); }
};

TEST_F(Watch, StartWaitAndSteamLaunch) {
    game([](auto t) { return t >= 7s; });
    EXPECT_TRUE(wait_for_game_process(ctx));
    game([](auto) { return false; });
    auto r = wait_for_game_process(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(launch_error_text(r.error()).starts_with("The game did not start within 120s."));

    auto fake = std::make_shared<FakePlatform>();
    ctx.platform = fake;
    ASSERT_TRUE(start_game_via_steam(ctx, "/usr/bin/steam", {"-debug", "a b"}));
    ASSERT_EQ(fake->spawns().size(), 1u);
    EXPECT_EQ(fake->spawns()[0].args, (std::vector<std::string>{"-applaunch", "108600", "-debug", "a b"}));
    fake->set_spawn_answer(fail(err::Io{"No such file or directory (os error 2)"}));
    auto refused = start_game_via_steam(ctx, "/nowhere/steam", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(launch_error_text(refused.error()),
              "could not start Steam (/nowhere/steam): No such file or directory (os error 2)");
}

TEST_F(Watch, EarlyQuitIsHeldUntilBothThresholdsPass) {
    game([](auto t) { return t < 30s; });
    ProcessWatch w{clock->steady_now(), std::nullopt};
    int polls = 0;
    while (!watch_game_process(ctx, w)) {
        clock->advance(1s);
        ASSERT_LT(++polls, 200);
    }
    // Missing from 30 s; over at 90 s after the launch (60 s missing).
    EXPECT_EQ(polls, 90);
    const std::string l = log();
    EXPECT_NE(l.find("no game process found; holding the patch in place to see whether it comes back"),
              std::string::npos);
    EXPECT_NE(l.find("the game has been gone for 20s, 90s after the launch; treating the session as over"),
              std::string::npos);
}

TEST_F(Watch, RelaunchGapIsLoggedAndForgotten) {
    game([](auto t) { return t < 120s || t >= 128'300ms; });
    ProcessWatch w{clock->steady_now(), std::nullopt};
    for (int i = 0; i < 1400; ++i) {
        ASSERT_FALSE(watch_game_process(ctx, w));
        clock->advance(100ms);
    }
    EXPECT_FALSE(w.missing_since);
    EXPECT_NE(log().find("the game process is back after 8.3s; that gap was a relaunch, not the end of the session"),
              std::string::npos);
}

TEST_F(Watch, StampWaitEndings) {
    Steps steps;
    // The game is missing for a spell, then a stamp appears.
    game([](auto t) { return t < 3s || t >= 6s; });
    ProcessWatch w{clock->steady_now(), std::nullopt};
    bool written = false;
    auto poller = std::make_shared<ScriptedPlatform>(*clock, [&](auto t) {
        if (t >= 9s && !written) {
            write_text(stamp_file_path(ctx.folders), R"({"build":"5","firstClass":"","origin":"/o","classpath":""})");
            written = true;
        }
        return t < 3s || t >= 6s;
    });
    ctx.platform = poller;
    auto out = wait_for_patch_stamp(ctx, steps, w);
    ASSERT_TRUE(out.stamp);
    EXPECT_EQ(out.stamp->origin, "/o");
    const std::string present = "running: Game running. Waiting for the patch stamp";
    const std::string missing =
        "running: Waiting for Steam to finish starting the game. Holding the patch in place";
    EXPECT_EQ(steps.seen, (std::vector<std::string>{present, missing, present}));
    EXPECT_NE(log().find("stamp written by /o"), std::string::npos);

    // No stamp while the game runs: the wait runs out.
    fs::remove(stamp_file_path(ctx.folders));
    game([](auto) { return true; });
    w = {clock->steady_now(), std::nullopt};
    out = wait_for_patch_stamp(ctx, steps, w);
    EXPECT_FALSE(out.stamp);
    EXPECT_FALSE(out.game_gone);
    EXPECT_NE(log().find("gave up: 180s passed with the game still running and no stamp"), std::string::npos);

    // The game gone for good first.
    game([](auto) { return false; });
    w = {clock->steady_now() - 100s, std::nullopt};
    out = wait_for_patch_stamp(ctx, steps, w);
    EXPECT_FALSE(out.stamp);
    EXPECT_TRUE(out.game_gone);
    EXPECT_NE(log().find("gave up: the game is gone for good"), std::string::npos);
}

// Game processes that the test starts, ends and turns into other programs by id; it counts
// how often the whole list was read and which ids were opened.
class FollowingPlatform final : public ProcessesOnly {
public:
    struct Process {
        bool alive = true;
        std::string name = "ProjectZomboid64";
        std::string listed = "ProjectZomboid64";  // what the list says, which can be behind
    };
    struct Followed final : ProcessHandle {
        std::shared_ptr<Process> process;
        bool running() const override { return process->alive; }
        std::optional<std::vector<std::string>> names() const override {
            if (!process->alive) return std::nullopt;
            return std::vector<std::string>{process->name};
        }
    };
    void start(std::uint32_t pid) { processes_[pid] = std::make_shared<Process>(); }
    void end(std::uint32_t pid) { processes_.at(pid)->alive = false; }
    // The process starts another program in place; the list sees it at once, or only later.
    void exec(std::uint32_t pid, const std::string& name, bool listed_at_once = true) {
        processes_.at(pid)->name = name;
        if (listed_at_once) processes_.at(pid)->listed = name;
    }
    int listings() const { return listings_; }
    const std::vector<std::uint32_t>& opened() const { return opened_; }

    std::vector<ProcessEntry> processes() const override {
        ++listings_;
        std::vector<ProcessEntry> out{{1, {"bash"}}};
        for (const auto& [pid, p] : processes_)
            if (p->alive) out.push_back({pid, {p->listed}});
        return out;
    }
    std::unique_ptr<ProcessHandle> open_process(std::uint32_t pid) const override {
        opened_.push_back(pid);
        auto it = processes_.find(pid);
        if (it == processes_.end() || !it->second->alive) return nullptr;
        auto h = std::make_unique<Followed>();
        h->process = it->second;
        return h;
    }
private:
    std::map<std::uint32_t, std::shared_ptr<Process>> processes_;
    mutable int listings_ = 0;
    mutable std::vector<std::uint32_t> opened_;
};

// Once found, the game is followed by its id: the list is read again only when that process
// has ended, which is how Steam's relaunch (a new process) is still seen.
TEST_F(Watch, TheFoundGameIsFollowedByItsIdAndARelaunchIsFoundInTheList) {
    auto platform = std::make_shared<FollowingPlatform>();
    ctx.platform = platform;
    platform->start(40);
    ProcessWatch w{clock->steady_now() - 100s, std::nullopt};
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(watch_game_process(ctx, w));
        clock->advance(3s);
    }
    EXPECT_EQ(platform->listings(), 1);
    EXPECT_EQ(platform->opened(), (std::vector<std::uint32_t>{40}));

    platform->end(40);
    ASSERT_FALSE(watch_game_process(ctx, w));
    EXPECT_TRUE(w.missing_since);
    EXPECT_EQ(platform->listings(), 2);

    clock->advance(3s);
    platform->start(41);
    ASSERT_FALSE(watch_game_process(ctx, w));
    EXPECT_FALSE(w.missing_since);
    EXPECT_NE(log().find("the game process is back after 3.0s"), std::string::npos);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(watch_game_process(ctx, w));
    EXPECT_EQ(platform->listings(), 3);
    EXPECT_EQ(platform->opened(), (std::vector<std::uint32_t>{40, 41}));

    // The followed game ends for good: missing from then on, over once both thresholds pass.
    platform->end(41);
    int polls = 0;
    while (!watch_game_process(ctx, w)) {
        clock->advance(1s);
        ASSERT_LT(++polls, 100);
    }
    EXPECT_EQ(polls, 20);
}

// A followed process counts only while it is still the game: a fork of the game that
// becomes another program is dropped at the next poll, and the session ends on time however
// long that program lives. A listed entry that is no longer the game when it is opened
// counts for none of the checks.
TEST_F(Watch, AProcessThatIsNoLongerTheGameIsNotTheGame) {
    auto platform = std::make_shared<FollowingPlatform>();
    ctx.platform = platform;
    platform->start(40);
    ProcessWatch w{clock->steady_now() - 100s, std::nullopt};
    ASSERT_FALSE(watch_game_process(ctx, w));
    // The game ends, leaving a fork of itself that still runs the game's program.
    platform->start(41);
    platform->end(40);
    ASSERT_FALSE(watch_game_process(ctx, w));
    EXPECT_FALSE(w.missing_since);
    EXPECT_EQ(platform->opened(), (std::vector<std::uint32_t>{40, 41}));

    // The fork starts another program and lives on.
    platform->exec(41, "steam");
    ASSERT_FALSE(watch_game_process(ctx, w));
    EXPECT_TRUE(w.missing_since);
    EXPECT_FALSE(is_game_running(ctx));
    int polls = 0;
    while (!watch_game_process(ctx, w)) {
        clock->advance(1s);
        ASSERT_LT(++polls, 100);
    }
    EXPECT_EQ(polls, 20);

    // The list still names a process as the game, but by the time it is opened it runs
    // another program: neither the watch nor the other checks take it for the game.
    platform->start(42);
    platform->exec(42, "crash-reporter", /*listed_at_once=*/false);
    w = {clock->steady_now() - 100s, std::nullopt};
    ASSERT_FALSE(watch_game_process(ctx, w));
    EXPECT_TRUE(w.missing_since);
    EXPECT_FALSE(is_game_running(ctx));
    EXPECT_FALSE(find_game_process(ctx));
    // A game listed behind it is found and followed.
    platform->start(43);
    EXPECT_EQ(find_game_process(ctx), 43u);
    ASSERT_FALSE(watch_game_process(ctx, w));
    EXPECT_FALSE(w.missing_since);
}

TEST_F(Watch, StopEndsTheWaitsAtOnce) {
    StopSource source;
    ctx.stop = source.token();
    source.request_stop();
    game([](auto) { return false; });
    const auto before = clock->steady_now();
    EXPECT_FALSE(wait_for_game_process(ctx));
    EXPECT_EQ(clock->steady_now(), before);
}

}  // namespace
}  // namespace cvh::play
