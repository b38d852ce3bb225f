// Play from the page's side, end to end: the real launcher (cvh-test-bridge) runs whole
// sessions against a Steam for Linux folder, the stand-in Steam and game programs, the
// update server, the Steam Web API stand-in and the Source-query test server, all on this
// machine and with short waits. Each scenario checks the progress the page sees, the answer
// or the refusal, and that the game's files are as they were afterwards.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

#include "platform/system.hpp"
#include "play_world.hpp"

namespace cvh::e2e {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

const std::vector<std::string> kAllSteps = {"repair", "preflight", "manifest", "verify",  "server",
                                            "mods",   "download",  "films",    "patch",   "account",
                                            "launch", "running",   "playing",  "restore"};

// The step keys of a run that ended with `last`, and of one whose launch failed.
std::vector<std::string> steps_through(const std::string& last) {
    std::vector<std::string> out;
    for (const auto& s : kAllSteps) {
        out.push_back(s);
        if (s == last) break;
    }
    return out;
}
std::vector<std::string> launch_failed_steps() {
    auto s = steps_through("launch");
    s.push_back("restore");
    return s;
}

std::vector<std::string> details_of(const std::vector<Step>& steps, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& s : steps)
        if (s.step == key) out.push_back(s.detail);
    return out;
}


// The bound only keeps a broken build from hanging: a loaded machine can take seconds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether the session log comes to hold `text`. Its bound is one that none of the world's
// own timings has (start, stamp and the first refresh rounds: 60 s), so that a failure
// cannot be taken for the end of another thread's wait.
bool logged(const World& world, const char* text) {
    return eventually(
        [&] { return fs::exists(world.session_log()) && read_text(world.session_log()).find(text) != std::string::npos; },
        45s);
}

// Regular-expression text matching `text` literally.
std::string regex_literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

class PlayE2E : public ::testing::Test {
protected:
    explicit PlayE2E(const WorldOptions& options = {}) : world(options) {}
    World world;

    void SetUp() override { ASSERT_TRUE(World::wait_no_game()) << "a stand-in game from elsewhere is still running"; }
    void TearDown() override {
        const fs::path err = world.home() / "bridge-stderr.log";
        // A sanitized build's launcher reports there; a report is a failure even when the
        // session went well.
        if (fs::exists(err)) {
            const std::string text = read_text(err);
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
            EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
        }
        if (HasFailure()) {
            if (fs::exists(err)) std::cerr << "bridge stderr:\n" << read_text(err);
            if (fs::exists(world.session_log())) std::cerr << "session log:\n" << read_text(world.session_log());
            // Each stand-in game that waited for a file notes its times beside that file:
            // the first game of a relaunch as well as the one that came back.
            std::vector<fs::path> times;
            for (const auto& e : fs::directory_iterator(world.home()))
                if (e.path().extension() == ".times") times.push_back(e.path());
            std::sort(times.begin(), times.end());
            for (const auto& t : times)
                std::cerr << "the stand-in game's times for " << t.stem().string() << " (Unix ms):\n" << read_text(t);
        }
    }

    // The steps of a run that has answered and got as far as its restore. The answer and the
    // events come on connections of their own, so the restore's event may reach the test
    // after the answer (seen on a busy machine): wait for it before the steps are read.
    static std::vector<Step> ended_steps(const Bridge& bridge) {
        EXPECT_TRUE(bridge.wait_step("restore", 60s)) << dump_steps(bridge.steps());
        return bridge.steps();
    }

    // Runs `play` on a thread of its own; the answer comes when the session has ended.
    // A launcher killed meanwhile answers nothing: that is a refusal with the reason.
    static std::future<Answer> play_async(const Bridge& bridge) {
        return std::async(std::launch::async, [&bridge] {
            try {
                return bridge.invoke("play");
            } catch (const std::exception& e) {
                return Answer{false, nullptr, e.what()};
            }
        });
    }
    static Answer play_and_wait(const Bridge& bridge, std::chrono::seconds bound = 60s) {
        auto f = play_async(bridge);
        if (f.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "play did not end";
            return {};
        }
        return f.get();
    }
    // A run refused before it touched the game: the refusal text, the steps through `last`,
    // and nothing of the session left.
    void expect_refused_before_patch(const Answer& a, const std::string& text, const std::string& last,
                                     const Bridge& bridge) {
        EXPECT_FALSE(a.ok) << a.value.dump();
        EXPECT_EQ(a.error, text);
        // The answer and the events come on connections of their own: the last step's event
        // may reach the test after the answer (seen under Wine on a loaded machine).
        EXPECT_TRUE(bridge.wait_step(last, 60s)) << dump_steps(bridge.steps());
        EXPECT_EQ(step_keys(bridge.steps()), steps_through(last)) << dump_steps(bridge.steps());
        EXPECT_FALSE(fs::exists(world.data() / "backup" / "ProjectZomboid64.json")) << "the configuration was backed up";
        EXPECT_FALSE(fs::exists(world.zomboid() / "mods" / "CVHLauncher")) << "the bootstrap mod was written";
        EXPECT_TRUE(world.steam_args_log().empty()) << "Steam was asked to start the game";
        world.expect_clean();
    }
};

