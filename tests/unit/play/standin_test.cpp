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
using testing::read_text;
using testing::TempHome;
using testing::write_text;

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
        c.timings.start_wait = 5s;
        c.timings.start_poll = 20ms;
        c.timings.stamp_wait = 5s;
        c.timings.stamp_poll = 20ms;
        c.timings.gone_missing_for = 1500ms;
        c.timings.gone_after_launch = 200ms;
        c.timings.join_poll = 20ms;
        return c;
    }();
    fs::path install = home.home() / "game";
    fs::path steam = home.bin_dir() / "steam";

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
        // Whatever is still running ends within its short life; wait for it so the next
        // test starts with no game.
        for (int i = 0; i < 400 && is_game_running(ctx); ++i) std::this_thread::sleep_for(10ms);
    }
    std::string log() { return read_text(ctx.folders.runtime() / "session.log"); }
    ProcessWatch launch(std::vector<std::string> args) {
        args.push_back("--zomboid=" + ctx.folders.game_user.string());
        EXPECT_TRUE(start_game_via_steam(ctx, steam, args));
        return ProcessWatch{ctx.clock->steady_now(), std::nullopt};
    }
    bool watch_until_gone(ProcessWatch& w) {
        for (int i = 0; i < 1000; ++i) {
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
    auto w = launch({"--scenario=relaunch", "--life-ms=300", "--gap-ms=300"});
    ASSERT_TRUE(wait_for_game_process(ctx));
    EXPECT_TRUE(watch_until_gone(w));
    const std::string l = log();
    EXPECT_NE(l.find("that gap was a relaunch, not the end of the session"), std::string::npos) << l;
    EXPECT_NE(l.find("treating the session as over"), std::string::npos);
}

TEST_F(StandIn, QuitAtOnceIsGoneForGoodAndAStamplessGameRunsOutTheWait) {
    // Alive long enough for a slow process-list walk to see it once.
    auto w = launch({"--scenario=exit", "--stamp-delay-ms=800"});
    ASSERT_TRUE(wait_for_game_process(ctx));
    EXPECT_TRUE(watch_until_gone(w));
    EXPECT_EQ(log().find("that gap was a relaunch"), std::string::npos);

    ctx.timings.stamp_wait = 300ms;
    w = launch({"--scenario=nostamp", "--life-ms=1000"});
    ASSERT_TRUE(wait_for_game_process(ctx));
    Steps steps;
    auto out = wait_for_patch_stamp(ctx, steps, w);
    EXPECT_FALSE(out.stamp);
    EXPECT_FALSE(out.game_gone);
}

}  // namespace
}  // namespace cvh::play
