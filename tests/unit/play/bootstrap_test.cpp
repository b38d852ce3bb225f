#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "play/bootstrap.hpp"
#include "small_disk.hpp"
#include "steam_fixtures.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using cvh::testing::read_text;
using cvh::testing::TempHome;
using cvh::testing::write_text;

TEST(Bootstrap, ModFilesAndJoinIntent) {
    TempHome home;
    ASSERT_TRUE(install_bootstrap_mod(home.folders()));
    const fs::path mod = bootstrap_mod_dir(home.folders());
    EXPECT_EQ(read_text(mod / "mod.info"),
              "name=CVH Launcher Bootstrap\nid=CVHLauncher\ndescription=One-shot direct-connect handoff for the CVH "
              "Launcher.\n");
    auto ui = nlohmann::ordered_json::parse(read_text(mod / "media/lua/shared/Translate/EN/UI.json"));
    EXPECT_EQ(ui.size(), 3u);
    EXPECT_EQ(ui.begin().key(), "UI_OnConnectFailed_CVHNameTaken");
    EXPECT_EQ(read_text(mod / "media/lua/client/CVHLauncher/Bootstrap.lua"), bootstrap_lua_source());

    ASSERT_TRUE(write_join_intent(home.folders(), "10.0.0.5", 16261, "alice", "Corvanth | RP", ""));
    EXPECT_EQ(read_text(join_file_path(home.folders())), "10.0.0.5\n16261\nalice\n\nCorvanth | RP\n\n");
    for (auto [name, note] : {std::pair{"A\nB", ""}, std::pair{"A", "x\ry"}}) {
        auto r = write_join_intent(home.folders(), "h", 1, "u", name, note);
        ASSERT_FALSE(r);
        EXPECT_EQ(launch_error_text(r.error()), "invalid newline in join settings");
    }
    EXPECT_EQ(read_text(join_file_path(home.folders())), "10.0.0.5\n16261\nalice\n\nCorvanth | RP\n\n");
    EXPECT_TRUE(clear_join_intent(home.folders()));
    EXPECT_TRUE(clear_join_intent(home.folders()));  // already gone
}

TEST(Bootstrap, DefaultModsEntry) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> written;  // nothing: left as it is
        std::string error = {};
    };
    const Case cases[] = {
        {"present without spaces", "mods\n{\nmod=CVHLauncher,\n}\n", std::nullopt},
        {"present with extra spaces", "mods\n{\n\t  mod   =   CVHLauncher,  \n}\n", std::nullopt},
        {"other mod kept", "VERSION = 1,\n\nmods\n{\n    mod = Other,\n}\n",
         "VERSION = 1,\n\nmods\n{\n    mod = Other,\n    mod = CVHLauncher,\n}\n"},
        // The entry goes on a line of its own: put after the last mod on its line, it would
        // change that mod's name and never be found again, so every Play added another.
        {"brace after the last mod", "mods\n{\n    mod = Other,}\n", "mods\n{\n    mod = Other,\n    mod = CVHLauncher,\n}\n"},
        {"one-line section", "mods { mod = Other, }", "mods { mod = Other, \n    mod = CVHLauncher,\n}"},
        {"indented brace", "mods\n{\n    mod = Other,\n  }\n", "mods\n{\n    mod = Other,\n      mod = CVHLauncher,\n}\n"},
        {"no mods section", "VERSION = 1,\n", std::nullopt, "Zomboid mods/default.txt has no mods section"},
        {"no closing brace", "mods\n{\n", std::nullopt, "Zomboid mods/default.txt has a malformed mods section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = add_default_mods_entry(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(launch_error_text(r.error()), c.error);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.written);
    }

    TempHome home;
    const fs::path file = default_mods_path(home.folders());
    ASSERT_TRUE(ensure_default_mods_entry(home.folders()));
    EXPECT_EQ(read_text(file), "VERSION = 1,\n\nmods\n{\n    mod = CVHLauncher,\n}\n\nmaps\n{\n}\n");

    // A list that is there but not readable as text is the player's: never replaced.
    const std::string latin1 = "mods\n{\n    mod = Caf\xE9,\n}\n";
    write_text(file, latin1);
    EXPECT_FALSE(ensure_default_mods_entry(home.folders()));
    EXPECT_EQ(read_text(file), latin1);
#ifndef _WIN32  // no file mode on Windows keeps a file from its owner
    if (::geteuid() != 0) {
        fs::permissions(file, fs::perms::none);
        EXPECT_FALSE(ensure_default_mods_entry(home.folders()));
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_text(file), latin1);
    }