// --- sessions that launch

TEST_F(PlayE2E, HappyPathIsVerifiedAndLeavesTheGameAsItWas) {
    // One required Workshop mod, installed, the same age on Steam as on this machine.
    testing::write_app_workshop(world.steam_dir(), {{"2001", "m1", "m1", 1764000000}});
    testing::add_workshop_folder(world.steam_dir(), "2001");
    Json fields = world.manifest();
    fields["mods"] = Json::array({{{"id", "2001"}, {"name", "Corvanth Core"}, {"timeUpdated", 1764000000}}});
    world.set_manifest(fields);
    world.steam_api().on(
        "/ISteamRemoteStorage/GetPublishedFileDetails/v1/",
        test::Reply{.body = R"({"response":{"result":1,"resultcount":1,"publishedfiledetails":[)"
                            R"({"publishedfileid":"2001","result":1,"time_updated":1764000000,"file_size":"1024"}]}})"});

    auto bridge = world.start_bridge();
    // The stamp must be one this session wrote, not a leftover.
    write_text(world.data() / "runtime" / "stamp.json", R"({"build":"old","firstClass":"","origin":"","classpath":""})");
    const Answer a = play_and_wait(*bridge);
    const auto steps = ended_steps(*bridge);
    ASSERT_TRUE(a.ok) << a.error << "\n" << dump_steps(steps);

    EXPECT_EQ(step_keys(steps), kAllSteps) << dump_steps(steps);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& s : steps)
        if (s.step != "films" || s.detail == "Checking cinema videos") seen.emplace_back(s.step, s.detail);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"repair", "Checking for a previous session"},
        {"preflight", "Locating Project Zomboid"},
        {"manifest", "Fetching the signed patch manifest"},
        {"verify", "Checking the game version"},
        {"server", "Checking the server"},
        {"mods", "Checking your Workshop mods"},
        {"mods", "Workshop mods: 1 of 1 ready"},
        {"mods", "Checking the server's mods against Steam"},
        {"download", "Syncing the patch payload"},
        {"download", "Syncing patch file 1 of 1 (cvh-shadow.jar)"},
        {"download", "Updating the Press library"},
        {"films", "Checking cinema videos"},
        {"patch", "Patching the launch configuration"},
        {"account", "Preparing your Steam-bound game account"},
        {"launch", "Starting Project Zomboid through Steam"},
        {"running", "Game running. Waiting for the patch stamp"},
        {"playing", "Patch active. Enjoy. Restoring on exit"},
        {"restore", "Restoring your game install"},
    };
    EXPECT_EQ(seen, want) << dump_steps(steps);

    // The answer, keys in the page's order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"launched", "patchVerified", "stamp", "restored", "joinError",
                                              "boundUsername", "notes"}));
    EXPECT_EQ(a.value["launched"], true);
    EXPECT_EQ(a.value["patchVerified"], true);
    EXPECT_EQ(a.value["restored"], true);
    EXPECT_TRUE(a.value["joinError"].is_null());
    EXPECT_TRUE(a.value["boundUsername"].is_null());
    EXPECT_EQ(a.value["notes"], Json::array({"Downloaded 1 patch file(s)."}));
    EXPECT_EQ(a.value["stamp"]["build"], "7");
    EXPECT_EQ(a.value["stamp"]["origin"], world.game_text(world.payload_dir()));

    // What the session did on the way.
    EXPECT_EQ(read_text(world.payload_dir() / "cvh-shadow.jar"), "shadow classes of build 7");
    EXPECT_EQ(world.steam_args_log(), "-applaunch\t108600\n");
    EXPECT_EQ(read_text(world.zomboid() / "Lua" / "CVHLauncher" / "result.txt"), "OK\n\n");
    EXPECT_TRUE(fs::exists(world.zomboid() / "mods" / "CVHLauncher" / "42" / "mod.info"));
    // The game's server list holds the server and a Steam-authenticated account for the name.
    const fs::path db = world.zomboid() / "db" / "ServerListSteam.db";
    EXPECT_EQ(testing::sqlite3_cli(db, "SELECT name, ip, port FROM server"), "Corvanth|127.0.0.1|16261\n");
    EXPECT_EQ(testing::sqlite3_cli(db, "SELECT username, password, authType FROM account"), kUsername + "||1\n");
    EXPECT_NE(read_text(world.zomboid() / "mods" / "default.txt").find("mod = CVHLauncher,"), std::string::npos);
    const auto api = world.steam_api().requests("/ISteamRemoteStorage/GetPublishedFileDetails/v1/");
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].method, "POST");
    EXPECT_EQ(api[0].body, "itemcount=1&publishedfileids%5B0%5D=2001");
    const Json state = world.state();
    EXPECT_EQ(state["installed_build"], kManifestBuild);
    EXPECT_EQ(state["account_confirmed"], true);
    EXPECT_EQ(state["account_names"], Json::array({kUsername}));
    EXPECT_EQ(state["role_grants_debug"], false);
    EXPECT_EQ(state["role_name"], "user");
    EXPECT_NE(read_text(world.session_log()).find("launcher " CVH_TEST_PROJECT_VERSION " play run"), std::string::npos);
    world.expect_clean();
}

