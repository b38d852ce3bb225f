// The launch, the stamp wait and the process watch against the real process list, with the
// stand-in Steam and game programs and short timings.
#include <gtest/gtest.h>

#include <thread>

#include "platform/system.hpp"
#include "play/bootstrap.hpp"
#include "play/join_outcome.hpp"
#include "play/patch.hpp"
#include "play/process.hpp"
#include "steam/install.hpp"
#include "steam_fixtures.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvh::testing::read_text;
using cvh::testing::TempHome;
using cvh::testing::write_text;

struct Steps : ProgressSink {
    std::vector<std::string> seen;
    void step(std::string_view tag, std::string_view detail) override {
        seen.push_back(std::string(tag) + ": " + std::string(detail));
    }
};

struct StandIn : ::testing::Test {
    TempHome home;
    Context ctx = [&] {
        Context c = home.context();
        c.platform = platform::system_platform();
        // Waits that end at their event are long: a loaded machine can take seconds to start
        // a program. The ones a test runs out on purpose are shortened where it does.
        c.timings.start_wait = 60s;
        c.timings.start_poll = 20ms;
        c.timings.stamp_wait = 60s;
        c.timings.stamp_poll = 20ms;
        c.timings.gone_missing_for = 1500ms;
        c.timings.gone_after_launch = 200ms;
        c.timings.join_poll = 20ms;
        return c;
    }();
    fs::path install = home.home() / "game";
    fs::path steam = home.bin_dir() / "steam";
    // A game started with until() runs until this file exists.
    fs::path release = home.home() / "release-the-game";
    // A relaunch started with --gap-until=gap_over comes back once this file exists.
    fs::path gap_over = home.home() / "end-the-gap";
    fs::path release_first = home.home() / "release-the-first-game";
    std::string until() const { return "--until=" + release.string(); }

    void SetUp() override {
        fs::create_directories(install);
        fs::create_directories(home.bin_dir());
        fs::create_directories(ctx.folders.runtime());
        fs::copy_file(CVH_TEST_GAME, install / "ProjectZomboid64");
        fs::copy_file(CVH_TEST_STEAM, steam);
        write_text(steam::game_json_path(install), R"({"classpath": ["java/."], "vmArgs": ["-Xmx1g"]})");
        write_text(home.bin_dir() / "steam-game.txt", (install / "ProjectZomboid64").string());
    }
    void TearDown() override {
        // Whatever is still running ends within its short life (or now, when it waits for
        // its release); wait for it so the next test starts with no game.
        for (const auto& f : {release_first, gap_over, release}) write_text(f, "");
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (is_game_running(ctx) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    }
    std::string log() { return read_text(ctx.folders.runtime() / "session.log"); }
    ProcessWatch launch(std::vector<std::string> args) {
        args.push_back("--zomboid=" + ctx.folders.game_user.string());
        EXPECT_TRUE(start_game_via_steam(ctx, steam, args));
        return ProcessWatch{ctx.clock->steady_now(), std::nullopt};
    }
    bool watch_until_gone(ProcessWatch& w) {
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (watch_game_process(ctx, w)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_F(StandIn, PatchedGameWritesTheStampAndAnswersTheJoin) {
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 41));
    ASSERT_TRUE(write_join_intent(ctx.folders, "127.0.0.1", 16261, "alice", "Corvanth", ""));
    const auto session_start = std::chrono::system_clock::now() - 1s;
    auto w = launch({"--scenario=live", "--life-ms=600", "--join=CVHWrongCharacter|Ann, Bob"});
    ASSERT_TRUE(wait_for_game_process(ctx));
    Steps steps;
    auto out = wait_for_patch_stamp(ctx, steps, w);
    ASSERT_TRUE(out.stamp);
    EXPECT_EQ(out.stamp->build, "41");
    EXPECT_EQ(out.stamp->origin, (ctx.folders.data / "patch" / "41").string());
    std::optional<std::string> last;
    watch_join_outcome(ctx, w, last, steps, session_start);
    EXPECT_EQ(last, "CVHWrongCharacter");
    EXPECT_TRUE(steps.seen.back().starts_with("join-failed: This Steam account already has every character"));
    EXPECT_EQ(read_text(join_file_path(ctx.folders)), "");
    EXPECT_EQ(read_text(home.bin_dir() / "steam-args.log").substr(0, 19), "-applaunch\t108600\t-");
    ASSERT_TRUE(restore_game_json(ctx, state));
    EXPECT_EQ(read_text(steam::game_json_path(install)), R"({"classpath": ["java/."], "vmArgs": ["-Xmx1g"]})");
}

TEST_F(StandIn, NeverAppears) {
    write_text(home.bin_dir() / "steam-game.txt", "");
    ctx.timings.start_wait = 300ms;
    launch({});
    auto r = wait_for_game_process(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::GameStartTimeout>(r.error()));
}

TEST_F(StandIn, RelaunchGapIsHeldThenGoneForGood) {
    // Each step waits for the watch: the game quits once it has been seen, Steam brings it
    // back once the watch has seen it gone (on a loaded machine one look at the process
    // list can outlast a short gap, which then goes unseen), and the game that came back
    // stays until it is released. The gap the watch holds is long while the game is away.
    ctx.timings.gone_missing_for = 120s;
    auto w = launch({"--scenario=relaunch", "--until=" + release_first.string(), "--gap-until=" + gap_over.string(),
                     "--back-until=" + release.string()});
    ASSERT_TRUE(wait_for_game_process(ctx));
    write_text(release_first, "");
    const auto watch_until_logged = [&](const std::string& text) {
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (log().find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
            if (watch_game_process(ctx, w)) return false;
            std::this_thread::sleep_for(20ms);
        }
        return log().find(text) != std::string::npos;
    };
    ASSERT_TRUE(watch_until_logged("no game process found; holding the patch in place")) << log();
    write_text(gap_over, "");
    ASSERT_TRUE(watch_until_logged("that gap was a relaunch, not the end of the session")) << log();
    EXPECT_EQ(log().find("treating the session as over"), std::string::npos) << log();

    // Now it quits for good, and a gap of the usual length ends the session.
    ctx.timings.gone_missing_for = 1500ms;
    write_text(release, "");
    EXPECT_TRUE(watch_until_gone(w));
    EXPECT_NE(log().find("treating the session as over"), std::string::npos) << log();
}

TEST_F(StandIn, QuitAtOnceIsGoneForGoodAndAStamplessGameRunsOutTheWait) {
    // It quits right after the handoff, once the process list has seen it.
    auto w = launch({"--scenario=exit", until()});
    ASSERT_TRUE(wait_for_game_process(ctx));
    write_text(release, "");
    EXPECT_TRUE(watch_until_gone(w));
    EXPECT_EQ(log().find("that gap was a relaunch"), std::string::npos);

    // Still running, without a stamp, when the wait runs out.
    fs::remove(release);
    ctx.timings.stamp_wait = 300ms;
    w = launch({"--scenario=nostamp", until()});
    ASSERT_TRUE(wait_for_game_process(ctx));
    Steps steps;
    auto out = wait_for_patch_stamp(ctx, steps, w);
    EXPECT_FALSE(out.stamp);
    EXPECT_FALSE(out.game_gone);
}

}  // namespace
}  // namespace cvh::play
