// The play session's own pieces: the Steam Web API check against a loopback server, the
// small rules of the steps, and whole runs that stop before the game starts (with a fake
// platform, so nothing is launched).
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>

#include <fmt/format.h>

#include "fake_platform.hpp"
#include "play/bootstrap.hpp"
#include "play/patch.hpp"
#include "play/run_flag.hpp"
#include "play/session.hpp"
#include "play/steam_items.hpp"
#include "session_fixture.hpp"

namespace cvh::play {
namespace {

using namespace testing;
using test::Reply;
using Json = nlohmann::ordered_json;

constexpr std::string_view kDetails = "/ISteamRemoteStorage/GetPublishedFileDetails/v1/";

std::string item(std::string_view fields) { return "{" + std::string(fields) + "}"; }
std::string answer(const std::vector<std::string>& items) {
    std::string list;
    for (const auto& i : items) list += (list.empty() ? "" : ",") + i;
    return R"({"response":{"result":1,"resultcount":1,"publishedfiledetails":[)" + list + "]}}";
}

struct SteamApi : ::testing::Test {
    test::TestServer server;
    cvh::testing::TempHome home;
    Context ctx = [&] {
        Context c = home.context();
        c.deployment.steam_api_url = server.origin();
        c.deployment.extra_ca = test::TestServer::ca_file();
        return c;
    }();
};

TEST_F(SteamApi, ChunksOfAHundredEachCountedFromZero) {
    std::vector<std::string> ids;
    for (int i = 0; i < 250; ++i) ids.push_back(std::to_string(1000 + i));
    server.on(std::string(kDetails),
              std::vector<Reply>{{.body = answer({item(R"("result":1,"publishedfileid":"1000","time_updated":5)")})},
                                 {.body = answer({item(R"("result":1,"publishedfileid":"1100","time_updated":6)")})},
                                 {.body = answer({item(R"("result":1,"publishedfileid":"1249","time_updated":7)")})}});
    auto map = fetch_steam_item_info(ctx, ids);
    ASSERT_TRUE(map) << launch_error_text(map.error());
    EXPECT_EQ(map->size(), 3u);
    EXPECT_EQ(map->at("1249").time_updated, 7u);

    const auto requests = server.requests(kDetails);
    ASSERT_EQ(requests.size(), 3u);
    const std::pair<int, int> chunks[] = {{100, 1000}, {100, 1100}, {50, 1200}};
    for (std::size_t r = 0; r < 3; ++r) {
        auto [count, first] = chunks[r];
        std::string body = "itemcount=" + std::to_string(count);
        for (int i = 0; i < count; ++i)
            body += "&publishedfileids%5B" + std::to_string(i) + "%5D=" + std::to_string(first + i);
        EXPECT_EQ(requests[r].method, "POST");
        EXPECT_EQ(requests[r].body, body);
        EXPECT_EQ(requests[r].values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
    }

    // Nothing to ask: nothing sent.
    map = fetch_steam_item_info(ctx, {});
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->empty());
    EXPECT_EQ(server.count(kDetails), 3u);

    // A later call (the next Play) goes on the connection the first one opened.
    ASSERT_TRUE(fetch_steam_item_info(ctx, {"1000"}));
    EXPECT_EQ(server.count(kDetails), 4u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(SteamApi, KeepsOnlyPublishedItemsWithAnUpdateTime) {
    server.on(std::string(kDetails),
              Reply{.body = answer({
                        item(R"("result":1,"publishedfileid":"1","time_updated":100,"file_size":5)"),
                        item(R"("result":9,"publishedfileid":"2","time_updated":100)"),
                        item(R"("result":1,"publishedfileid":"3","file_size":5)"),
                        item(R"("result":1,"publishedfileid":"4","time_updated":0)"),
                        item(R"("result":1,"publishedfileid":"5","time_updated":"1700000000","file_size":"12")"),
                        item(R"("result":1,"publishedfileid":6,"time_updated":100)"),
                        item(R"("result":1,"publishedfileid":"7","time_updated":-3)"),
                        item(R"("result":1,"publishedfileid":"8","time_updated":"12x")"),
                        item(R"("result":1,"publishedfileid":"1","time_updated":200)"),
                    })});
    auto map = fetch_steam_item_info(ctx, {"1", "2", "3", "4", "5", "6", "7", "8"});
    ASSERT_TRUE(map) << launch_error_text(map.error());
    ASSERT_EQ(map->size(), 2u);
    // A later element for the same id replaces the earlier one.
    EXPECT_EQ(map->at("1").time_updated, 200u);
    EXPECT_EQ(map->at("1").file_size, 0u);
    EXPECT_EQ(map->at("5").time_updated, 1700000000u);
    EXPECT_EQ(map->at("5").file_size, 12u);
}

TEST_F(SteamApi, AnswersWithoutTheListAddNothingAndBadAnswersFailTheCall) {
    for (std::string body : {R"({})", R"({"response":{}})", R"({"response":{"publishedfiledetails":{}}})"}) {
        server.on(std::string(kDetails), Reply{.body = body});
        auto map = fetch_steam_item_info(ctx, {"1"});
        ASSERT_TRUE(map) << body;
        EXPECT_TRUE(map->empty());
    }
    // Items of a good first chunk are dropped when a later one fails.
    const std::string good = answer({item(R"("result":1,"publishedfileid":"1","time_updated":5)")});
    std::vector<std::string> ids(150, "1");
    for (Reply bad : {Reply{.status = 429, .body = good}, Reply{.status = 500}, Reply{.body = "<html>busy</html>"}}) {
        server.on(std::string(kDetails), std::vector<Reply>{{.body = good}, bad});
        EXPECT_FALSE(fetch_steam_item_info(ctx, ids)) << bad.status;
    }
}

TEST(SessionRules, WorkshopLoadTimeFromTheCvhwsRule) {
    const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
        {"1765000000", 1765000000}, {"+42", 42},       {"  42 ", 42},          {"0", std::nullopt},
        {"+", std::nullopt},        {"-5", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt},
        {"1 2", std::nullopt},      {"99999999999999999999", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        std::map<std::string, std::string> rules{{"description", "CVHPATCH-41"}};
        if (value) rules["cvhws"] = *value;
        EXPECT_EQ(workshop_load_time(rules), expected) << value.value_or("(missing)");
    }
}

TEST(SessionRules, DebugFlagBlocksOnlyWithoutAnyPermission) {
    struct Case {
        bool allow, launch;
        std::optional<bool> role;
        bool blocks;
    };
    for (const Case& c : {Case{false, false, std::nullopt, true}, Case{false, false, false, true},
                          Case{true, false, std::nullopt, false}, Case{false, true, std::nullopt, false},
                          Case{false, false, true, false}}) {
        State s;
        s.allow_debug = c.allow;
        s.launch_debug = c.launch;
        s.role_grants_debug = c.role;
        EXPECT_EQ(debug_flag_blocks(std::string("-imgui"), s), c.blocks ? std::optional<std::string>("-imgui")
                                                                         : std::nullopt);
        EXPECT_EQ(debug_flag_blocks(std::nullopt, s), std::nullopt);
    }
}

TEST(SessionRules, FilmsNoteParts) {
    content::FilmsReport r{.films = 5, .ready = 3, .downloaded = 1, .deferred = 1, .bytes = 1572864, .removed = 0,
                           .failed = {"cvh/a/a.bk2: network: reset", "cvh/b/b.ogg: gone"}};
    EXPECT_EQ(films_note(r), "Cinema videos: downloaded 1 file(s), 1.5 MB; 1 video(s) will download while you "
                             "play; 1 of 5 video(s) incomplete, they will retry next Play (first: cvh/a/a.bk2: "
                             "network: reset).");
    EXPECT_EQ(films_note({.films = 0, .removed = 2}), "Cinema videos: removed 2 old file(s).");
    EXPECT_EQ(films_note({.films = 2, .ready = 2}), std::nullopt);  // nothing happened
    EXPECT_EQ(films_note({}), std::nullopt);
}

TEST(SessionRules, ResultKeysInOrder) {
    PlayResult r;
    r.notes = {"a", "b"};
    EXPECT_EQ(play_result_json(r).dump(),
              R"({"launched":true,"patchVerified":false,"stamp":null,"restored":false,"joinError":null,)"
              R"("boundUsername":null,"notes":["a","b"]})");
    r.stamp = PatchStamp{"41", "A", "/p/41", "/p/41;x"};
    r.patch_verified = r.restored = true;
    r.join_error = "refused";
    r.bound_username = "Ann";
    const Json j = play_result_json(r);
    EXPECT_EQ(j["stamp"]["build"], "41");
    EXPECT_EQ(j["joinError"], "refused");
    EXPECT_EQ(j["boundUsername"], "Ann");
}

// Whole runs on a fake platform: no game process ever exists, and starting Steam fails
// or is only recorded.
struct FakeRun : ::testing::Test {
    PlayWorld world;
    std::shared_ptr<cvh::testing::FakePlatform> platform = std::make_shared<cvh::testing::FakePlatform>();
    Steps steps;
    fs::path steam_program;

    void SetUp() override {
        platform->set_needs_ascii_paths(false);
        world.ctx.platform = platform;
        steam_program = cvh::testing::make_steam_program(world.home);
    }
    Result<PlayResult> run() { return run_play_session(world.ctx, steps); }
    std::string config() const { return read_text(steam::game_json_path(world.steam.install)); }
};

TEST_F(FakeRun, SteamThatCannotStartStillRestoresBeforeTheError) {
    platform->set_spawn_answer(fail(error_from_io_message("no such program")));
    std::string config_while_launching;
    steps.on_step = [&](std::string_view key) {
        if (key == "launch") config_while_launching = config();
    };
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(launch_error_text(r.error()),
              "could not start Steam (" + steam_program.string() + "): no such program");
    ASSERT_EQ(steps.keys(), (std::vector<std::string>{"repair", "preflight", "manifest", "verify", "server", "mods",
                                                      "download", "films", "patch", "account", "launch",
                                                      "restore"}));
    EXPECT_EQ(steps.seen[0], "repair: Checking for a previous session");
    EXPECT_EQ(steps.seen[8], "download: Syncing patch file 1 of 1 (shadow/A.class)");
    EXPECT_EQ(steps.seen.back(), "restore: Restoring your game install");
    EXPECT_NE(config_while_launching.find("-Dcvh.build=41"), std::string::npos) << config_while_launching;
    EXPECT_EQ(config(), world.original_config);
    EXPECT_FALSE(fs::exists(join_file_path(world.ctx.folders)));
    EXPECT_EQ(read_text(payload_dir(world.ctx.folders, 41) / "shadow" / "A.class"), world.payload_file);
    const State s = load_state(world.ctx.folders);
    EXPECT_FALSE(s.active_patch);
    EXPECT_EQ(s.installed_build, 41u);
    EXPECT_EQ(s.install_dir, world.steam.install);
}

// The peak memory check needs Linux's counters and an allocator that hands freed memory
// back: AddressSanitizer holds freed blocks in quarantine, so every copy the in-process
// server makes of the body stays counted.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define CVH_CHECKS_PEAK_MEMORY 1
#endif

#ifdef CVH_CHECKS_PEAK_MEMORY
// The process's peak resident memory in KiB, after a reset to what it holds now.
std::uint64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }
#endif

// A payload file far larger than a download should hold in memory is streamed to a part
// file and lands whole; one that is not the listed file fails with the digest it had and
// leaves the copy before as it was, with nothing beside it.
TEST_F(FakeRun, PayloadFilesGoToDiskAndOnlyTheListedOneLands) {
    platform->set_spawn_answer(fail(error_from_io_message("no such program")));
    const fs::path folder = payload_dir(world.ctx.folders, 41) / "shadow";
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        return out;
    };
    const std::uint64_t size = 64u << 20;
    world.payload_file = test::pattern_bytes(size);
    world.serve_manifest();
    world.server.on("/release/files/shadow/A.class", Reply{.body = world.payload_file});
#ifdef CVH_CHECKS_PEAK_MEMORY
    ASSERT_TRUE(reset_peak_rss());
    const std::uint64_t before = peak_rss_kib();
#endif
    ASSERT_FALSE(run());  // Steam cannot start; the download came before
    EXPECT_EQ(steps.keys().back(), "restore");
#ifdef CVH_CHECKS_PEAK_MEMORY
    EXPECT_LT(peak_rss_kib() - before, size / 1024 / 2) << "the payload file was held in memory";
#endif
    const auto landed = [&] { return payload::sha256_file_hex(folder / "A.class", size).value_or("unreadable"); };
    EXPECT_EQ(landed(), sha_of(world.payload_file));
    EXPECT_EQ(names(), std::vector<std::string>{"A.class"});

    // The listed file changes; the server still has another one of the same size.
    const std::string served = world.payload_file;
    world.payload_file[size / 2] ^= 1;
    world.serve_manifest();
    const std::string listed = sha_of(world.payload_file);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(launch_error_text(r.error()), "shadow/A.class: expected sha256 " + listed + ", got " + sha_of(served));
    EXPECT_EQ(steps.keys().back(), "download");
    EXPECT_EQ(landed(), sha_of(served));
    EXPECT_EQ(names(), std::vector<std::string>{"A.class"});

    // The listed file with more after it, its length told or not: read one byte past the
    // listed size and refused by the digest of what was read.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "unannounced");
        world.server.on("/release/files/shadow/A.class",
                        Reply{.body = world.payload_file + "and more", .no_content_length = !announced});
        r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(launch_error_text(r.error()),
                  "shadow/A.class: expected sha256 " + listed + ", got " + sha_of(world.payload_file + "a"));
        EXPECT_EQ(steps.keys().back(), "download");
        EXPECT_EQ(landed(), sha_of(served));
        EXPECT_EQ(names(), std::vector<std::string>{"A.class"});
    }
}

#ifndef _WIN32
// A child process that runs until the end of the test, and one that has ended.
struct OtherProcesses {
    pid_t live = ::fork();
    pid_t ended = -1;
    OtherProcesses() {
        if (live == 0) {
            ::pause();
            ::_exit(0);
        }
        ended = ::fork();
        if (ended == 0) ::_exit(0);
        if (ended > 0) ::waitpid(ended, nullptr, 0);
    }
    ~OtherProcesses() {
        if (live > 0) {
            ::kill(live, SIGKILL);
            ::waitpid(live, nullptr, 0);
        }
    }
};

// A launcher killed mid-download leaves its part file in the payload folder; the next
// Play's download step removes it, in an earlier build's folder too, but never one that
// a running launcher may still be writing.
TEST_F(FakeRun, DownloadStepRemovesOnlyEndedLaunchersPartFiles) {
    platform->set_spawn_answer(fail(error_from_io_message("no such program")));
    OtherProcesses others;
    ASSERT_GT(others.live, 0);
    ASSERT_GT(others.ended, 0);
    const fs::path folder = payload_dir(world.ctx.folders, 41) / "shadow";
    const fs::path earlier = payload_dir(world.ctx.folders, 40) / "shadow";
    const auto part = [](const fs::path& dir, const char* name, pid_t pid) {
        return dir / fmt::format("{}.{}-0.part", name, pid);
    };
    const fs::path dead = part(folder, "A.class", others.ended), dead_earlier = part(earlier, "B.class", others.ended);
    const fs::path running = part(folder, "A.class", others.live), done = earlier / "B.class";
    for (const auto& p : {dead, dead_earlier, running, done}) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "partial";
    }