TEST_F(PlayE2E, LauncherKilledWhilePlayingIsRepairedByTheNextStatusAndTheNextPlay) {
    // The game outlives the first launcher and the start of a second one beside it, however
    // slow that start is: the test ends it.
    world.set_game({"--scenario=live", "--life-ms=120000"});
    {
        auto bridge = world.start_bridge();
        auto pending = play_async(*bridge);
        ASSERT_TRUE(bridge->wait_step("playing", 60s)) << dump_steps(bridge->steps());
        bridge->kill_now();
        EXPECT_FALSE(pending.get().ok);  // the connection went with the launcher
    }
    ASSERT_NE(read_text(world.game_json()), world.original_game_json()) << "the session's patch should be left";
    {
        // While the game still runs, the status report leaves the patch alone, silently.
        auto bridge = world.start_bridge();
        ASSERT_TRUE(game_running());
        Answer st = bridge->invoke("get_status");
        ASSERT_TRUE(st.ok) << st.error;
        EXPECT_EQ(st.value["repairedOnStart"], false);
        EXPECT_NE(read_text(world.game_json()), world.original_game_json());
        EXPECT_TRUE(world.state()["active_patch"].is_object());
        // Once it has gone, the next report puts the configuration back.
        ASSERT_TRUE(World::end_game());
        st = bridge->invoke("get_status");
        ASSERT_TRUE(st.ok) << st.error;
        EXPECT_EQ(st.value["repairedOnStart"], true);
        EXPECT_EQ(read_text(world.game_json()), world.original_game_json());
        EXPECT_TRUE(world.state()["active_patch"].is_null());

        // The same again, and this time Play repairs it first.
        auto pending = play_async(*bridge);
        ASSERT_TRUE(bridge->wait_step("playing", 60s)) << dump_steps(bridge->steps());
        bridge->kill_now();
        (void)pending.get();
    }
    ASSERT_TRUE(World::end_game());
    world.set_game({"--scenario=live", "--life-ms=300"});
    auto bridge = world.start_bridge();
    const Answer a = play_and_wait(*bridge);
    ASSERT_TRUE(a.ok) << a.error << "\n" << dump_steps(bridge->steps());
    EXPECT_EQ(step_keys(ended_steps(*bridge)), kAllSteps) << dump_steps(bridge->steps());
    EXPECT_TRUE(has_note(a, "Restored ProjectZomboid64.json left patched by a previous session.")) << a.value.dump();
    EXPECT_EQ(a.value["patchVerified"], true);
    world.expect_clean();
}

TEST_F(PlayE2E, GameThatSteamRelaunchesEarlyIsHeldAsOneSession) {
    // The game quits after the stamp and Steam starts it again, within the first moments
    // after the launch, when a gap does not end the session. Those moments last 40 s here,
    // and the session cannot end before they are over. Each step waits for the launcher to
    // have seen the one before: the game quits once the session plays, Steam brings it back
    // once the watch has seen it gone, and it quits for good once the watch has taken the
    // gap for a relaunch (a short life or gap of their own could fall between two looks at
    // the process list on a busy machine).
    const fs::path quit = world.home() / "quit-the-first-game", back = world.home() / "bring-the-game-back";
    world.set_game({"--scenario=relaunch", "--until=" + world.launcher_text(quit),
                    "--gap-until=" + world.launcher_text(back),
                    "--back-until=" + world.launcher_text(world.release_file())});
    auto bridge = world.start_bridge({"gone_after_launch=40000"});
    auto pending = play_async(*bridge);
    // However the test ends, no game stays waiting, so the session ends before its answer
    // is waited for (the world releases the last game).
    struct Release {
        fs::path quit, back, last;
        ~Release() {
            for (const auto& f : {quit, back, last}) write_text(f, "");
        }
    } release{quit, back, world.release_file()};
    ASSERT_TRUE(bridge->wait_step("playing", 60s)) << dump_steps(bridge->steps());
    write_text(quit, "");
    ASSERT_TRUE(logged(world, "no game process found; holding the patch in place"));
    write_text(back, "");
    ASSERT_TRUE(logged(world, "that gap was a relaunch, not the end of the session"));
    world.release_game();
    ASSERT_EQ(pending.wait_for(110s), std::future_status::ready);
    const Answer a = pending.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(step_keys(ended_steps(*bridge)), kAllSteps) << dump_steps(bridge->steps());
    EXPECT_EQ(a.value["patchVerified"], true);
    // Steam was asked once by the launcher and once by the game coming back.
    EXPECT_EQ(world.steam_args_log().substr(0, 18), "-applaunch\t108600\n");
    EXPECT_NE(world.steam_args_log().find("--relaunch-when\t"), std::string::npos) << world.steam_args_log();
    world.expect_clean();
}

