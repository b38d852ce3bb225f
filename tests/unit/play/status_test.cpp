#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/state.hpp"
#include "fake_platform.hpp"
#include "openssl_signer.hpp"
#include "play/patch.hpp"
#include "play/run_flag.hpp"
#include "play/stamp.hpp"
#include "play/status.hpp"
#include "steam/install.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using cvh::testing::FakePlatform;
using cvh::testing::read_text;
using cvh::testing::TempHome;
using cvh::testing::write_text;

constexpr std::uint64_t kBuild = 41;
const std::string kPayloadPath = "media/lua/client/cvh.lua";
const std::string kPayloadBytes = "-- payload\n";

std::vector<std::string> problems_of(const ordered_json& report) {
    return report.at("problems").get<std::vector<std::string>>();
}

std::string config_with_vmargs(const std::string& vmargs) {
    return R"({"classpath": ["projectzomboid.jar"], "vmArgs": )" + vmargs + "}";
}

struct StatusReport : ::testing::Test {
    TempHome home;
    cvh::testing::OpensslSigner signer;
    test::TestServer web;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    Context ctx = [&] {
        Context c = home.context();
        c.platform = platform;
        c.deployment.update_server = web.origin();
        c.deployment.extra_ca = test::TestServer::ca_file();
        c.deployment.manifest_key_hex = signer.public_hex();
        c.timings.download_connect_timeout = 30s;
        c.timings.download_read_timeout = 500ms;
        c.timings.fetch_retry_pause = 1ms;
        return c;
    }();

    void SetUp() override {
        ASSERT_TRUE(signer.ok());
        fs::create_directories(ctx.folders.runtime());
    }

    // Signs and serves a manifest of kBuild with one payload file.
    void serve_manifest(const std::string& jar_sha256) {
        const std::string manifest =
            R"({"schema":1,"build":)" + std::to_string(kBuild) + R"(,"builtAgainstJarSha256":")" + jar_sha256 +
            R"(","classReleaseTarget":17,"server":{"host":"play.corvanth.example","connectPort":16261,)"
            R"("queryPort":16262,"name":"Corvanth"},"requiredServerBuild":1,"files":[[")" +
            kPayloadPath + R"(",")" + payload_sha256() + R"(",)" +
            std::to_string(kPayloadBytes.size()) + "]]}";
        web.on("/release/manifest.json", test::Reply{.body = manifest});
        web.on("/release/manifest.json.sig", test::Reply{.body = signer.sign(manifest)});
    }
    std::string payload_sha256() {
        const fs::path file = home.home() / "payload-bytes";
        write_text(file, kPayloadBytes);
        return *steam::sha256_file_hex(file);
    }
    void install_payload() { write_text(payload_dir(ctx.folders, kBuild) / kPayloadPath, kPayloadBytes); }
    void go_offline() { ctx.deployment.update_server = "https://127.0.0.1:" + std::to_string(test::closed_port()); }
    void set_state(const std::function<void(State&)>& change) {
        ASSERT_TRUE(update_state(ctx.folders, [&](State& s) -> Status {
            change(s);
            return {};
        }));
    }
};

