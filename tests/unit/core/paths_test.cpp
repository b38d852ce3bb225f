#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <sys/stat.h>

#include "core/paths.hpp"
#include "platform/known_folders.hpp"
#include "temp_home.hpp"

using namespace cvh;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<unreadable>");
}

TEST(KnownFolders, LinuxMapping) {
    test::TempHome t;
    const fs::path home = t.root() / "home";
    struct Case {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> xdg;
        fs::path data;
        fs::path game;
    };
    const Case cases[] = {
        {"xdg absolute", home.string(), (t.root() / "xdg").string(), t.root() / "xdg" / "CorvanthLauncher",
         home / "Zomboid"},
        {"xdg unset", home.string(), std::nullopt, home / ".local" / "share" / "CorvanthLauncher", home / "Zomboid"},
        {"xdg empty", home.string(), "", home / ".local" / "share" / "CorvanthLauncher", home / "Zomboid"},
        {"xdg relative", home.string(), "rel/data", home / ".local" / "share" / "CorvanthLauncher", home / "Zomboid"},
        {"xdg absolute, home unset", std::nullopt, (t.root() / "xdg").string(),
         t.root() / "xdg" / "CorvanthLauncher", fs::path(".") / "Zomboid"},
        {"nothing readable", std::nullopt, std::nullopt, fs::path(".") / "CorvanthLauncher",
         fs::path(".") / "Zomboid"},
        {"home relative", "relative/home", std::nullopt, fs::path(".") / "CorvanthLauncher",
         fs::path(".") / "Zomboid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.home) t.home().set(*c.home);
        else t.home().unset();
        if (c.xdg) t.xdg().set(*c.xdg);
        else t.xdg().unset();
        EXPECT_EQ(launcher_data_dir(), c.data);
        EXPECT_EQ(game_user_dir(), c.game);
        EXPECT_EQ(backup_dir(), c.data / "backup");
        EXPECT_EQ(runtime_dir(), c.data / "runtime");
        EXPECT_EQ(game_lua_dir(), c.game / "Lua");
    }
}

TEST(KnownFolders, AskedOnEveryCall) {
    test::TempHome t;
    t.xdg().set("/first");
    EXPECT_EQ(launcher_data_dir(), fs::path("/first/CorvanthLauncher"));
    t.xdg().set("/second");
    EXPECT_EQ(launcher_data_dir(), fs::path("/second/CorvanthLauncher"));
    EXPECT_EQ(platform::local_app_data_dir(), fs::path("/second"));
}

TEST(WriteFileSynced, Cases) {
    test::TempHome t;
    const fs::path chain = t.root() / "a" / "b" / "c" / "file.txt";
    ASSERT_TRUE(write_file_synced(chain, "hello"));
    EXPECT_EQ(slurp(chain), "hello");

    // A longer file is cut to exactly the new bytes.
    ASSERT_TRUE(write_file_synced(chain, "hi"));
    EXPECT_EQ(slurp(chain), "hi");

    // Zero bytes truncate an existing file.
    ASSERT_TRUE(write_file_synced(chain, ""));
    EXPECT_EQ(slurp(chain), "");
    EXPECT_TRUE(fs::exists(chain));

    // Bytes are written as they are (no text conversion).
    const std::string binary("\0\r\n\xff", 4);
    ASSERT_TRUE(write_file_synced(chain, binary));
    EXPECT_EQ(slurp(chain), binary);

    // A parent that is a file: the folder cannot be made, an Io error.
    auto r = write_file_synced(chain / "below.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::Io>(r.error()));
    EXPECT_NE(launch_error_text(r.error()).find("(os error "), std::string::npos);

    // The target is a folder: opening it fails.
    auto d = write_file_synced(t.root() / "a", "x");
    ASSERT_FALSE(d);
    EXPECT_EQ(launch_error_text(d.error()), launch_error_text(error_from_errno(EISDIR)));
}

TEST(WriteFileReplace, ReplacesInOneStepAndLeavesNoTemporary) {
    test::TempHome t;
    const fs::path file = t.root() / "x" / "y" / "target.json";
    ASSERT_TRUE(write_file_replace(file, "first, and longer"));
    EXPECT_EQ(slurp(file), "first, and longer");
    ASSERT_TRUE(write_file_replace(file, "second"));
    EXPECT_EQ(slurp(file), "second");
    ASSERT_TRUE(write_file_replace(file, ""));
    EXPECT_EQ(slurp(file), "");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    // A failing replace leaves the old content and no temporary file.
    const fs::path folder_target = t.root() / "x" / "y";
    auto r = write_file_replace(folder_target, "z");
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(folder_target));
}

TEST(FileHelpers, ReadRemoveEnsure) {
    test::TempHome t;
    auto missing = read_file(t.root() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::generic_category()));
    auto folder = read_file(t.root());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().value(), EISDIR);

    EXPECT_EQ(remove_file_if_present(t.root() / "nope").value(), ENOENT);
    ASSERT_TRUE(write_file_synced(t.root() / "f", "1"));
    EXPECT_FALSE(remove_file_if_present(t.root() / "f"));
    EXPECT_FALSE(fs::exists(t.root() / "f"));

    EXPECT_FALSE(ensure_dir(t.root() / "p" / "q" / "r"));
    EXPECT_TRUE(fs::is_directory(t.root() / "p" / "q" / "r"));
    EXPECT_FALSE(ensure_dir(t.root() / "p" / "q" / "r"));  // existing is fine
    ASSERT_TRUE(write_file_synced(t.root() / "file", "1"));
    EXPECT_TRUE(ensure_dir(t.root() / "file" / "sub"));
}

TEST(UnixMillis, Conversion) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_millis_of(epoch - seconds(1)), 0u);
    EXPECT_EQ(unix_millis_of(epoch - microseconds(1)), 0u);
    EXPECT_EQ(unix_millis_of(epoch), 0u);
    EXPECT_EQ(unix_millis_of(epoch + microseconds(900)), 0u);
    EXPECT_EQ(unix_millis_of(epoch + milliseconds(1)), 1u);
    EXPECT_EQ(unix_millis_of(epoch + microseconds(1999)), 1u);
    EXPECT_EQ(unix_millis_of(epoch + seconds(1741064767) + milliseconds(89)), 1741064767089u);
    const auto now = unix_millis_now();
    EXPECT_GT(now, 1700000000000u);
}

}  // namespace
