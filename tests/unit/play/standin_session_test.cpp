// A whole play session in-process with the stand-in Steam and game on the real process
// list: the game writes its stamp, answers the join and quits; the run puts everything back.
#include <gtest/gtest.h>

#include <thread>

#include "platform/system.hpp"
#include "play/bootstrap.hpp"
#include "play/patch.hpp"
#include "play/process.hpp"
#include "play/session.hpp"
#include "session_fixture.hpp"

namespace cvh::play {
namespace {

using namespace testing;

// The system's platform, with options for the stand-in game added to every start (its
// user folder, what it should do), as the player's Steam would pass their own.
class StandInPlatform final : public Platform {
public:
    StandInPlatform(std::vector<std::string> game_args) : inner_(platform::system_platform()), args_(std::move(game_args)) {}
    std::vector<ProcessEntry> processes() const override { return inner_->processes(); }
    Result<std::uint32_t> spawn_detached(const fs::path& program, const std::vector<std::string>& args) const override {
        std::vector<std::string> all = args;
        all.insert(all.end(), args_.begin(), args_.end());
        return inner_->spawn_detached(program, all);
    }
    std::optional<fs::path> short_path(const fs::path& path) const override { return inner_->short_path(path); }
    bool game_needs_ascii_paths() const override { return inner_->game_needs_ascii_paths(); }
    Status open_uri(const std::string& uri) const override { return inner_->open_uri(uri); }

private:
    std::shared_ptr<const Platform> inner_;
    std::vector<std::string> args_;
};

struct StandInSession : ::testing::Test {
    PlayWorld world;
    Steps steps;

    void SetUp() override {
        fs::create_directories(world.home.bin_dir());
        fs::copy_file(CVH_TEST_STEAM, world.home.bin_dir() / "steam");
        fs::copy_file(CVH_TEST_GAME, world.steam.install / "ProjectZomboid64");
        write_text(world.home.bin_dir() / "steam-game.txt", (world.steam.install / "ProjectZomboid64").string());
    }
    void TearDown() override {
        for (int i = 0; i < 1000 && is_game_running(world.ctx); ++i) std::this_thread::sleep_for(10ms);
    }
    void game(std::vector<std::string> args) {
        args.push_back("--zomboid=" + world.ctx.folders.game_user.string());
        world.ctx.platform = std::make_shared<StandInPlatform>(std::move(args));
    }
};

TEST_F(StandInSession, PatchedGameJoinsAndEverythingIsPutBack) {
    game({"--scenario=live", "--life-ms=600", "--join=OK", "--role=1|admin"});
    write_text(session_log_path(world.ctx.folders), "the previous run\n");
    // Another command changes a setting while the game runs; the session's saves keep it.
    steps.on_step = [&](std::string_view key) {
        if (key != "playing") return;
        EXPECT_TRUE(update_state(world.ctx.folders, [](State& s) -> Status {
            s.allow_debug = true;
            return {};
        }));
    };
    auto r = run_play_session(world.ctx, steps);
    ASSERT_TRUE(r) << launch_error_text(r.error()) << "\n" << read_text(session_log_path(world.ctx.folders));
    const auto j = play_result_json(*r);
    EXPECT_EQ(j["launched"], true);
    EXPECT_EQ(j["patchVerified"], true);
    EXPECT_EQ(j["stamp"]["build"], "41");
    EXPECT_EQ(j["stamp"]["origin"], payload_dir(world.ctx.folders, 41).string());
    EXPECT_EQ(j["restored"], true);
    EXPECT_TRUE(j["joinError"].is_null());
    EXPECT_TRUE(j["boundUsername"].is_null());
    EXPECT_EQ(j["notes"], nlohmann::ordered_json::array({"Downloaded 1 patch file(s)."}));

    EXPECT_EQ(steps.keys(), (std::vector<std::string>{"repair", "preflight", "manifest", "verify", "server", "mods",
                                                      "download", "films", "patch", "account", "launch", "running",
                                                      "playing", "restore"}));
    EXPECT_NE(std::find(steps.seen.begin(), steps.seen.end(), "playing: Patch active. Enjoy. Restoring on exit"),
              steps.seen.end());
    EXPECT_EQ(read_text(steam::game_json_path(world.steam.install)), world.original_config);
    EXPECT_FALSE(fs::exists(join_file_path(world.ctx.folders)));
    EXPECT_EQ(read_text(session_prev_log_path(world.ctx.folders)), "the previous run\n");
    EXPECT_NE(read_text(session_log_path(world.ctx.folders)).find("[launch   ] a game process exists"),
              std::string::npos);

    const State s = load_state(world.ctx.folders);
    EXPECT_FALSE(s.active_patch);
    EXPECT_EQ(s.installed_build, 41u);
    EXPECT_TRUE(s.account_confirmed);
    EXPECT_EQ(s.role_grants_debug, true);
    EXPECT_EQ(s.role_name, "admin");
    EXPECT_TRUE(s.allow_debug);
}

TEST_F(StandInSession, GameFilesGoBackEvenWhenTheStateCannotBeSaved) {
    game({"--scenario=live", "--life-ms=400", "--role=1|admin"});
    // From here on state.json cannot be read, so no save can replace it: the role's save
    // fails first.
    steps.on_step = [&](std::string_view key) {
        if (key != "playing") return;
        const fs::path file = state_file_path(world.ctx.folders);
        fs::remove(file);
        fs::create_directory(file);
    };
    auto r = run_play_session(world.ctx, steps);
    ASSERT_FALSE(r);
    EXPECT_EQ(steps.keys().back(), "restore") << launch_error_text(r.error()) << "\n"
                                              << read_text(session_log_path(world.ctx.folders));
    EXPECT_EQ(read_text(steam::game_json_path(world.steam.install)), world.original_config);
    EXPECT_FALSE(fs::exists(join_file_path(world.ctx.folders)));
}

TEST_F(StandInSession, LauncherStopEndsTheWatchAndLeavesARepairableState) {
    game({"--scenario=live", "--life-ms=5000"});
    StopSource launcher;
    world.ctx.stop = launcher.token();
    steps.on_step = [&](std::string_view key) {
        if (key == "playing") launcher.request_stop();
    };
    auto r = run_play_session(world.ctx, steps);
    // Back while the game still runs: its files cannot be put back yet, and the record
    // that lets the next start do it is kept.
    EXPECT_TRUE(is_game_running(world.ctx));
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::GameRunning>(r.error())) << launch_error_text(r.error());
    EXPECT_EQ(steps.keys().back(), "restore");
    EXPECT_FALSE(fs::exists(join_file_path(world.ctx.folders)));
    State s = load_state(world.ctx.folders);
    ASSERT_TRUE(s.active_patch);

    for (int i = 0; i < 1000 && is_game_running(world.ctx); ++i) std::this_thread::sleep_for(10ms);
    auto repaired = restore_game_json(world.ctx, s);
    ASSERT_TRUE(repaired) << launch_error_text(repaired.error());
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(read_text(steam::game_json_path(world.steam.install)), world.original_config);
}

}  // namespace
}  // namespace cvh::play