TEST_F(StatusReport, HealthyInstallAnswersEveryKeyInOrderAndStoresTheInstall) {
    const auto steam = cvh::testing::make_typical_steam(home.home());
    const std::string jar_sha = *steam::sha256_file_hex(steam::game_jar_path(steam.install));
    serve_manifest(jar_sha);
    install_payload();
    set_state([](State& s) { s.account_username = "Ash"; s.account_confirmed = true; });
    write_text(stamp_file_path(ctx.folders), R"({"build":"41","firstClass":"a","origin":"b","classpath":"c"})");

    const ordered_json report = build_status_report(ctx);
    std::vector<std::string> keys;
    for (const auto& [k, _] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "installDir", "installDirManual", "jarSha256", "build", "payloadInstalled", "patchState",
                        "patchDetail", "jarMatches", "repairedOnStart", "steamLaunchOptions",
                        "blockingLaunchOption", "debugLaunchOption", "roleName", "roleGrantsDebug", "debugAllowed",
                        "launchDebug", "steamId", "accountUsername", "accountConfirmed", "accountNames",
                        "serverHost", "serverConnectPort", "serverQueryPort", "serverOverridden", "lastStamp",
                        "problems", "launcherVersion", "memoryMb", "memoryIsDefault", "memorySupported"}));
    EXPECT_EQ(report.dump(),
              ordered_json({{"installDir", steam.install.string()},
                            {"installDirManual", false},
                            {"jarSha256", jar_sha},
                            {"build", kBuild},
                            {"payloadInstalled", true},
                            {"patchState", "ready"},
                            {"patchDetail", nullptr},
                            {"jarMatches", true},
                            {"repairedOnStart", false},
                            {"steamLaunchOptions", nullptr},
                            {"blockingLaunchOption", nullptr},
                            {"debugLaunchOption", nullptr},
                            {"roleName", nullptr},
                            {"roleGrantsDebug", nullptr},
                            {"debugAllowed", false},
                            {"launchDebug", false},
                            {"steamId", std::to_string(steam.steam_id)},
                            {"accountUsername", "Ash"},
                            {"accountConfirmed", true},
                            {"accountNames", {"Ash"}},
                            {"serverHost", "play.corvanth.example"},
                            {"serverConnectPort", 16261},
                            {"serverQueryPort", 16262},
                            {"serverOverridden", false},
                            {"lastStamp", {{"build", "41"}, {"firstClass", "a"}, {"origin", "b"}, {"classpath", "c"}}},
                            {"problems", ordered_json::array()},
                            {"launcherVersion", "0.8.0"},
                            {"memoryMb", 16384},
                            {"memoryIsDefault", false},
                            {"memorySupported", true}})
                  .dump());

    const State saved = load_state(ctx.folders);
    EXPECT_EQ(saved.install_dir, steam.install);
    ASSERT_TRUE(saved.jar);
    EXPECT_EQ(saved.jar->sha256, jar_sha);
    EXPECT_EQ(saved.account_username, "Ash");  // the save kept the other fields

    // The shipped limit counts as the default.
    write_text(steam::game_json_path(steam.install), config_with_vmargs(R"(["-Xmx3072m"])"));
    const ordered_json shipped = build_status_report(ctx);
    EXPECT_EQ(shipped["memoryMb"], 3072);
    EXPECT_EQ(shipped["memoryIsDefault"], true);
}

TEST_F(StatusReport, MissingPayloadUpdatedGameAndChosenFolder) {
    cvh::testing::make_typical_steam(home.home());
    // The player's own copy elsewhere wins over the detected one, which makes it manual.
    const fs::path chosen = cvh::testing::make_game_install(home.home() / "games" / "PZ", "another jar");
    set_state([&](State& s) {
        s.install_dir = chosen;
        s.account_username = "Ash";
        s.server_override = ServerOverride{"10.0.0.5", 1, 2};
    });
    serve_manifest(std::string(64, 'a'));
    write_text(payload_dir(ctx.folders, kBuild) / kPayloadPath, "-- payload, but not the signed one\n");

    const ordered_json report = build_status_report(ctx);
    EXPECT_EQ(report["installDir"], chosen.string());
    EXPECT_EQ(report["installDirManual"], true);
    EXPECT_EQ(report["payloadInstalled"], false);
    EXPECT_EQ(report["patchState"], "pending");
    EXPECT_EQ(report["jarMatches"], false);
    EXPECT_EQ(report["serverHost"], "10.0.0.5");
    EXPECT_EQ(report["serverQueryPort"], 2);
    EXPECT_EQ(report["serverOverridden"], true);
    EXPECT_EQ(problems_of(report),
              (std::vector<std::string>{"Project Zomboid has updated since this patch was built. Waiting for a "
                                        "launcher update before it is safe to play."}));
}

