#include <gtest/gtest.h>

#include <chrono>

#include "steam/accounts.hpp"
#include "steam/install.hpp"
#include "steam_fixtures.hpp"

namespace cvh::steam {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

TEST(Install, CandidatesInOrderAndBothLayouts) {
    TempHome home;
    Context ctx = home.context();
    EXPECT_TRUE(std::holds_alternative<err::GameNotFound>(locate_install(ctx, std::nullopt).error()));

    auto steam = testing::make_steam_dir(home.home());
    fs::path other_lib = home.home() / "games";
    testing::write_library_folders(steam, {steam, other_lib});
    // The Linux build keeps its files in a projectzomboid sub-folder.
    fs::path in_library = testing::make_library_install(other_lib, /*linux_layout=*/true);
    EXPECT_EQ(locate_install(ctx, std::nullopt).value(), in_library);
    fs::path flat = testing::make_library_install(steam, /*linux_layout=*/false);
    EXPECT_EQ(locate_install(ctx, std::nullopt).value(), flat);  // the Steam folder comes first

    {
        // An empty PZ_INSTALL_DIR must not turn the working folder into a candidate.
        fs::path cwd = testing::make_game_install(home.home() / "cwd");
        fs::path old = fs::current_path();
        fs::current_path(cwd);
        ctx.environment.pz_install_dir = "";
        auto found = locate_install(ctx, std::nullopt);
        fs::current_path(old);
        EXPECT_EQ(found.value(), flat);
    }
    fs::path env_dir = testing::make_game_install(home.home() / "pz-env");
    ctx.environment.pz_install_dir = env_dir.string();
    EXPECT_EQ(locate_install(ctx, std::nullopt).value(), env_dir);

    fs::path chosen = testing::make_game_install(home.home() / "chosen");
    EXPECT_EQ(locate_install(ctx, chosen).value(), chosen);
    // A chosen folder that lost its jar is skipped like any other candidate.
    fs::remove(chosen / "projectzomboid.jar");
    EXPECT_EQ(locate_install(ctx, chosen).value(), env_dir);
}

TEST(Install, TypicalSteamFixture) {
    TempHome home;
    const Context ctx = home.context();
    auto t = testing::make_typical_steam(home.home());
    EXPECT_EQ(locate_install(ctx, std::nullopt).value(), t.install);
    EXPECT_EQ(t.install, t.steam / "steamapps" / "common" / "ProjectZomboid" / "projectzomboid");
    EXPECT_EQ(active_steam_account(home.folders(), std::nullopt).value(), t.steam_id);
}

TEST(Install, GameDirNeedsTwoFiles) {
    TempHome home;
    fs::path d = home.home() / "g";
    fs::create_directories(d / "ProjectZomboid64.json");  // a folder, not a file
    testing::write_text(d / "projectzomboid.jar", "x");
    EXPECT_FALSE(is_game_dir(d));
    fs::remove(d / "ProjectZomboid64.json");
    testing::write_text(d / "ProjectZomboid64.json", "{}");
    EXPECT_TRUE(is_game_dir(d));
}

TEST(Install, JarFingerprintReusesTheDigestWhileUnchanged) {
    TempHome home;
    fs::path dir = testing::make_game_install(home.home() / "g", "abc");
    EXPECT_EQ(sha256_file_hex(dir / "projectzomboid.jar").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(sha256_file_hex(dir / "missing").has_value());

    auto first = fingerprint_game_jar(dir, std::nullopt).value();
    EXPECT_EQ(first.size, 3u);
    auto mtime = fs::last_write_time(dir / "projectzomboid.jar");
    auto expect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                         .count();
    EXPECT_EQ(first.mtime_millis, static_cast<u128>(expect_ms));

    // Same size and time: the stored digest is answered without reading the file.
    JarFingerprint stored = first;
    stored.sha256 = std::string(64, '0');
    EXPECT_EQ(fingerprint_game_jar(dir, stored).value().sha256, stored.sha256);
    // A new write time makes it hash again.
    fs::last_write_time(dir / "projectzomboid.jar", mtime + std::chrono::seconds(5));
    EXPECT_EQ(fingerprint_game_jar(dir, stored).value().sha256, first.sha256);

    fs::remove(dir / "projectzomboid.jar");
    EXPECT_TRUE(std::holds_alternative<err::Io>(fingerprint_game_jar(dir, stored).error()));
}

TEST(LaunchOptions, ScanOfOneFile) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> options;
    };
    const Case cases[] = {
        {"plain", R"("apps" { "108600" { "LaunchOptions" "-debug +connect x" } })", "-debug +connect x"},
        {"id first seen as a value", R"("last" "108600" "apps" { "108600" { "LaunchOptions" " -imgui " } })",
         "-imgui"},
        {"nested inside the block", R"("108600" { "cloud" { "LaunchOptions" "-nosteam" } })", "-nosteam"},
        {"another app's options", R"("108601" { "LaunchOptions" "-x" } "108600" { "a" "b" })", std::nullopt},
        {"never closed", R"("108600" { "LaunchOptions" "-debug")", std::nullopt},
        {"empty value", R"("108600" { "LaunchOptions" "   " })", std::nullopt},
        {"a quote ends the value", R"("108600" { "LaunchOptions" "a \"b" })", "a \\"},
        {"no closing quote", "\"108600\" { \"LaunchOptions\" \"abc }", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_launch_options(c.text), c.options) << c.name;
}

TEST(LaunchOptions, AccountInUseFirstThenSortedFolders) {
    TempHome home;
    EXPECT_EQ(read_steam_launch_options(home.folders(), std::nullopt), std::nullopt);
    auto steam = testing::make_steam_dir(home.home());
    EXPECT_EQ(read_steam_launch_options(home.folders(), std::nullopt), std::nullopt);  // no userdata
    testing::write_local_config(steam, "100", "");
    testing::write_local_config(steam, "200", "-imgui");
    testing::write_local_config(steam, "300", "-debug");
    fs::create_directories(steam / "userdata" / "150");  // no localconfig.vdf
    // Without an account in use: the first folder in name order with options.
    EXPECT_EQ(read_steam_launch_options(home.folders(), std::nullopt), "-imgui");
    EXPECT_EQ(read_steam_launch_options(home.folders(), 300u), "-debug");
    EXPECT_EQ(read_steam_launch_options(home.folders(), 999u), "-imgui");  // no folder of its own

    // The zero-argument form asks Steam which account is in use.
    testing::write_registry_vdf(home.home(), "300");
    EXPECT_EQ(read_steam_launch_options(home.folders()), "-debug");
}

TEST(LaunchOptions, DebugFlags) {
    struct Case {
        const char* options;
        std::optional<std::string> flag;
    };
    const Case cases[] = {
        {"-debug +connect x", "-debug"},
        {"-imguidebugviewports -debug", "-imguidebugviewports"},
        {"  -nosteam\t-imgui", "-imgui"},
        {"-Debug -debug=1 --debug", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_debug_launch_flags(c.options), c.flag) << c.options;
}

}  // namespace
}  // namespace cvh::steam