#endif
    fs::remove(file);
    fs::create_directories(file);  // a folder in its place cannot be read either
    EXPECT_FALSE(ensure_default_mods_entry(home.folders()));
    EXPECT_TRUE(fs::is_directory(file));
}

#ifndef _WIN32  // a full disk is made with a Linux mount
// The player's list, 4090 bytes: with the launcher's line it needs a second page of the
// disk, which a full disk does not have.
std::string long_mod_list() {
    std::string text = "VERSION = 1,\n\nmods\n{\n";
    const std::string tail = "}\n\nmaps\n{\n    map = Muldraugh, KY,\n}\n";
    for (int i = 0; text.size() + tail.size() + 40 < 4090; ++i) text += fmt::format("    mod = PlayerMod{:04},\n", i);
    text += "    mod = " + std::string(4090 - text.size() - tail.size() - 12, 'Z') + ",\n";
    return text + tail;
}

TEST(Bootstrap, AFullDiskLeavesThePlayersModListWhole) {
    TempHome home;
    const Folders& folders = home.folders();
    const std::string list = long_mod_list();
    ASSERT_EQ(list.size(), 4090u);
    auto run = cvh::test::on_small_disk(folders.game_user, 64 * 1024, [&]() -> std::string {
        const fs::path file = default_mods_path(folders);
        write_text(file, list);
        if (auto e = cvh::test::fill_disk(folders.game_user); !e.empty()) return e;
        auto r = ensure_default_mods_entry(folders);
        if (r) return "the write succeeded on a full disk";
        if (launch_error_text(r.error()) != "No space left on device (os error 28)")
            return "error: " + launch_error_text(r.error());
        if (read_text(file) != list) return fmt::format("the list was left {} bytes long", read_text(file).size());
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path() != file) return "left behind: " + e.path().string();
        // With room again, the entry goes in.
        fs::remove(folders.game_user / "filler");
        if (!ensure_default_mods_entry(folders)) return "no entry after the disk had room";
        if (read_text(file).find("    mod = CVHLauncher,\n}\n\nmaps") == std::string::npos) return "no entry";
        return "";
    });
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.failure, "");
}
#endif

// The files the launcher makes for itself in the game's user folder are its own: a link
// planted in place of one is refused, and the file it points at stays as it was. (The
// player's mod list behind a link is written through: FakeRun's linked files.)
TEST(Bootstrap, PlantedLinksAreRefused) {
    TempHome home;
    const fs::path victim = home.home() / "victim.txt";
    const fs::path join = join_file_path(home.folders());
    const fs::path mod_info = bootstrap_mod_dir(home.folders()) / "mod.info";
    const std::pair<fs::path, std::function<Status()>> writes[] = {
        {join, [&] { return write_join_intent(home.folders(), "10.0.0.5", 16261, "alice", "Corvanth", ""); }},
        {mod_info, [&] { return install_bootstrap_mod(home.folders()); }},
    };
    for (const auto& [file, write] : writes) {
        SCOPED_TRACE(file.string());
        write_text(victim, "mods\n{\n}\n");
        fs::create_directories(file.parent_path());
        fs::create_symlink(victim, file);
        auto r = write();
        ASSERT_FALSE(r);
        EXPECT_EQ(launch_error_text(r.error()),
                  file.string() + " is a symbolic link; the launcher does not write through it");
        EXPECT_EQ(read_text(victim), "mods\n{\n}\n");
        EXPECT_TRUE(fs::is_symlink(file));
        fs::remove(file);
    }
}

TEST(Bootstrap, ScriptLogicUnderLua51) {
    TempHome home;
    ASSERT_TRUE(install_bootstrap_mod(home.folders()));
    const fs::path script = bootstrap_mod_dir(home.folders()) / "media/lua/client/CVHLauncher/Bootstrap.lua";
    const fs::path scratch = home.home() / "lua";
    fs::create_directories(scratch / "CVHLauncher");
    const std::string cmd = "lua5.1 '" CVH_PLAY_TEST_DIR "/lua/harness.lua' '" + script.string() + "' '" +
                            scratch.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;  // 0: ended by itself with status 0
    EXPECT_NE(out.find("all scenarios passed"), std::string::npos) << out;
}

}  // namespace
}  // namespace cvh::play