TEST_F(PlayE2E, AForkOfTheGameThatBecomesAnotherProgramDoesNotHoldTheSession) {
    // The game quits through Steam's relaunch, whose last fork runs the game's program until
    // its exec. Here it holds there until the launcher has looked at it, then becomes the
    // stand-in Steam waiting for a file that nothing writes while the session runs. The
    // session ends once no process is the game, while that program lives on.
    const fs::path quit = world.home() / "quit-the-game", hold = world.home() / "let-the-fork-exec",
                   back = world.home() / "never-bring-it-back";
    world.set_game({"--scenario=relaunch", "--until=" + world.launcher_text(quit),
                    "--gap-until=" + world.launcher_text(back),
                    "--relaunch-hold-until=" + world.launcher_text(hold), "--life-ms=0"});
    auto bridge = world.start_bridge();
    auto pending = play_async(*bridge);
    // However the test ends, nothing it started stays: the fork is ended once it is known,
    // and otherwise let through to a game that quits at once.
    struct Release {
        fs::path quit, hold, back;
        std::optional<std::uint32_t> fork;
        ~Release() {
            if (fork) ::kill(static_cast<pid_t>(*fork), SIGKILL);
            write_text(quit, "");
            write_text(hold, "");
            if (!fork) write_text(back, "");
        }
    } release{quit, hold, back, std::nullopt};
    ASSERT_TRUE(bridge->wait_step("playing", 60s)) << dump_steps(bridge->steps());
    const auto first = game_pids();
    ASSERT_EQ(first.size(), 1u);
    write_text(quit, "");
    // The game has gone and only its fork runs the game's program.
    ASSERT_TRUE(eventually([&] {
        const auto now = game_pids();
        return now.size() == 1 && now[0] != first[0];
    }, 45s));
    release.fork = game_pids()[0];
    // Two join results, each answered by the watch in turn: the watch's look at the process
    // list that precedes its answer to the second came after the game had gone, when the
    // fork was the one process running the game's program.
    const fs::path result = world.zomboid() / "Lua" / "CVHLauncher" / "result.txt";
    const std::pair<const char*, const char*> results[] = {
        {"Other\nthe first look\n", "The server refused the connection: the first look"},
        {"NoResponse\n", "The server did not answer"}};
    for (const auto& [text, shown] : results) {
        write_text(result, text);
        ASSERT_TRUE(bridge->wait_step(
            [&](const Step& s) { return s.step == "join-failed" && s.detail.starts_with(shown); }, 45s))
            << dump_steps(bridge->steps());
    }
    write_text(hold, "");
    ASSERT_EQ(pending.wait_for(50s), std::future_status::ready) << "the session outlived the game";
    const Answer a = pending.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["restored"], true);
    world.expect_clean();
    // The fork still runs, as another program.
    bool lives = false;
    for (const auto& p : platform::system_platform()->processes())
        if (p.pid == *release.fork) lives = std::find(p.names.begin(), p.names.end(), "steam") != p.names.end();
    EXPECT_TRUE(lives) << "the fork ended before the session did";
}

TEST_F(PlayE2E, GameExitingBeforeTheStampIsReportedUnverified) {
    world.set_game({"--scenario=nostamp", "--life-ms=200"});
    auto bridge = world.start_bridge();
    const Answer a = play_and_wait(*bridge);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(step_keys(ended_steps(*bridge)), kAllSteps) << dump_steps(bridge->steps());
    EXPECT_EQ(details_of(bridge->steps(), "playing"),
              std::vector<std::string>{"Playing. The patch could not be verified. Restoring on exit"});
    EXPECT_EQ(a.value["patchVerified"], false);
    EXPECT_TRUE(a.value["stamp"].is_null());
    EXPECT_TRUE(has_note(a, "Project Zomboid closed before it loaded the Corvanth patch, so nothing was verified "
                            "this session."))
        << a.value.dump();
    world.expect_clean();
}

TEST_F(PlayE2E, GameRunningWithoutAStampRunsOutTheWaitAndSaysSo) {
    // The game still runs when the wait runs out: it stays until the session plays on.
    world.set_game({"--scenario=nostamp", world.until_released()});
    auto bridge = world.start_bridge({"stamp_wait=300"});
    auto pending = play_async(*bridge);
    ASSERT_TRUE(bridge->wait_step("playing", 60s)) << dump_steps(bridge->steps());
    world.release_game();
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    const Answer a = pending.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(step_keys(ended_steps(*bridge)), kAllSteps) << dump_steps(bridge->steps());
    EXPECT_EQ(a.value["patchVerified"], false);
    // The minutes follow the stamp wait (three in production, none with this short one).
    const std::regex note("The game ran for [0-9]+ minutes without loading the shadow classes, so this session was "
                          "unpatched\\. Report this and send an admin the log at " +
                          regex_literal(world.launcher_text(world.session_log())) + "\\.");
    bool found = false;
    for (const auto& n : a.value["notes"]) found = found || std::regex_match(n.get<std::string>(), note);
    EXPECT_TRUE(found) << a.value.dump();
    world.expect_clean();
}