    ASSERT_FALSE(run());  // Steam cannot start; the download came before
    EXPECT_EQ(read_text(folder / "A.class"), world.payload_file);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(dead_earlier));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_EQ(read_text(done), "partial");
}
#endif

TEST_F(FakeRun, WorkshopModsAgainstTheSteamWebApi) {
    // Alpha: installed, Steam has a newer copy than the player's. Beta: installed, newer
    // than the server's build. Gamma: not subscribed. The collection names Beta and Gamma
    // again: each is still one mod.
    world.serve_manifest(R"(,"mods":[{"id":"222","name":"Beta","timeUpdated":1700000000},)"
                         R"({"id":"111","name":"Alpha","timeUpdated":1700000000},{"id":"333","name":"Gamma"}],)"
                         R"("collectionId":"900","collectionMods":[{"id":"333","name":"Gamma"},{"id":"222","name":"Beta"}])");
    cvh::testing::add_workshop_folder(world.steam.steam, "111");
    cvh::testing::add_workshop_folder(world.steam.steam, "222");
    cvh::testing::write_app_workshop(world.steam.steam, {{"111", "1", "1", 1700000000}, {"222", "1", "1", 1700004000}});
    const auto steam_says = [&](std::uint64_t alpha_updated) {
        world.server.on(std::string(kDetails),
                        Reply{.body = answer({item(R"("result":1,"publishedfileid":"111","time_updated":)" +
                                                   std::to_string(alpha_updated) + R"(,"file_size":2097152)"),
                                              item(R"("result":1,"publishedfileid":"222","time_updated":1700004000)")})});
    };
    steam_says(1700000500);
    platform->set_spawn_answer(fail(error_from_io_message("no such program")));
    std::string join_intent;
    steps.on_step = [&](std::string_view key) {
        if (key == "launch") join_intent = read_text(join_file_path(world.ctx.folders));
    };
    ASSERT_FALSE(run());
    std::vector<std::string> mods;
    for (const auto& s : steps.seen)
        if (s.starts_with("mods: ")) mods.push_back(s.substr(6));
    ASSERT_EQ(mods.size(), 6u);
    EXPECT_EQ(mods[1], "Workshop mods: 2 of 3 ready");
    EXPECT_EQ(mods[2], "1 required mod(s) are not subscribed. Use Pre-load mods, or the server will make you "
                       "download them on the connect screen.");
    EXPECT_EQ(mods[3], "Checking the server's mods against Steam");
    EXPECT_TRUE(mods[4].starts_with("A server mod was updated since your copy: Alpha (updated ")) << mods[4];
    EXPECT_TRUE(mods[5].starts_with("Steam has a newer copy of Beta than this release")) << mods[5];
    EXPECT_EQ(world.server.requests(kDetails).at(0).body,
              "itemcount=3&publishedfileids%5B0%5D=111&publishedfileids%5B1%5D=222&publishedfileids%5B2%5D=333");
    // The game hears of Alpha in the join intent's last line.
    EXPECT_TRUE(join_intent.ends_with("\nAlpha (2 MB)\n")) << join_intent;

    // Steam updated Alpha after the server loaded its mods (the server's cvhws rule).
    steam_says(1765000000 + 3600);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::ServerModOutdated>(r.error())) << launch_error_text(r.error());
    EXPECT_EQ(steps.keys().back(), "mods");
}