TEST_F(StatusReport, LeftPatchIsRepairedUnlessTheGameRunsOrAPlayRunHoldsIt) {
    const auto steam = cvh::testing::make_typical_steam(home.home());
    serve_manifest(std::string(64, 'a'));
    const fs::path config = steam::game_json_path(steam.install);
    const std::string original = read_text(config);
    auto leave_patch = [&] {
        State state = load_state(ctx.folders);
        ASSERT_TRUE(patch_game_json(ctx, state, steam.install, kBuild));
        ASSERT_NE(read_text(config), original);
    };
    auto no_repair_problem = [](const ordered_json& report) {
        for (const auto& p : problems_of(report)) EXPECT_FALSE(p.starts_with("Your game install is still patched")) << p;
    };

    leave_patch();
    platform->set_processes({{42, {"ProjectZomboid64"}}});
    ordered_json report = build_status_report(ctx);
    EXPECT_EQ(report["repairedOnStart"], false);
    no_repair_problem(report);
    EXPECT_NE(read_text(config), original);
    platform->set_processes({});

    {
        auto flag = PlayRunFlag::claim(ctx.folders);
        ASSERT_TRUE(flag);
        report = build_status_report(ctx);
        EXPECT_EQ(report["repairedOnStart"], false);
        no_repair_problem(report);
        EXPECT_NE(read_text(config), original);
        EXPECT_TRUE(load_state(ctx.folders).active_patch);
    }

    report = build_status_report(ctx);
    EXPECT_EQ(report["repairedOnStart"], true);
    EXPECT_EQ(read_text(config), original);
    EXPECT_FALSE(load_state(ctx.folders).active_patch);
    EXPECT_EQ(build_status_report(ctx)["repairedOnStart"], false);

    // A repair that fails is the first problem, with the restore's own text.
    leave_patch();
    write_text(game_json_backup_path(ctx.folders), "{}");
    report = build_status_report(ctx);
    EXPECT_EQ(report["repairedOnStart"], false);
    const auto problems = problems_of(report);
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(problems[0].starts_with("Your game install is still patched from the last session and the launcher "
                                        "could not put it back: the backup of ProjectZomboid64.json does not match"))
        << problems[0];
    EXPECT_TRUE(problems[0].ends_with(" Until that is fixed, the memory setting, the install folder and launcher "
                                      "updates all stay locked."))
        << problems[0];
}

TEST_F(StatusReport, WithoutInstallNetworkOrSteamEveryProblemInStepOrder) {
    const fs::path steam_dir = cvh::testing::make_steam_dir(home.home());  // no one signed in, no library
    const std::string options = "-debug -nosteam +connect x";
    cvh::testing::write_local_config(steam_dir, "123", options);
    go_offline();

    const ordered_json report = build_status_report(ctx);
    const auto problems = problems_of(report);
    ASSERT_EQ(problems.size(), 6u) << report.dump(2);
    EXPECT_EQ(problems[0], launch_error_text(err::GameNotFound{}));
    EXPECT_TRUE(problems[1].starts_with("Could not fetch the patch manifest: network: ")) << problems[1];
    EXPECT_EQ(problems[2],
              "Your Steam launch options for Project Zomboid contain '-debug', which puts the game in debug mode. The "
              "server disconnects debug clients during the join handshake, so this cannot work. Clear it in Steam > "
              "Project Zomboid > Properties > Launch Options.");
    EXPECT_EQ(problems[3],
              "Your Steam launch options for Project Zomboid contain '-nosteam' (-debug -nosteam +connect x). That "
              "disables the Steam overlay, Workshop sync and Steam auth. Clear it in Steam > Project Zomboid > "
              "Properties > Launch Options.");
    EXPECT_EQ(problems[4], "Steam is not signed in. Open Steam before pressing Play.");
    EXPECT_EQ(problems[5], "Choose the username you want on the server.");

    EXPECT_EQ(report["patchState"], "error");
    EXPECT_EQ("Could not fetch the patch manifest: " + report["patchDetail"].get<std::string>(), problems[1]);
    for (const char* key : {"installDir", "jarSha256", "build", "jarMatches", "steamId", "serverHost",
                            "serverConnectPort", "serverQueryPort", "memoryMb", "lastStamp"})
        EXPECT_TRUE(report[key].is_null()) << key;
    for (const char* key : {"installDirManual", "payloadInstalled", "memoryIsDefault", "memorySupported"})
        EXPECT_EQ(report[key], false) << key;
    EXPECT_EQ(report["steamLaunchOptions"], options);
    EXPECT_EQ(report["debugLaunchOption"], "-debug");
    EXPECT_EQ(report["blockingLaunchOption"], "-debug");
}

