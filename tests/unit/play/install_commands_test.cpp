/*
 * Exercises the commands that choose, clear and browse for the game folder and that set the game's
 * memory, each against a temporary home with a fake game install and a fake process list. A
 * typical test plants a state on disk, runs one command, then reloads the state and the game's
 * JSON file to see what was really stored. The state file, the JSON file, its backup, the process
 * list and the Play run flag are shared between steps, so steps that leave one changed put it back
 * before the next check. Refusals are tested for their wording and for leaving everything as it
 * was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/state.hpp"
#include "fake_platform.hpp"
#include "play/install_commands.hpp"
#include "play/patch.hpp"
#include "play/run_flag.hpp"
#include "steam/install.hpp"
#include "steam_fixtures.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using cvh::testing::FakePlatform;
using cvh::testing::read_text;
using cvh::testing::TempHome;
using cvh::testing::write_text;

std::string text_of(const LauncherError& e) { return launch_error_text(e); }

// Drops the value and keeps the error, so that commands returning different Result types fit into
// one table of functions returning Status.
template <class T>
Status status_of(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

// Members are initialised in the order they are declared, and the later ones read the earlier: ctx
// needs home and platform, install needs home, and config needs install. Reordering them would
// read objects that are not built yet.
struct InstallCommands : ::testing::Test {
    TempHome home;
    // Held here as well as in ctx, so a test can change the process list after the context has
    // been built and the commands see the change.
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    Context ctx = [&] {
        Context c = home.context();
        c.platform = platform;
        return c;
    }();
    fs::path install = cvh::testing::make_game_install(home.home() / "games" / "ProjectZomboid");
    fs::path config = steam::game_json_path(install);

    void SetUp() override { fs::create_directories(ctx.folders.runtime()); }
    // The game stays in the process list until a test calls set_processes with an empty list.
    void game_runs() { platform->set_processes({{42, {"ProjectZomboid64"}}}); }
    // Plants a jar fingerprint along with the folder, so tests can tell whether a command dropped
    // it or kept it. A failed ASSERT here returns from this helper only; the calling test carries
    // on.
    void choose_install(const fs::path& dir) {
        ASSERT_TRUE(update_state(ctx.folders, [&](State& s) -> Status {
            s.install_dir = dir;
            s.jar = JarFingerprint{std::string(64, 'a'), 1, 2};
            return {};
        }));
    }
};

TEST_F(InstallCommands, SetInstallDirFindsTheGameNearTheTypedFolder) {
    const fs::path lib = home.home() / "lib";
    const fs::path windows_layout = cvh::testing::make_library_install(lib / "win", false);
    const fs::path linux_layout = cvh::testing::make_library_install(lib / "linux", true);
    fs::create_directories(install / "media" / "lua" / "client" / "deep");
    // A folder name outside ASCII. The typed text is built from u8string, which gives UTF-8 bytes
    // on every platform, while string() uses the native narrow encoding.
    const fs::path accented = cvh::testing::make_game_install(home.home() / u8"Zoë" / "ProjectZomboid");
    const std::u8string accented_text = accented.u8string();
    struct Case {
        std::string typed;
        fs::path found;
    };
    // Between them the rows cover quotes and outer white space being stripped, a trailing slash, a
    // folder above the game and folders inside it. For the last row the parents are media/lua,
    // media and then the install itself, so the third and last parent tried is the one that
    // matches.
    const Case cases[] = {
        {std::string(accented_text.begin(), accented_text.end()), accented},
        {"\"" + (lib / "win" / "steamapps" / "common").string() + "\"", windows_layout},
        {"  " + (lib / "linux" / "steamapps" / "common").string() + "\t", linux_layout},
        {(lib / "linux" / "steamapps" / "common" / "ProjectZomboid").string(), linux_layout},
        {"\"\"" + install.string() + "/\"", install},
        {(install / "media").string(), install},
        {(install / "media" / "lua" / "client").string(), install},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Puts a different folder and a fingerprint back before each row; otherwise the answer
        // stored by the row before could make a command that saved nothing pass.
        choose_install(home.home());
        auto r = set_install_dir(ctx, c.typed);
        ASSERT_TRUE(r) << text_of(r.error());
        EXPECT_EQ(*r, c.found.string());
        // Read back from disk, because the returned text alone would not show that the choice was
        // saved.
        const State saved = load_state(ctx.folders);
        EXPECT_EQ(saved.install_dir, c.found);
        EXPECT_FALSE(saved.jar) << "the old folder's jar fingerprint is forgotten";
    }
}

TEST_F(InstallCommands, SetInstallDirRefusals) {
    const std::string deep = (install / "media" / "lua" / "client" / "deep").string();
    fs::create_directories(deep);
    struct Case {
        std::string typed;
        std::string error;
    };
    // The rows that end in "Choose a folder first." are empty once white space and quotes are
    // gone. The errors are compared as prefixes, so a row may give only the start of a long
    // message.
    const Case cases[] = {
        {"", "Choose a folder first."},
        {" \t\r\n ", "Choose a folder first."},
        {"\"\"", "Choose a folder first."},
        // Four levels below the install: beyond the three parents tried.
        {deep, deep + "\nis not a Project Zomboid install. In Steam, right-click Project Zomboid, choose Manage > "
                      "Browse local files, and pick the folder that opens."},
        // White space inside the quotes is part of the path.
        {"\" " + install.string() + "\"", " " + install.string() + "\nis not a Project Zomboid install."},
    };
    choose_install(home.home());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto r = set_install_dir(ctx, c.typed);
        ASSERT_FALSE(r);
        EXPECT_TRUE(text_of(r.error()).starts_with(c.error)) << text_of(r.error());
        // A refusal keeps both halves of the earlier choice: the folder and the jar fingerprint
        // that belongs to it.
        EXPECT_EQ(load_state(ctx.folders).install_dir, home.home());
        EXPECT_TRUE(load_state(ctx.folders).jar);
    }
    // The order is the order of preference: the typed folder, a ProjectZomboid folder inside it,
    // then its parents from the nearest up. "/a/b" has only two parents, so the list stops at "/"
    // with four entries and does not repeat the root.
    EXPECT_EQ(install_dir_candidates("/a/b"),
              (std::vector<fs::path>{"/a/b", "/a/b/ProjectZomboid", "/a", "/"}));
}

TEST_F(InstallCommands, ClearInstallDirGoesBackToDetection) {
    choose_install(install);
    // No Steam folder has been made in this home yet, so detection has nothing to find. The Steam
    // layout is added only after these checks.
    auto none = clear_install_dir(ctx);
    ASSERT_TRUE(none) << text_of(none.error());
    // The command succeeded but found no game: the outer result holds a value, and the optional
    // inside it is empty.
    EXPECT_FALSE(*none);
    EXPECT_FALSE(load_state(ctx.folders).install_dir);
    EXPECT_FALSE(load_state(ctx.folders).jar);

    const auto steam = cvh::testing::make_typical_steam(home.home());
    choose_install(install);
    auto found = clear_install_dir(ctx);
    ASSERT_TRUE(found) << text_of(found.error());
    EXPECT_EQ(*found, steam.install.string());
    EXPECT_FALSE(load_state(ctx.folders).install_dir) << "detection's answer is not stored as a choice";
}

// The guard of every command that changes the folder or the configuration.
TEST_F(InstallCommands, GuardRestoresALeftPatchAndRefusesWhileItIsInUse) {
    // The unpatched bytes serve twice: as the good backup near the end of each pass, and to reset
    // the file for the next command.
    const std::string original = read_text(config);
    const fs::path other = cvh::testing::make_game_install(home.home() / "other");
    struct Command {
        const char* name;
        std::function<Status()> run;
        std::string_view reason;
    };
    const Command commands[] = {
        {"set_install_dir", [&] { return status_of(set_install_dir(ctx, other.string())); },
         kFolderGuardReason},
        {"clear_install_dir", [&] { return status_of(clear_install_dir(ctx)); },
         kFolderGuardReason},
        {"set_memory_mb", [&] { return set_memory_mb(ctx, 4096); }, kMemoryGuardReason},
    };
    // Each command goes through the same stages: game running, run flag held, backup damaged,
    // backup good. Only the last may change anything, so each earlier stage removes its own
    // obstacle before the next begins.
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        choose_install(install);
        State state = load_state(ctx.folders);
        // Leaves the install as an interrupted session would, with a patched JSON file and a patch
        // record in the state. The snapshots below are taken after this, since a refusal must keep
        // the patch and not undo it.
        ASSERT_TRUE(patch_game_json(ctx, state, install, 7));
        const std::string patched = read_text(config);
        const State before = load_state(ctx.folders);
        auto unchanged = [&] {
            EXPECT_EQ(read_text(config), patched);
            EXPECT_EQ(load_state(ctx.folders), before);
        };

        game_runs();
        auto running = c.run();
        ASSERT_FALSE(running);
        EXPECT_EQ(text_of(running.error()), fmt::format("Quit Project Zomboid first -- it is still running. This "
                                                        "session's patch is still in place, and {}.",
                                                        c.reason));
        unchanged();
        // Without this the running game would still be the reason for the next refusal, and the
        // run flag would not be tested.
        platform->set_processes({});

        {
            // A Play run of this launcher holds the game: its patch is not ours to undo.
            auto flag = PlayRunFlag::claim(ctx.folders);
            ASSERT_TRUE(flag);
            auto held = c.run();
            ASSERT_FALSE(held);
            EXPECT_EQ(text_of(held.error()), text_of(play_run_active_error()));
            unchanged();
        }

        // A backup that does not match must not be copied over the game's file, so the command
        // stops and the patched file stays in place.
        write_text(game_json_backup_path(ctx.folders), "{}");
        auto damaged = c.run();
        ASSERT_FALSE(damaged);
        EXPECT_TRUE(text_of(damaged.error())
                        .starts_with(fmt::format("The launcher could not put your game install back after the last "
                                                 "session, so {}. the backup of ProjectZomboid64.json does not match",
                                                 c.reason)))
            << text_of(damaged.error());
        unchanged();

        write_text(game_json_backup_path(ctx.folders), original);
        // With the right backup back, the same call restores the file first and then does its own
        // work.
        ASSERT_TRUE(c.run());
        EXPECT_FALSE(load_state(ctx.folders).active_patch);
        auto restored = ordered_json::parse(read_text(config));
        // Only the classpath is compared, because set_memory_mb goes on to change vmArgs in the
        // restored file and a comparison of the whole text would fail for it.
        EXPECT_EQ(restored["classpath"], ordered_json::parse(R"(["projectzomboid.jar"])"));
        // Undoes the memory change, so the next pass patches the same starting file.
        write_text(config, original);
    }

    // Without a patch the run flag alone refuses.
    auto flag = PlayRunFlag::claim(ctx.folders);
    ASSERT_TRUE(flag);
    // A default state has no patch record, so there is nothing to restore and the claimed flag is
    // the sole ground for refusing.
    State clean;
    auto r = ensure_install_restored(ctx, clean, kFolderGuardReason);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), text_of(play_run_active_error()));
}

TEST_F(InstallCommands, SetMemoryRewritesTheFirstXmx) {
    choose_install(install);
    struct Case {
        const char* vmargs;
        std::uint32_t mb;
        const char* expected;
    };
    // Row one changes the first -Xmx and leaves both -Xms and the second -Xmx. Row two shows that
    // "-Xmxhuge" matches by its prefix, without a valid number, and that entries that are not
    // strings survive. In row three "-XmX2g" differs in case, so a new option is appended, as it
    // is to the empty list. 1024 and 65536 are the two ends of the allowed range.
    const Case cases[] = {
        {R"(["-Xms16g", "-Xmx3072m", "-Xmx1g"])", 1024, R"(["-Xms16g", "-Xmx1024m", "-Xmx1g"])"},
        {R"([7, "-Xmxhuge", null])", 65536, R"([7, "-Xmx65536m", null])"},
        {R"(["-Dzomboid.steam=1", "-XmX2g"])", 6144, R"(["-Dzomboid.steam=1", "-XmX2g", "-Xmx6144m"])"},
        {R"([])", 4096, R"(["-Xmx4096m"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vmargs);
        // The keys on either side of vmArgs are there to show that a rewrite keeps them, in their
        // order.
        write_text(config, std::string(R"({"mainClass": "m", "vmArgs": )") + c.vmargs + R"(, "windows": {"x": 1}})");
        ASSERT_TRUE(set_memory_mb(ctx, c.mb));
        const std::string out = read_text(config);
        const auto expected = ordered_json::parse(std::string(R"({"mainClass": "m", "vmArgs": )") + c.expected +
                                                  R"(, "windows": {"x": 1}})");
        // Compares the exact text: two-space indent, original key order and one newline at the
        // end.
        EXPECT_EQ(out, expected.dump(2) + "\n");
    }
    EXPECT_FALSE(load_state(ctx.folders).active_patch) << "a lasting change: no patch record";
}

TEST_F(InstallCommands, SetMemoryRefusals) {
    choose_install(install);
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t mb;
        std::string error;
    };
    const std::string good = read_text(config);
    // 1023 and 65537 lie one step outside the range. A top-level array gets the same error as a
    // missing list, and the last row gives only a prefix because the parser's own words follow it.
    const Case cases[] = {
        {"below 1 GB", good, 1023, "Choose a memory amount between 1 GB and 64 GB."},
        {"above 64 GB", good, 65537, "Choose a memory amount between 1 GB and 64 GB."},
        {"bom", "\xEF\xBB\xBF" + good, 4096,
         "ProjectZomboid64.json already has a UTF-8 BOM, which stops the game launching. Verify the game files in "
         "Steam."},
        {"no vmArgs", R"({"classpath": []})", 4096, "ProjectZomboid64.json is not valid JSON: no vmArgs array"},
        {"vmArgs not a list", R"({"vmArgs": "-Xmx1g"})", 4096,
         "ProjectZomboid64.json is not valid JSON: no vmArgs array"},
        {"not an object", R"(["-Xmx1g"])", 4096, "ProjectZomboid64.json is not valid JSON: no vmArgs array"},
        {"not json", R"({"vmArgs": [)", 4096, "ProjectZomboid64.json is not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(config, c.bytes);
        auto r = set_memory_mb(ctx, c.mb);
        ASSERT_FALSE(r);
        EXPECT_TRUE(text_of(r.error()).starts_with(c.error)) << text_of(r.error());
        // Compared byte for byte, so even a file that cannot be parsed is left exactly as found.
        EXPECT_EQ(read_text(config), c.bytes);
    }

    // The range is checked before anything else: no game, a Play run holding the flag.
    choose_install(home.home() / "nowhere");
    auto flag = PlayRunFlag::claim(ctx.folders);
    ASSERT_TRUE(flag);
    auto range = set_memory_mb(ctx, 0);
    ASSERT_FALSE(range);
    EXPECT_EQ(text_of(range.error()), "Choose a memory amount between 1 GB and 64 GB.");
    // Assigning an error destroys the claimed flag and so releases it. The next call can then get
    // past the guard and fail on the folder.
    flag = fail(second_play_error());
    auto missing = set_memory_mb(ctx, 2048);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<err::GameNotFound>(missing.error()));
}

// Stands in for the desktop shell: it returns a prepared answer and records the title and start
// folder of each request.
struct FakeDialog final : AppHandle {
    std::optional<fs::path> answer;
    std::vector<std::pair<std::string, std::optional<fs::path>>> asked;
    void emit(const std::string&, const ordered_json&) override {}
    std::optional<fs::path> pick_folder(const std::string& title, const std::optional<fs::path>& start) override {
        asked.emplace_back(title, start);
        return answer;
    }
};

TEST_F(InstallCommands, PickInstallDirStartsNearTheGameAndStoresNothing) {
    auto dialog = std::make_shared<FakeDialog>();
    ctx.app = dialog;
    const auto steam = cvh::testing::make_typical_steam(home.home());
    struct Case {
        std::optional<fs::path> chosen;
        std::optional<fs::path> answer;
        std::optional<fs::path> start;
    };
    // The second row has a usable Steam library, yet a chosen folder that is missing leads to no
    // start folder instead of falling back to Steam's. The Steam folder is used only when nothing
    // is chosen.
    const Case cases[] = {
        {install, home.home() / "picked", install},
        {home.home() / "gone", std::nullopt, std::nullopt},  // a start folder that is not there is dropped
        {std::nullopt, std::nullopt, steam.steam / "steamapps" / "common"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(update_state(ctx.folders, [&](State& s) -> Status {
            s.install_dir = c.chosen;
            return {};
        }));
        dialog->answer = c.answer;
        auto r = pick_install_dir(ctx);
        ASSERT_TRUE(r);
        // A dialog closed without a choice is a success with no value, not an error.
        EXPECT_EQ(*r, c.answer ? std::optional(c.answer->string()) : std::nullopt);
        ASSERT_FALSE(dialog->asked.empty());
        // The list of requests grows over the rows, so the last entry is the one this row made.
        EXPECT_EQ(dialog->asked.back(), (std::pair{std::string("Where is Project Zomboid installed?"), c.start}));
        EXPECT_EQ(load_state(ctx.folders).install_dir, c.chosen);
    }
    // With no shell to show a dialog, the command answers as if the player had cancelled.
    ctx.app.reset();
    auto no_shell = pick_install_dir(ctx);
    ASSERT_TRUE(no_shell);
    EXPECT_FALSE(*no_shell);
}

}  // namespace
}  // namespace cvh::play