TEST_F(PlayE2E, UnreachableServerIsANoteAndTheSessionGoesOn) {
    testing::A2sConfig silent;
    silent.silent = true;
    world.set_query_server(silent);
    auto bridge = world.start_bridge({"query_budget=200"});
    const Answer a = play_and_wait(*bridge);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(step_keys(ended_steps(*bridge)), kAllSteps) << dump_steps(bridge->steps());
    EXPECT_TRUE(has_note(a, "Could not reach the server (timed out). Launching anyway; you may not be able to connect."))
        << a.value.dump();
    EXPECT_EQ(a.value["patchVerified"], true);
    world.expect_clean();
}

TEST_F(PlayE2E, RefusedJoinIsShownWhileTheGameRunsAndSwitchesTheCharacter) {
    world.set_game({"--scenario=live", "--life-ms=500", "--join=CVHWrongCharacter|Ann, Bob"});
    auto bridge = world.start_bridge();
    const Answer a = play_and_wait(*bridge);
    ASSERT_TRUE(a.ok) << a.error;
    const auto steps = ended_steps(*bridge);
    const std::string message =
        "This Steam account already has every character its slots allow: Ann, Bob. The launcher has switched to the "
        "first one. Pick the character you meant, or ask an admin about another character slot.";
    EXPECT_EQ(step_keys(steps), (std::vector<std::string>{"repair", "preflight", "manifest", "verify", "server", "mods",
                                                          "download", "films", "patch", "account", "launch", "running",
                                                          "playing", "join-failed", "restore"}))
        << dump_steps(steps);
    EXPECT_EQ(details_of(steps, "join-failed"), std::vector<std::string>{message + " You can close the game now."});
    EXPECT_EQ(a.value["joinError"], message);
    EXPECT_EQ(a.value["boundUsername"], "Ann");
    const Json state = world.state();
    EXPECT_EQ(state["account_username"], "Ann");
    EXPECT_EQ(state["account_names"], Json::array({"Ann", "Bob"}));
    EXPECT_EQ(state["account_confirmed"], true);
    world.expect_clean();
}

TEST_F(PlayE2E, PressPagesAndFilmsAreInPlaceBeforeTheLaunch) {
    world.serve_press(true);
    world.serve_films(true);
    const fs::path page = world.zomboid() / "Lua" / "CVHPress" / "pages" / ("cvhpress_" + world.press_page_sha() + ".png");
    const fs::path film = world.install() / "media" / "videos" / "cvh" / "intro" / "intro.ogg";
    auto bridge = world.start_bridge();
    auto pending = play_async(*bridge);
    ASSERT_TRUE(bridge->wait_step("launch", 60s)) << dump_steps(bridge->steps());
    EXPECT_TRUE(fs::exists(page)) << "no press page when the game starts";
    EXPECT_TRUE(fs::exists(film) && read_text(film) == world.film_bytes()) << "no film when the game starts";
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const Answer a = pending.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(has_note(a, "Downloaded 1 Press page(s).")) << a.value.dump();
    EXPECT_TRUE(has_note(a, "Cinema videos: downloaded 1 file(s), 0.0 MB.")) << a.value.dump();
    EXPECT_EQ(step_keys(ended_steps(*bridge)), kAllSteps) << dump_steps(bridge->steps());

    // The program names one version everywhere: the project's, the one a release raises
    // and the updater compares. The game reads it from the press marker, the player from
    // the status (the page's version chip) and the session log.
    EXPECT_EQ(read_text(world.zomboid() / "Lua" / "CVHPress" / "launcher.json"),
              R"({"press":1,"launcher":")" CVH_TEST_PROJECT_VERSION R"("})");
    const std::string log = read_text(world.session_log());
    const std::string first_line = log.substr(0, log.find('\n'));
    EXPECT_TRUE(first_line.ends_with("launcher " CVH_TEST_PROJECT_VERSION " play run")) << first_line;
    const Answer st = bridge->invoke("get_status");
    ASSERT_TRUE(st.ok) << st.error;
    EXPECT_EQ(st.value["launcherVersion"], CVH_TEST_PROJECT_VERSION);
    world.expect_clean();
}

TEST_F(PlayE2E, LiveLinkIsAnnouncedWhileTheGameRunsAndWithdrawnAfter) {
    world.set_game({"--scenario=live", world.until_released()});
    auto bridge = world.start_bridge();
    auto pending = play_async(*bridge);
    ASSERT_TRUE(bridge->wait_step("playing", 60s)) << dump_steps(bridge->steps());
    ASSERT_TRUE(eventually([&] { return fs::exists(world.link_file()); })) << "no live-link.txt while the game runs";
    const std::string text = read_text(world.link_file());
    ASSERT_TRUE(text.starts_with("port=")) << text;
    EXPECT_NE(text.find("\r\nkey="), std::string::npos) << text;
    // The port it names takes connections on the loopback.
    const int port = std::stoi(text.substr(5));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    world.release_game();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const Answer a = pending.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(eventually([&] { return !fs::exists(world.link_file()); })) << "live-link.txt outlived the session";
    world.expect_clean();
}