TEST_F(FakeRun, APatchThatFailsAfterRecordingItselfIsUndoneWithoutARestoreStep) {
    const std::string broken = "{\n  \"vmArgs\": []\n}\n";
    write_text(steam::game_json_path(world.steam.install), broken);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::BadGameJson>(r.error())) << launch_error_text(r.error());
    EXPECT_EQ(steps.keys().back(), "patch");
    EXPECT_FALSE(load_state(world.ctx.folders).active_patch);
    EXPECT_EQ(config(), broken);
    EXPECT_TRUE(platform->spawns().empty());
}

TEST_F(FakeRun, ASecondRunIsRefusedAndLeavesTheRunningSessionsLog) {
    write_text(session_log_path(world.ctx.folders), "the running session\n");
    auto held = PlayRunFlag::claim(world.ctx.folders);
    ASSERT_TRUE(held);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(launch_error_text(r.error()), launch_error_text(second_play_error()));
    EXPECT_TRUE(steps.seen.empty());
    EXPECT_EQ(read_text(session_log_path(world.ctx.folders)), "the running session\n");
    EXPECT_FALSE(fs::exists(session_prev_log_path(world.ctx.folders)));
}

// The player keeps ProjectZomboid64.json and the mod list elsewhere behind links, shared
// with the group: the session patches and restores the configuration the link leads to and
// adds its entry to the list there, and the links and the file's mode are as they were.
TEST_F(FakeRun, ThePlayersLinkedFilesAreWrittenThroughAndStayLinks) {
    const fs::path config_path = steam::game_json_path(world.steam.install);
    const fs::path real = world.home.home() / "configs" / "ProjectZomboid64.json";
    fs::create_directories(real.parent_path());
    fs::rename(config_path, real);
    fs::permissions(real, fs::perms(0664));
    fs::create_symlink(real, config_path);
    const fs::path mods_path = default_mods_path(world.ctx.folders);
    const fs::path real_mods = world.home.home() / "configs" / "default.txt";
    write_text(real_mods, "VERSION = 1,\n\nmods\n{\n}\n");
    fs::create_directories(mods_path.parent_path());
    fs::create_symlink(real_mods, mods_path);
    platform->set_spawn_answer(fail(error_from_io_message("no such program")));
    std::string real_while_launching;
    steps.on_step = [&](std::string_view key) {
        if (key == "launch") real_while_launching = read_text(real);
    };
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(steps.keys().back(), "restore") << launch_error_text(r.error());
    EXPECT_NE(real_while_launching.find("-Dcvh.build=41"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(config_path));
    EXPECT_EQ(read_text(real), world.original_config);
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0664));
    EXPECT_FALSE(load_state(world.ctx.folders).active_patch);
    EXPECT_TRUE(fs::is_symlink(mods_path));
    EXPECT_EQ(read_text(real_mods), "VERSION = 1,\n\nmods\n{\n    mod = CVHLauncher,\n}\n");
}