TEST_F(StatusReport, DebugPermissionAndTheRefusedRole) {
    const auto steam = cvh::testing::make_typical_steam(home.home());
    cvh::testing::write_local_config(steam.steam, "39702272", "-imgui");
    go_offline();
    const std::string refused = "The launcher is set to start the game with -debug, but the server has already "
                                "refused this account for it";
    struct Case {
        const char* name;
        bool allow_debug, launch_debug;
        std::optional<bool> role_grants;
        std::optional<std::string> role_name;
        bool blocked;
        std::optional<std::string> refusal;  // the text after "for it"
    };
    const Case cases[] = {
        {"no permission", false, false, std::nullopt, std::nullopt, true, std::nullopt},
        {"allowed", true, false, std::nullopt, std::nullopt, false, std::nullopt},
        {"launch debug", false, true, std::nullopt, std::nullopt, false, std::nullopt},
        {"role grants", false, false, true, std::nullopt, false, std::nullopt},
        {"role refuses, no launch debug", false, false, false, "Guest", true, std::nullopt},
        {"role refuses launch debug", false, true, false, "Guest", false, " (role 'Guest')"},
        {"refused without a role name", false, true, false, std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_state([&](State& s) {
            s.allow_debug = c.allow_debug;
            s.launch_debug = c.launch_debug;
            s.role_grants_debug = c.role_grants;
            s.role_name = c.role_name;
        });
        const ordered_json report = build_status_report(ctx);
        EXPECT_EQ(report["debugLaunchOption"], "-imgui");
        EXPECT_EQ(report["blockingLaunchOption"], c.blocked ? ordered_json("-imgui") : ordered_json(nullptr));
        std::vector<std::string> debug_problems;
        for (const auto& p : problems_of(report))
            if (p.find("debug") != std::string::npos) debug_problems.push_back(p);
        std::vector<std::string> expected;
        if (c.blocked) expected.push_back(
            "Your Steam launch options for Project Zomboid contain '-imgui', which puts the game in debug mode. The "
            "server disconnects debug clients during the join handshake, so this cannot work. Clear it in Steam > "
            "Project Zomboid > Properties > Launch Options.");
        if (c.refusal)
            expected.push_back(refused + *c.refusal +
                               ". The join will fail until you turn off 'Start the game in debug mode' under Details.");
        EXPECT_EQ(debug_problems, expected);
        EXPECT_EQ(report["roleGrantsDebug"], c.role_grants ? ordered_json(*c.role_grants) : ordered_json(nullptr));
    }
}

TEST_F(StatusReport, MemoryLimitTakesTheFirstUsableXmx) {
    const fs::path install = cvh::testing::make_game_install(home.home() / "pz");
    struct Case {
        const char* name;
        std::string config;
        std::optional<std::uint32_t> mb;
    };
    const Case cases[] = {
        {"gigabytes", config_with_vmargs(R"(["-Xms2g", "-Xmx4g"])"), 4096},
        {"megabytes", config_with_vmargs(R"(["-Xmx3072m"])"), 3072},
        {"upper-case units and a plus", config_with_vmargs(R"(["-Xmx+2G", "-Xmx1g"])"), 2048},
        {"kilobytes alone", config_with_vmargs(R"(["-Xmx4096k"])"), std::nullopt},
        {"kilobytes, then gigabytes", config_with_vmargs(R"(["-Xmx4096k", "-Xmx2g"])"), 2048},
        {"largest 32-bit value", config_with_vmargs(R"(["-Xmx4294967295M"])"), 4294967295u},
        {"overflows skipped", config_with_vmargs(R"(["-Xmx4194304g", "-Xmx99999999999999999999999m", "-Xmx512M"])"),
         512},
        {"other forms skipped",
         config_with_vmargs(R"([7, null, "-Xmx", "-Xmxg", "-Xmx+g", "-Xmx-1g", "-Xmx 1g", "-Xmx1gb", "-Xmx1.5g", "-xmx1g"])"),
         std::nullopt},
        {"vmArgs not an array", R"({"vmArgs": "-Xmx4g"})", std::nullopt},
        {"not JSON", R"({"vmArgs": ["-Xmx4g")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(steam::game_json_path(install), c.config);
        EXPECT_EQ(read_memory_limit_mb(install), c.mb);
    }
    fs::remove(steam::game_json_path(install));
    EXPECT_EQ(read_memory_limit_mb(install), std::nullopt);
}

}  // namespace
}  // namespace cvh::play