TEST_F(PlayE2E, SecondPlayDuringASessionIsRefused) {
    world.set_game({"--scenario=live", world.until_released()});
    auto bridge = world.start_bridge();
    auto first = play_async(*bridge);
    ASSERT_TRUE(bridge->wait_step("playing", 60s)) << dump_steps(bridge->steps());
    const Answer second = bridge->invoke("play");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error,
              "Project Zomboid is already being started or played from this launcher. Wait until that session has "
              "ended before you press Play again.");
    world.release_game();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    const Answer a = first.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["patchVerified"], true);
    // The refused call reported nothing of its own.
    EXPECT_EQ(step_keys(ended_steps(*bridge)), kAllSteps) << dump_steps(bridge->steps());
    world.expect_clean();
}

// --- sessions whose launch fails: the restore still runs

TEST_F(PlayE2E, GameThatNeverStartsIsRestoredAndTimesOut) {
    world.set_game({}, /*starts=*/false);
    auto bridge = world.start_bridge({"start_wait=400"});
    const Answer a = play_and_wait(*bridge);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.error.starts_with("The game did not start within ")) << a.error;
    EXPECT_NE(a.error.find("s. Your install has been restored.\nA common cause is a corrupted ProjectZomboid64.json"),
              std::string::npos)
        << a.error;
    EXPECT_EQ(step_keys(ended_steps(*bridge)), launch_failed_steps()) << dump_steps(bridge->steps());
    EXPECT_EQ(world.steam_args_log(), "-applaunch\t108600\n");
    world.expect_clean();
}

TEST_F(PlayE2E, StatusDuringTheLaunchWaitLeavesThePatchInPlace) {
    world.set_game({}, /*starts=*/false);
    // The status has to come within the launch wait, which the whole test waits out: long
    // enough for a loaded machine (Wine's launcher answers slower), short enough to bear.
    auto bridge = world.start_bridge({"start_wait=15000"});
    auto pending = play_async(*bridge);
    ASSERT_TRUE(bridge->wait_step("launch", 60s)) << dump_steps(bridge->steps());
    const Answer st = bridge->invoke("get_status");
    ASSERT_TRUE(st.ok) << st.error;
    EXPECT_EQ(st.value["repairedOnStart"], false);
    EXPECT_NE(read_text(world.game_json()).find("-Dcvh.build=7"), std::string::npos) << "the patch was taken away";
    EXPECT_TRUE(world.state()["active_patch"].is_object());
    // The run goes on to its own restore.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const Answer a = pending.get();
    EXPECT_TRUE(a.error.starts_with("The game did not start within ")) << a.error;
    EXPECT_EQ(step_keys(ended_steps(*bridge)), launch_failed_steps()) << dump_steps(bridge->steps());
    world.expect_clean();
}

TEST_F(PlayE2E, ASecondLauncherLeavesARunningSessionAloneUntilTheFirstDies) {
    world.set_game({}, /*starts=*/false);
    auto first = world.start_bridge({"start_wait=60000"});
    auto pending = play_async(*first);
    ASSERT_TRUE(first->wait_step("launch", 60s)) << dump_steps(first->steps());
    const std::string patched = read_text(world.game_json());
    ASSERT_NE(patched, world.original_game_json());

    // A second launcher process on the same data folder starts and answers, but leaves the
    // first one's session alone.
    auto second = world.start_bridge();
    const Answer st = second->invoke("get_status");
    ASSERT_TRUE(st.ok) << st.error;
    EXPECT_EQ(st.value["repairedOnStart"], false);
    const std::string running =
        "A Play session is running. Its changes to the game are put back when the game closes; try again after that.";
    const std::tuple<const char*, Json, std::string> refused[] = {
        {"restore_now", Json::object(), running},
        {"set_memory_mb", {{"mb", 4096}}, running},
        {"clear_install_dir", Json::object(), running},
        {"set_install_dir", {{"path", world.launcher_text(world.install())}}, running},
        {"set_performance_mode", {{"enabled", true}}, running},
        {"install_update", Json::object(), running},
    };
    for (const auto& [cmd, args, error] : refused) {
        SCOPED_TRACE(cmd);
        const Answer a = second->invoke(cmd, args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, error);
    }
    const Answer play = second->invoke("play");
    EXPECT_FALSE(play.ok);
    EXPECT_TRUE(play.error.starts_with("Project Zomboid is already being started or played")) << play.error;
    EXPECT_EQ(read_text(world.game_json()), patched);
    EXPECT_TRUE(world.state()["active_patch"].is_object());

    // The first launcher dies: the system lets its flag go, and the second one repairs.
    first->kill_now();
    EXPECT_FALSE(pending.get().ok);
    const Answer after = second->invoke("get_status");
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.value["repairedOnStart"], true);
    world.expect_clean();
}