// Links planted in the launcher's folders carry no write elsewhere: a payload folder
// linked out of the data folder stops the download, a linked join intent stops the
// account step (and the restore still runs).
TEST_F(FakeRun, PlantedLinksStopTheRunAndWriteNothingElsewhere) {
    const fs::path outside = world.home.home() / "outside";
    fs::create_directories(outside);
    fs::create_directories(world.ctx.folders.patch());
    fs::create_symlink(outside, payload_dir(world.ctx.folders, 41));
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_NE(launch_error_text(r.error()).find(", outside "), std::string::npos) << launch_error_text(r.error());
    EXPECT_EQ(steps.keys().back(), "download");
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove(payload_dir(world.ctx.folders, 41));

    const fs::path victim = outside / "victim.txt";
    write_text(victim, "the player's notes\n");
    fs::create_directories(join_file_path(world.ctx.folders).parent_path());
    fs::create_symlink(victim, join_file_path(world.ctx.folders));
    r = run();
    ASSERT_FALSE(r);
    EXPECT_NE(launch_error_text(r.error()).find("is a symbolic link"), std::string::npos)
        << launch_error_text(r.error());
    EXPECT_EQ(steps.keys().back(), "restore");
    EXPECT_EQ(read_text(victim), "the player's notes\n");
    EXPECT_EQ(config(), world.original_config);
    EXPECT_TRUE(platform->spawns().empty());
}

}  // namespace
}  // namespace cvh::play
