/*
 * Checks that patching the game's JSON configuration can be undone, using a temporary home folder
 * and a fake platform. The fixture writes one known configuration; a test then patches it,
 * disturbs the file, its backup, the folder or the process list, restores, and compares the
 * result. Configuration, backup and the active_patch record have to agree, so the tests look at
 * them together, with the record read both from the State passed in and from the saved state. The
 * tests at the end work without the fixture and cover the ASCII form of the data folder path that
 * patching depends on.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#endif

#include <cstdint>
#include <memory>

#include "core/paths.hpp"
#include "core/state.hpp"
#include "fake_platform.hpp"
#include "play/patch.hpp"
#include "play/stamp.hpp"
#include "steam/install.hpp"
#include "steam/receipt.hpp"
#include "steam_fixtures.hpp"

namespace cvh::play {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using cvh::testing::FakePlatform;
using cvh::testing::read_text;
using cvh::testing::TempHome;
using cvh::testing::write_text;

// The file's identity on its volume, which a replacing write changes.
std::uint64_t file_identity(const fs::path& file) {
#ifdef _WIN32
    // Access 0 is enough to query a file's attributes, and sharing read, write and delete keeps
    // this handle from getting in the way of other users of the file.
    const HANDLE h = ::CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    // The short circuit skips the query when the open failed; info then stays zeroed and the
    // function returns 0 with the failure already recorded.
    EXPECT_TRUE(h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info)) << file.string();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    // The index comes in two 32-bit halves. The high half is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined; high 1 and low 2 give 4294967298.
    return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
#else
    struct stat st {};
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file.string();
    // Renaming a new file over the old one brings another inode number, while writing into the
    // existing file keeps it.
    return st.st_ino;
#endif
}

// What a real install holds, with Windows line ends, tabs and a key the launcher never touches.
const std::string kOriginal =
    "{\r\n\t\"mainClass\": \"zombie/gameStates/MainScreenState\",\r\n\t\"classpath\": [\r\n\t\t\"java/.\",\r\n"
    "\t\t\"java/projectzomboid.jar\"\r\n\t],\r\n\t\"vmArgs\": [\r\n\t\t\"-Xmx3072m\",\r\n\t\t\"-Dzomboid.steam=1\"\r\n"
    "\t],\r\n\t\"windows\": {\"vmArgs\": [\"-XX:+UseZGC\"]}\r\n}\r\n";

// Members are initialised in the order they are declared, so home and platform have to stay above
// ctx, and install above config.
struct Fixture : ::testing::Test {
    TempHome home;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    // The context shares the fake platform with the test, so a process list set through platform
    // later is the one the code under test sees.
    Context ctx = [&] {
        Context c = home.context();
        c.platform = platform;
        return c;
    }();
    fs::path install = home.home() / "games" / "ProjectZomboid";
    fs::path config = steam::game_json_path(install);

    void SetUp() override {
        write_text(config, kOriginal);
        // Several tests read session.log from this folder after a restore.
        fs::create_directories(ctx.folders.runtime());
    }
    // Process 42 under the game's name is what makes a restore with a live record refuse. The list
    // stays in force until set_processes is called again.
    void game_runs() { platform->set_processes({{42, {"java", "projectzomboid64"}}}); }
};

TEST_F(Fixture, PatchAndRestoreRoundTripByteForByte) {
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 77));
    ASSERT_TRUE(state.active_patch);
    // The record has to reach the disk as well as the caller's State, or a launcher started after
    // a crash would not know that the file is patched.
    EXPECT_EQ(load_state(ctx.folders).active_patch, state.active_patch);
    // The backup holds the original bytes, carriage returns included, and not a reformatted copy;
    // that is what makes an exact restore possible.
    EXPECT_EQ(read_text(game_json_backup_path(ctx.folders)), kOriginal);

    const std::string patched = read_text(config);
    // The patched file is written out from the parsed JSON, so the Windows line ends are gone
    // until the restore.
    EXPECT_EQ(patched.find('\r'), std::string::npos);
    EXPECT_TRUE(patched.ends_with("}\n"));
    auto v = ordered_json::parse(patched);
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    // ordered_json keeps the keys in file order. A sorting JSON type would put classpath before
    // mainClass.
    EXPECT_EQ(keys, (std::vector<std::string>{"mainClass", "classpath", "vmArgs", "windows"}));
    // Java searches the class path from front to back, so the patch folder must come before java/.
    // for its classes to win.
    EXPECT_EQ(v["classpath"][0], (ctx.folders.data / "patch" / "77").generic_string());
    EXPECT_EQ(v["classpath"][1], "java/.");
    // Two arguments from the original plus two from the launcher, which are appended after the
    // game's own.
    EXPECT_EQ(v["vmArgs"].size(), 4u);
    EXPECT_EQ(v["vmArgs"][2], "-Dcvh.stampFile=" + stamp_file_path(ctx.folders).generic_string());
    EXPECT_EQ(v["vmArgs"][3], "-Dcvh.build=77");
    // Only the top-level vmArgs is extended; the array of the same name under windows stays as it
    // was.
    EXPECT_EQ(v["windows"], ordered_json::parse(R"({"vmArgs": ["-XX:+UseZGC"]})"));
    EXPECT_NE(patched.find("\n  \"classpath\": [\n    \""), std::string::npos) << patched;

    // Patching again restores first: the same file, one set of entries.
    ASSERT_TRUE(patch_game_json(ctx, state, install, 77));
    EXPECT_EQ(read_text(config), patched);

    auto restored = restore_game_json(ctx, state);
    ASSERT_TRUE(restored);
    // The result carries a flag beside success: true when something was undone, false when there
    // was nothing to do, as the second restore below shows.
    EXPECT_TRUE(*restored);
    EXPECT_EQ(read_text(config), kOriginal);
    EXPECT_FALSE(state.active_patch);
    EXPECT_FALSE(load_state(ctx.folders).active_patch);
    auto again = restore_game_json(ctx, state);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(Fixture, ActiveReceiptAddsItsTwoProperties) {
    const std::string pack(64, 'a');
    // A pending receipt on disk is all that sets this patch apart from the plain one; the call
    // itself takes no extra argument.
    write_text(steam::workshop_pending_path(ctx.folders), "schema=1\npack=" + pack + "\nitem.5=6\n");
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 3));
    auto v = ordered_json::parse(read_text(config));
    // Two original arguments, the two that a plain patch adds, and two more for the receipt make
    // six.
    ASSERT_EQ(v["vmArgs"].size(), 6u);
    EXPECT_EQ(v["vmArgs"][4], "-Dcvh.workshopStateFile=" + steam::workshop_activation_path(ctx.folders).generic_string());
    EXPECT_TRUE(v["vmArgs"][5].get<std::string>().starts_with("-Dcvh.workshopSession="));
    ASSERT_TRUE(restore_game_json(ctx, state));
    // The restore clears the activation file along with the patch, not just the configuration.
    EXPECT_FALSE(fs::exists(steam::workshop_activation_path(ctx.folders)));
    EXPECT_EQ(read_text(config), kOriginal);
}

TEST_F(Fixture, OldLauncherEntriesAreStrippedAndTheCleanedFormIsBackedUp) {
    // Stripping has to cope with elements that are not strings: the number 7 and the null must
    // pass through. It also goes by exact property names, so -Dcvh.other=1 stays while -Dcvh.build
    // and -Dcvh.stampFile go.
    write_text(config, R"({"classpath": ["C:/Users/x/AppData/Local/CorvanthLauncher/patch/5", "java/.", 7],
"vmArgs": ["-Dcvh.build=5", "-Dcvh.stampFile=x", "-Dcvh.other=1", "-Xmx1g", null]})");
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 6));
    const std::string cleaned =
        "{\n  \"classpath\": [\n    \"java/.\",\n    7\n  ],\n  \"vmArgs\": [\n    \"-Dcvh.other=1\",\n"
        "    \"-Xmx1g\",\n    null\n  ]\n}\n";
    // The cleaned form is backed up in place of the bytes found, as otherwise the restore would
    // bring the stale entries back.
    EXPECT_EQ(read_text(game_json_backup_path(ctx.folders)), cleaned);
    ASSERT_TRUE(restore_game_json(ctx, state));
    EXPECT_EQ(read_text(config), cleaned);
}

TEST_F(Fixture, RefusalsLeaveTheConfigurationAndStateUntouched) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
        // Whether the refusal leaves an active_patch record behind, which a restore then has to
        // clear.
        bool record_left;
    };
    // Text that cannot be used as JSON is refused before a record exists; a document that parses
    // but lacks an array fails after it was saved. Columns count from 1 and a tab counts as one:
    // the cut-off text has 15 characters, so its end is reported as column 16, and on the second
    // line of the malformed text the x is the 16th character.
    const Case cases[] = {
        {"bom", "\xEF\xBB\xBF" + kOriginal,
         "ProjectZomboid64.json already has a UTF-8 BOM, which stops the game launching. Verify the game files in "
         "Steam.",
         false},
        {"cut short", "{\"classpath\": [", "ProjectZomboid64.json is not valid JSON: EOF while parsing a list at line 1 column 16", false},
        {"not json", "{\r\n\t\"classpath\": [x]\r\n}", "ProjectZomboid64.json is not valid JSON: expected value at line 2 column 16", false},
        {"no classpath", R"({"vmArgs": []})", "ProjectZomboid64.json is not valid JSON: no classpath array", true},
        {"no vmArgs", R"({"classpath": [], "vmArgs": {}})", "ProjectZomboid64.json is not valid JSON: no vmArgs array",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(config, c.bytes);
        // The State is new in each round but the saved state carries over, so a record left by one
        // case must be gone before the next.
        State state;
        auto r = patch_game_json(ctx, state, install, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(launch_error_text(r.error()), c.error);
        EXPECT_EQ(read_text(config), c.bytes);
        EXPECT_EQ(state.active_patch.has_value(), c.record_left);
        EXPECT_EQ(load_state(ctx.folders).active_patch.has_value(), c.record_left);
        if (c.record_left) {
            // With the configuration never rewritten, this restore drops the record and the bytes
            // stay the same.
            ASSERT_TRUE(restore_game_json(ctx, state));
            EXPECT_EQ(read_text(config), c.bytes);
        }
    }
}

TEST_F(Fixture, RunningGameRefusesTheRestore) {
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 9));
    const std::string patched = read_text(config);
    game_runs();
    auto r = restore_game_json(ctx, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(launch_error_text(r.error()), "Project Zomboid is already running. Quit it fully, then try again.");
    EXPECT_EQ(read_text(config), patched);
    // The record survives the refusal, so the restore can be tried again once the game has quit.
    EXPECT_TRUE(load_state(ctx.folders).active_patch);

    // With nothing to restore a running game is no obstacle.
    platform->set_processes({});
    // Clears the record while no game runs, which sets up the case of having nothing to restore.
    ASSERT_TRUE(restore_game_json(ctx, state));
    game_runs();
    auto nothing = restore_game_json(ctx, state);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

TEST_F(Fixture, DamagedBackupLeavesTheConfigurationUntouched) {
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 9));
    const std::string patched = read_text(config);
    // Valid JSON, but not the content that was recorded. Being parseable is not enough for a
    // backup to be written over the configuration.
    write_text(game_json_backup_path(ctx.folders), "{}");
    auto r = restore_game_json(ctx, state);
    ASSERT_FALSE(r);
    EXPECT_NE(launch_error_text(r.error()).find("does not match the recorded original"), std::string::npos);
    EXPECT_EQ(read_text(config), patched);
    EXPECT_TRUE(load_state(ctx.folders).active_patch);
}

// Unlike a damaged backup, a missing one is no error: the launcher's entries are taken out of the
// configuration itself and the record is closed.
TEST_F(Fixture, MissingBackupStripsLauncherEntriesInsteadOfPassingForClean) {
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 9));
    fs::remove(game_json_backup_path(ctx.folders));
    auto r = restore_game_json(ctx, state);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    auto v = ordered_json::parse(read_text(config));
    // Values are compared here and not bytes, because the original layout was only kept in the
    // backup that is now gone.
    EXPECT_EQ(v["classpath"], ordered_json::parse(R"(["java/.", "java/projectzomboid.jar"])"));
    EXPECT_EQ(v["vmArgs"], ordered_json::parse(R"(["-Xmx3072m", "-Dzomboid.steam=1"])"));
    EXPECT_FALSE(load_state(ctx.folders).active_patch);
    EXPECT_NE(read_text(ctx.folders.runtime() / "session.log").find("the backup is missing"), std::string::npos);
}

TEST_F(Fixture, RecordEdgeCases) {
    // A record without its backup path only goes away.
    State state;
    ASSERT_TRUE(update_state(ctx.folders, [](State& s) -> Status {
        s.active_patch = ActivePatch{};
        return {};
    }));
    // update_state changed the saved state only, so the local copy has to be loaded again before
    // it knows of the record.
    state = load_state(ctx.folders);
    auto r = restore_game_json(ctx, state);
    // Dropping the bare record counts as something undone, though the configuration was never
    // touched.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(read_text(config), kOriginal);

    // Configuration and backup both gone, folder still there: the record stays.
    ASSERT_TRUE(patch_game_json(ctx, state, install, 2));
    fs::remove(config);
    fs::remove(game_json_backup_path(ctx.folders));
    // The install folder still exists, so this is an error. With the whole folder gone, the
    // restore instead succeeds with false and waits for its return.
    r = restore_game_json(ctx, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(launch_error_text(r.error()),
              "ProjectZomboid64.json and its backup are both missing. Verify the game files in Steam.");
    EXPECT_TRUE(load_state(ctx.folders).active_patch);

    // A leftover receipt alone counts as something undone.
    ASSERT_TRUE(save_state(ctx.folders, State{}));
    // Both the saved and the local record are emptied, so the receipt is the only thing left to
    // undo.
    state = State{};
    write_text(steam::workshop_activation_path(ctx.folders), "schema=1\n");
    r = restore_game_json(ctx, state);
    ASSERT_TRUE(r && *r);
}

TEST_F(Fixture, AFileSteamReplacedAfterACrashIsKept) {
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 9));
    // The launcher died; Steam updated the game and wrote its own configuration.
    const std::string updated = "{\r\n\t\"mainClass\": \"zombie/gameStates/MainScreenState\",\r\n\t\"classpath\": "
                                "[\"java/.\", \"java/projectzomboid.jar\", \"java/new.jar\"],\r\n\t\"vmArgs\": "
                                "[\"-Xmx4096m\"]\r\n}\r\n";
    // The new content is neither the patched file nor the original, and it holds none of the
    // launcher's entries.
    write_text(config, updated);
    // Loaded from disk as a newly started launcher would do, instead of reusing the State from
    // before the crash.
    State later = load_state(ctx.folders);
    auto r = restore_game_json(ctx, later);
    ASSERT_TRUE(r) << launch_error_text(r.error());
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_text(config), updated);
    EXPECT_FALSE(load_state(ctx.folders).active_patch);
    // The backup belongs to the configuration from before the update, so it goes together with the
    // record.
    EXPECT_FALSE(fs::exists(game_json_backup_path(ctx.folders)));
    EXPECT_NE(read_text(ctx.folders.runtime() / "session.log").find("was replaced after the patch"), std::string::npos);

    // A file that still carries the launcher's entries is the launcher's, whatever else changed.
    ASSERT_TRUE(patch_game_json(ctx, later, install, 9));
    auto v = ordered_json::parse(read_text(config));
    v["vmArgs"].push_back("-Dzomboid.extra=1");
    // An indent of one space changes nearly every line, so comparing bytes alone would not
    // recognise this as a patched file.
    write_text(config, v.dump(1));
    ASSERT_TRUE(restore_game_json(ctx, later));
    // The backup wins as a whole: the extra argument added after the patch is gone again.
    EXPECT_EQ(read_text(config), updated);
}

TEST_F(Fixture, ARestoreRemovesTheTemporaryFilesOfAKilledWrite) {
    const fs::path backup_dir = game_json_backup_path(ctx.folders).parent_path();
    const auto leave = [&] {
        // Leftovers carry two numbers between the file name and .tmp. The player's .bak.tmp file
        // ends the same way but has no numbers, and must survive.
        write_text(install / "ProjectZomboid64.json.999999.3.tmp", "{");
        write_text(backup_dir / "ProjectZomboid64.json.999998.0.tmp", "{");
    };
    // Counts files with the extension .tmp in both folders, each match adding 1. After a cleanup
    // only the player's file is left, hence the expected 1.
    const auto left = [&] {
        int n = 0;
        for (const auto& dir : {install, backup_dir})
            for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".tmp";
        return n;
    };
    // No patch has run yet, so the backup folder is made by hand for the leftovers.
    fs::create_directories(backup_dir);
    leave();
    write_text(install / "ProjectZomboid64.json.bak.tmp", "the player's");
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 9));
    EXPECT_EQ(left(), 1);  // the patch cleaned up before its own writes
    // Planted a second time, so that the restore's own cleanup is tested apart from the patch's.
    leave();
    ASSERT_TRUE(restore_game_json(ctx, state));
    EXPECT_EQ(left(), 1);
    EXPECT_EQ(read_text(install / "ProjectZomboid64.json.bak.tmp"), "the player's");
    EXPECT_EQ(read_text(config), kOriginal);
}

TEST_F(Fixture, AFileThatIsAlreadyTheOriginalIsNotWrittenAgain) {
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 9));
    write_text(config, kOriginal);  // as a patch whose write never happened leaves it
    // Taken after the test's own write, so a difference can only come from the restore.
    const auto before = file_identity(config);
    auto r = restore_game_json(ctx, state);
    ASSERT_TRUE(r && *r);
    // Equal bytes would not show a rewrite with the same content; the identity does.
    EXPECT_EQ(file_identity(config), before) << "the file was replaced";
    EXPECT_FALSE(load_state(ctx.folders).active_patch);
}

#ifndef _WIN32  // made with a Linux bind mount
// The mount tree is made private first so that the bind mount does not spread to other namespaces.
TEST_F(Fixture, AReadOnlyGameFolderDoesNotHoldTheRecordForever) {
    // A read-only bind mount of the install, seen by this thread alone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(install.c_str(), install.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
    }
    // Linux makes a bind mount read-only through a second, remounting call, not through a flag on
    // the first one.
    ASSERT_EQ(::mount(nullptr, install.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    State state;
    auto patched = patch_game_json(ctx, state, install, 9);
    ASSERT_FALSE(patched);
    EXPECT_EQ(launch_error_text(patched.error()), "Read-only file system (os error 30)");
    // The record is saved before the configuration is written, so a write that fails leaves it
    // behind.
    EXPECT_TRUE(load_state(ctx.folders).active_patch);
    auto r = restore_game_json(ctx, state);
    // The file still holds the original, so the restore needs no write and can drop the record
    // even on a read-only folder.
    EXPECT_TRUE(r) << launch_error_text(r.error());
    EXPECT_FALSE(load_state(ctx.folders).active_patch);
    ::umount(install.c_str());
    EXPECT_EQ(read_text(config), kOriginal);
}
#endif

TEST_F(Fixture, AGameFolderOutOfReachKeepsItsOriginalUntilItIsBack) {
    State state;
    ASSERT_TRUE(patch_game_json(ctx, state, install, 9));
    const fs::path away = home.home() / "elsewhere";
    fs::rename(install, away);
    auto r = restore_game_json(ctx, state);
    ASSERT_TRUE(r) << launch_error_text(r.error());
    // Success with false: nothing was undone yet, so the record and the backup are both kept for
    // later.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(load_state(ctx.folders).active_patch);
    EXPECT_EQ(read_text(game_json_backup_path(ctx.folders)), kOriginal);
    EXPECT_EQ(patch_out_of_reach_note(*state.active_patch),
              "The game folder " + install.string() +
                  " could not be reached, so its ProjectZomboid64.json may still be patched. The launcher keeps the "
                  "original and puts it back once the folder is there again.");

    // Back under the same path, so the path in the record fits again and the restore can finish.
    fs::rename(away, install);
    r = restore_game_json(ctx, state);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(read_text(config), kOriginal);

    // Another install is patched even so: the record of the one out of reach makes way.
    ASSERT_TRUE(patch_game_json(ctx, state, install, 9));
    fs::rename(install, away);
    const fs::path second = home.home() / "second" / "ProjectZomboid";
    write_text(steam::game_json_path(second), kOriginal);
    ASSERT_TRUE(patch_game_json(ctx, state, second, 9));
    // State has room for one active patch, so from here on the record describes the second
    // install.
    EXPECT_EQ(state.active_patch->json_path, steam::game_json_path(second));
    EXPECT_NE(read_text(ctx.folders.runtime() / "session.log").find("cannot be reached, to patch"), std::string::npos);
}

TEST(AsciiSafePath, NonAsciiFolderTakesTheShortFormOfItsNearestExistingAncestor) {
    TempHome home;
    auto platform = std::make_shared<FakePlatform>();
    Context ctx = home.context();
    ctx.platform = platform;
    const fs::path user = home.home() / u8"Jérôme";
    fs::create_directories(user / "data");
    const fs::path target = user / "data" / "patch" / "12";  // patch/12 does not exist yet
    std::vector<fs::path> asked;
    // Notes each path it is asked about, so the test can tell which folder the short form was
    // requested for.
    platform->set_short_path([&](const fs::path& p) -> std::optional<fs::path> {
        asked.push_back(p);
        return home.home() / "JROME~1" / "data";
    });
    auto r = ascii_safe_path(ctx, target);
    ASSERT_TRUE(r);
    // Only an existing folder can have a short name, so the missing tail patch/12 is appended
    // unchanged to the short form of data.
    EXPECT_EQ(*r, (home.home() / "JROME~1" / "data" / "patch" / "12").generic_string());
    EXPECT_EQ(asked, std::vector<fs::path>{user / "data"});

    // Short names switched off, or a short form that is still not ASCII.
    for (auto answer : {std::optional<fs::path>{}, std::optional<fs::path>{user}}) {
        platform->set_short_path([&](const fs::path&) { return answer; });
        auto refused = ascii_safe_path(ctx, target);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(std::holds_alternative<err::NonAsciiPath>(refused.error()));
    }
    // An ASCII path never asks, and neither does a system whose game takes any path (Linux).
    asked.clear();
    EXPECT_EQ(ascii_safe_path(ctx, home.home() / "x"), (home.home() / "x").generic_string());
    platform->set_needs_ascii_paths(false);
    EXPECT_EQ(ascii_safe_path(ctx, target), target.generic_string());
    EXPECT_TRUE(asked.empty());
}

TEST(AsciiSafePath, PatchRefusesBeforeReadingWhenTheDataFolderHasNoShortForm) {
    TempHome home;
    auto platform = std::make_shared<FakePlatform>();
    platform->set_short_path([](const fs::path&) { return std::nullopt; });
    Context ctx = home.context();
    ctx.platform = platform;
    // Only the data folder has a non-ASCII name and the install path is left plain, so the refusal
    // comes from the path that would go into the class path.
    ctx.folders.data = home.home() / u8"Zoë" / "CorvanthLauncher";
    const fs::path install = home.home() / "game";
    write_text(steam::game_json_path(install), kOriginal);
    State state;
    auto r = patch_game_json(ctx, state, install, 4);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::NonAsciiPath>(r.error()));
    // No backup means the refusal came before the first write, so there is nothing to undo.
    EXPECT_FALSE(fs::exists(game_json_backup_path(ctx.folders)));
    EXPECT_EQ(read_text(steam::game_json_path(install)), kOriginal);
}

}  // namespace
}  // namespace cvh::play