TEST_F(PlayE2E, GameFolderMovedAwayDuringTheSessionIsPutBackWhenItReturns) {
    world.set_game({"--scenario=live", world.until_released()});
    auto bridge = world.start_bridge();
    auto pending = play_async(*bridge);
    ASSERT_TRUE(bridge->wait_step("playing", 60s)) << dump_steps(bridge->steps());
    const fs::path away = world.install().parent_path() / "moved-away";
    fs::rename(world.install(), away);
    world.release_game();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const Answer a = pending.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["restored"], false);
    EXPECT_TRUE(has_note(a, "The game folder " + world.launcher_text(world.install()) +
                                " could not be reached, so its ProjectZomboid64.json may still be patched. The "
                                "launcher keeps the original and puts it back once the folder is there again."))
        << a.value.dump();
    EXPECT_TRUE(world.state()["active_patch"].is_object());

    // Back in its place, the folder gets its original bytes, not a cleaned copy.
    fs::rename(away, world.install());
    const Answer st = bridge->invoke("get_status");
    ASSERT_TRUE(st.ok) << st.error;
    EXPECT_EQ(st.value["repairedOnStart"], true);
    world.expect_clean();
}

TEST_F(PlayE2E, SteamThatCannotBeStartedIsRestored) {
    world.broken_steam();
    auto bridge = world.start_bridge();
    const Answer a = play_and_wait(*bridge);
    EXPECT_FALSE(a.ok);
    const std::string start = "could not start Steam (" + world.steam_program_text() + "): ";
    EXPECT_TRUE(a.error.starts_with(start)) << a.error;
    EXPECT_GT(a.error.size(), start.size()) << "no reason given";
    EXPECT_EQ(step_keys(ended_steps(*bridge)), launch_failed_steps()) << dump_steps(bridge->steps());
    world.expect_clean();
}

// A player whose user folder and game library are named in Cyrillic and Chinese.
class PlayE2EUnicodeFolders : public PlayE2E {
protected:
    PlayE2EUnicodeFolders() : PlayE2E(WorldOptions{.library = "Игры 游戏/Steam", .data_parent = "Данные 数据"}) {}
};

TEST_F(PlayE2EUnicodeFolders, GameGetsPathsItCanReadAndTheConfigurationComesBackByteForByte) {
    ASSERT_NE(world.install().string().find("Игры 游戏"), std::string::npos) << world.install();
    ASSERT_NE(world.data().string().find("Данные 数据"), std::string::npos) << world.data();
    auto bridge = world.start_bridge();
    const Answer a = play_and_wait(*bridge);
    ASSERT_TRUE(a.ok) << a.error << "\n" << dump_steps(bridge->steps());
    EXPECT_EQ(step_keys(ended_steps(*bridge)), kAllSteps) << dump_steps(bridge->steps());
    // Windows's game reads its paths in the ANSI code page and writes no stamp through a
    // mangled one (nor loads the payload from it): a stamp means it got readable names.
    EXPECT_EQ(a.value["patchVerified"], true) << a.value.dump();
    const std::string origin = a.value["stamp"].value("origin", "");
    if (world.on_wine()) {
        EXPECT_TRUE(std::all_of(origin.begin(), origin.end(), [](char c) { return (c & 0x80) == 0; })) << origin;
        // The short form of the folder the payload is in (Wine shortens every long name).
        EXPECT_TRUE(origin.starts_with("C:/users/") && origin.ends_with("/patch/7")) << origin;
        EXPECT_NE(read_text(world.session_log()).find("the launcher's folder has a non-ASCII name; handing the game " + origin),
                  std::string::npos);
    } else {
        EXPECT_EQ(origin, world.game_text(world.payload_dir()));
    }
    world.expect_clean();
}

// --- refusals before anything of the game is touched

TEST_F(PlayE2E, MissingSteamProgramBlocksBeforeThePatch) {
    world.remove_steam();
    auto bridge = world.start_bridge();
    const Answer a = play_and_wait(*bridge);
    expect_refused_before_patch(a, "Steam is not installed, or steam.exe could not be located.", "preflight", *bridge);
}

TEST_F(PlayE2E, GameVersionMismatchTouchesNothing) {
    Json fields = world.manifest();
    fields["builtAgainstJarSha256"] = std::string(64, 'c');
    world.set_manifest(fields);
    auto bridge = world.start_bridge();
    const Answer a = play_and_wait(*bridge);
    expect_refused_before_patch(
        a,
        "This launcher's patch was built for a different version of Project Zomboid.\nThe game updated (" +
            world.jar_sha().substr(0, 12) +
            ") but the payload expects cccccccccccc.\nWait for a launcher update -- running it anyway would silently "
            "revert engine fixes.",
        "verify", *bridge);
    EXPECT_FALSE(fs::exists(world.payload_dir())) << "the payload was fetched";
}

