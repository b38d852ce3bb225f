/*
 * Covers the decoding of raw registry values, the lookup of keys in Steam's registry file on
 * Linux, and the search for Steam's root, program and library folders. The decoding tests pass
 * bytes and a type number straight to the decoder. The others build a Steam layout in a temporary
 * home and change it step by step, so later expectations in a test rest on the files made earlier.
 * The tests of the registry file and of the candidate folders are left out on Windows.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/paths.hpp"
#include "platform/steam_registry.hpp"
#include "steam/folders.hpp"
#include "steam_fixtures.hpp"

namespace cvh::steam {
namespace {

using platform::RegistryValue;
namespace fs = std::filesystem;
using testing::TempHome;

// Writes each UTF-16 unit with its low byte first: 'a' (0x0061) becomes 61 00. A character above
// U+FFFF is already two units in the view, so U+1F600 (D83D DE00) becomes 3D D8 00 DE.
std::vector<std::uint8_t> utf16le(std::u16string_view s) {
    std::vector<std::uint8_t> b;
    for (char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
}

TEST(RegistryDecode, Strings) {
    struct Case {
        const char* name;
        RegistryValue value;
        std::expected<std::string, int> text;
    };
    // Five bytes, 61 00 62 00 41. The last one has no partner to form a unit with.
    auto odd = utf16le(u"ab");
    odd.push_back(0x41);
    // In the multi-string, the NUL between "a" and "b" becomes a line feed and the NULs at the end
    // add nothing. The unpaired surrogate turns into EF BF BD, the UTF-8 form of U+FFFD, and the
    // "x" after it is kept.
    const Case cases[] = {
        {"REG_SZ with its NUL", {utf16le(u"c:/program files (x86)/steam\0"), platform::kRegSz},
         "c:/program files (x86)/steam"},
        {"several trailing NULs", {utf16le(std::u16string(u"x\0\0\0", 4)), platform::kRegSz}, "x"},
        {"REG_EXPAND_SZ is not expanded", {utf16le(u"%HOME%\\x"), platform::kRegExpandSz}, "%HOME%\\x"},
        {"REG_MULTI_SZ one per line", {utf16le(std::u16string(u"a\0b\0\0", 5)), platform::kRegMultiSz}, "a\nb"},
        {"odd trailing byte ignored", {odd, platform::kRegSz}, "ab"},
        {"surrogate pair", {utf16le(u"\U0001F600"), platform::kRegSz}, "\xF0\x9F\x98\x80"},
        {"unpaired surrogate", {utf16le(std::u16string(1, char16_t(0xD800)) + u"x"), platform::kRegSz},
         "\xEF\xBF\xBDx"},
        {"a DWORD is not a string", {{1, 0, 0, 0}, platform::kRegDword}, std::unexpected(222)},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::decode_registry_string(c.value), c.text) << c.name;
}

TEST(RegistryDecode, DwordsAndTypes) {
    // 39,702,272 = 0x025DCF00
    EXPECT_EQ(platform::decode_registry_dword({{0x00, 0xCF, 0x5D, 0x02}, platform::kRegDword}), 39702272u);
    EXPECT_EQ(platform::decode_registry_dword({{0x02, 0x5D, 0xCF, 0x00}, platform::kRegDwordBigEndian}), 39702272u);
    // A value of the right type but with three bytes gives no number, and neither does a type
    // other than the two DWORD ones, even if its bytes would make a small number.
    EXPECT_EQ(platform::decode_registry_dword({{1, 0, 0}, platform::kRegDword}), std::nullopt);
    EXPECT_EQ(platform::decode_registry_dword({{1, 0, 0, 0, 0, 0, 0, 0}, platform::kRegQword}), std::nullopt);
    EXPECT_EQ(platform::decode_registry_dword({utf16le(u"1\0"), platform::kRegSz}), std::nullopt);
    // The limit lies between type 11, which is accepted, and type 12, which is refused.
    EXPECT_TRUE(platform::check_registry_type({{}, 11}).has_value());
    EXPECT_EQ(platform::check_registry_type({{}, 12}).error(), 222);
}

// Steam for Linux's registry file; Windows reads the registry itself (tests/windows).
#ifndef _WIN32
TEST(RegistryFile, ReadsSteamsLinuxRegistry) {
    TempHome home;
    // Opens the key anew on each call, so that a rewritten file is what gets read.
    auto open = [&] {
        return platform::open_registry_key(home.folders(), platform::RegistryRoot::CurrentUser, "Software\\Valve\\Steam\\ActiveProcess");
    };
    EXPECT_FALSE(open().has_value());  // no registry.vdf

    testing::write_registry_vdf(home.home(), "39702272");
    auto key = open();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(platform::read_registry_dword(*key, "activeuser"), 39702272u);
    EXPECT_EQ(platform::read_registry_string(*key, "pid"), "4242");
    EXPECT_FALSE(platform::read_registry_string(*key, "missing").has_value());
    EXPECT_FALSE(platform::open_registry_key(home.folders(), platform::RegistryRoot::LocalMachine, "Software\\Valve\\Steam"));

    // 4294967296 is 2^32, one more than a DWORD can hold. A bad number does not stop the key from
    // opening; the value just reads as absent.
    for (const char* bad : {"x12", "4294967296", "-1", ""}) {
        testing::write_registry_vdf(home.home(), bad);
        auto k = open();
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(platform::read_registry_dword(*k, "ActiveUser"), std::nullopt) << bad;
    }
}

// Linux's candidate folders and programs; Windows takes both from the registry (its own
// tests are tests/windows' SteamKeys).
TEST(SteamFolders, RootIsTheFirstExistingCandidate) {
    TempHome home;
    EXPECT_EQ(steam_root_dir(home.folders()), std::nullopt);
    EXPECT_TRUE(steam_library_dirs(home.folders()).empty());
    // The candidates are created from the lowest rank to the highest, so each new one must take
    // over from the one before while the older ones still exist.
    auto flatpak = testing::make_steam_dir(home.home(), testing::SteamLayout::Flatpak);
    EXPECT_EQ(steam_root_dir(home.folders()), flatpak);
    auto local = testing::make_steam_dir(home.home(), testing::SteamLayout::LocalShare);
    EXPECT_EQ(steam_root_dir(home.folders()), local);
    fs::create_directories(home.home() / ".steam");
    fs::create_directory_symlink(local, home.home() / ".steam" / "root");
    // The link itself is returned, not the folder it points to.
    EXPECT_EQ(steam_root_dir(home.folders()), home.home() / ".steam" / "root");
}

TEST(SteamFolders, ProgramOnPathThenSteamScript) {
    TempHome home;
    EXPECT_TRUE(std::holds_alternative<err::SteamNotFound>(steam_exe_path(home.folders()).error()));
    auto steam = testing::make_steam_dir(home.home());
    testing::write_text(steam / "steam.sh", "#!/bin/sh\n");
    // The script is accepted without an execute bit being set, unlike a program on PATH.
    EXPECT_EQ(steam_exe_path(home.folders()).value(), steam / "steam.sh");

    // A non-executable `steam` on PATH does not count; an executable one wins.
    fs::path program = home.home() / "bin" / "steam";
    testing::write_text(program, "#!/bin/sh\n");
    EXPECT_EQ(steam_exe_path(home.folders()).value(), steam / "steam.sh");
    ::chmod(program.c_str(), 0755);
    EXPECT_EQ(steam_exe_path(home.folders()).value(), program);
}
#endif

TEST(SteamFolders, LibraryListKeepsFileOrderAndDuplicates) {
    TempHome home;
    auto steam = testing::make_steam_dir(home.home());
    EXPECT_EQ(steam_library_dirs(home.folders()), std::vector<fs::path>{steam});  // no library file

    // A library named outside ASCII (the file is UTF-8) keeps its name.
    const fs::path other = path_from_utf8("/mnt/Игры 游戏/SteamLibrary");
    testing::write_library_folders(steam, {steam, other});
    // The root comes first and is then repeated, because the file lists it too. Callers must cope
    // with the same folder appearing twice.
    EXPECT_EQ(steam_library_dirs(home.folders()), (std::vector<fs::path>{steam, steam, other}));

    // Only entries that are blocks with a string path count. The "contentstatsid" string, the path
    // that is itself a block and the entry without a path are passed over. The key matches in any
    // case, and the doubled backslash in the file stands for a single one.
    testing::write_text(steam / "steamapps" / "libraryfolders.vdf", R"("libraryfolders"
{
	"contentstatsid"		"-1234"
	"0" { "Path" "/a\\b" }
	"1" { "path" { "x" "y" } }
	"2" { "label" "no path" }
	"3" { "path" "/c" }
})");
    EXPECT_EQ(steam_library_dirs(home.folders()), (std::vector<fs::path>{steam, "/a\\b", "/c"}));

    // One bad byte makes the whole file unusable, so the root is all that remains.
    testing::write_text(steam / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"/\xff\" } }");
    EXPECT_EQ(steam_library_dirs(home.folders()), std::vector<fs::path>{steam});  // not UTF-8: unreadable
}

}  // namespace
}  // namespace cvh::steam