TEST_F(PlayE2E, ServerBuildMismatchAndAMissingMarkerBlock) {
    struct Case {
        std::string name, description, error;
    };
    const std::vector<Case> cases = {
        {"Corvanth CVHPATCH-40", "Corvanth RP CVHPATCH-40",
         "The server is running patch build 40, this launcher has build 41.\nThe server is probably mid-update. Try "
         "again in a few minutes."},
        {"Corvanth", "Corvanth RP",
         "The server has not published its CVHPATCH build. Passwordless Steam accounts require the matching server "
         "patch, so launch is blocked until the server update is complete."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::A2sConfig server;
        server.name = c.name;
        server.rules = {{"description", c.description}, {"cvhws", "1765000000"}};
        world.set_query_server(server);
        auto bridge = world.start_bridge();
        const Answer a = play_and_wait(*bridge);
        expect_refused_before_patch(a, c.error, "server", *bridge);
    }
}

TEST_F(PlayE2E, WorkshopModsThatAreNotReadyBlock) {
    // One required mod, whose copy on this machine is a day old (1764000000).
    struct Case {
        std::string name;
        testing::WorkshopItem item;
        bool folder;
        std::uint64_t server_time;
        std::string steam_time;  // what the Web API says
        std::string error;
    };
    const std::string busy =
        "Steam has not finished with your Workshop mods: Corvanth Core.\nStarting now makes the game ask Steam for mod "
        "folders it has not written yet, and the answer is cached for the whole session -- so anything refused stays "
        "refused. An invisible character, invisible vehicles and a blank map are the usual result.\nLeave Project "
        "Zomboid closed, wait for Steam's Downloads page to go quiet, then press Play again. If Steam shows nothing "
        "downloading, restart Steam -- it applies pending Workshop updates on startup.";
    const std::vector<Case> cases = {
        {"still downloading", {"2001", "m1", "m1", 1764000000}, false, 1764000000, "1764000000", busy},
        {"out of date", {"2001", "m1", "m2", 1764000000}, true, 1764000000, "1764000000", busy},
        {"behind the server",
         {"2001", "m1", "m1", 1764000000},
         true,
         1764086400,
         "1764086400",
         "Steam has not downloaded the server's mod update yet: Corvanth Core.\n         Your copy is from 2025-11-24 "
         "16:00 UTC; the server is running the build published 2025-11-25 16:00 UTC.\n         The game would sit on "
         "the join screen with no explanation, so the launcher stopped here.\n         Leave Project Zomboid closed, "
         "let Steam finish the Workshop download, then press Play again."},
        {"newer on Steam than the server's load",
         {"2001", "m1", "m1", 1764000000},
         true,
         1764000000,
         "1765100000",
         "The server is running an older copy of a mod than Steam has: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(world.steam_dir() / "steamapps" / "workshop");
        testing::write_app_workshop(world.steam_dir(), {c.item});
        if (c.folder) testing::add_workshop_folder(world.steam_dir(), "2001");
        Json fields = world.manifest();
        fields["mods"] = Json::array({{{"id", "2001"}, {"name", "Corvanth Core"}, {"timeUpdated", c.server_time}}});
        world.set_manifest(fields);
        world.steam_api().on("/ISteamRemoteStorage/GetPublishedFileDetails/v1/",
                             test::Reply{.body = R"({"response":{"publishedfiledetails":[{"publishedfileid":"2001",)"
                                                 R"("result":1,"time_updated":)" +
                                                 c.steam_time + R"(,"file_size":1024}]}})"});
        auto bridge = world.start_bridge();
        const Answer a = play_and_wait(*bridge);
        if (c.error.ends_with(": ")) {
            EXPECT_FALSE(a.ok);
            EXPECT_TRUE(a.error.starts_with(c.error)) << a.error;
            EXPECT_NE(a.error.find("The server last loaded its Workshop mods at 2025-12-06 05:46 UTC"),
                      std::string::npos)
                << a.error;
            EXPECT_EQ(step_keys(bridge->steps()), steps_through("mods")) << dump_steps(bridge->steps());
            world.expect_clean();
        } else {
            expect_refused_before_patch(a, c.error, "mods", *bridge);
        }
    }
}

TEST_F(PlayE2E, PayloadThatIsNotTheListedFileLeavesNothingPatched) {
    const std::string listed = "shadow classes of build 7";
    struct Case {
        std::string name, served, error;
    };
    const std::vector<Case> cases = {
        {"same size, other bytes", "shadow classes of build 8",
         "cvh-shadow.jar: expected sha256 " + sha256_hex(listed) + ", got " + sha256_hex("shadow classes of build 8")},
        // The download stops one byte past the listed size: a longer file is refused by the
        // digest of the bytes read.
        {"longer", listed + " and more",
         "cvh-shadow.jar: expected sha256 " + sha256_hex(listed) + ", got " + sha256_hex(listed + " ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.serve_payload({{"cvh-shadow.jar", listed}}, c.served);
        auto bridge = world.start_bridge();
        const Answer a = play_and_wait(*bridge);
        expect_refused_before_patch(a, c.error, "download", *bridge);
        EXPECT_FALSE(fs::exists(world.payload_dir() / "cvh-shadow.jar")) << "a file that is not the listed one was kept";
        if (fs::exists(world.payload_dir())) {
            EXPECT_TRUE(fs::is_empty(world.payload_dir())) << "a part file was left";
        }
    }
}

}  // namespace
}  // namespace cvh::e2e
