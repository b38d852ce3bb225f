// Registry reads through RegOpenKeyExW and RegQueryValueExW, with values set by the
// system's own `reg add`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>

#include "platform/steam_registry.hpp"
#include "platform/system.hpp"
#include "win_test_util.hpp"

using namespace cvh;
using namespace cvh::platform;
namespace fs = std::filesystem;

namespace {

const std::string kSubkey = "Software\\CorvanthLauncherTests\\" + std::to_string(GetCurrentProcessId());
const std::wstring kKey = L"HKCU\\Software\\CorvanthLauncherTests\\" + std::to_wstring(GetCurrentProcessId());

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

class RegistryValues : public ::testing::Test {
protected:
    void SetUp() override { wintest::reg_delete_key(kKey); }
    void TearDown() override { wintest::reg_delete_key(kKey); }
    RegistryKey open() {
        auto key = open_registry_key(Folders{}, RegistryRoot::CurrentUser, kSubkey);
        EXPECT_TRUE(key) << "error " << key.error();
        return std::move(*key);
    }
    // Writes a value with the given type and bytes (the launcher itself never writes).
    static void set_raw(const wchar_t* name, std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
        HKEY raw = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey.substr(5).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &raw, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(raw, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
        RegCloseKey(raw);
    }
};

TEST_F(RegistryValues, EveryValueTypeThroughTheRealCalls) {
    // Over 2 KiB as UTF-16: the first query answers ERROR_MORE_DATA and the buffer grows.
    std::wstring long_text;
    for (int i = 0; i < 1500; ++i) long_text += static_cast<wchar_t>(L'a' + i % 26);
    const std::string long_utf8(long_text.begin(), long_text.end());
    struct Case {
        const wchar_t* name;
        const wchar_t* type;
        std::wstring data;
        std::uint32_t type_code;
        std::optional<std::string> text;  // read_registry_string; nothing: refused with 222
        std::optional<std::uint32_t> dword;
    };
    const Case cases[] = {
        {L"sz", L"REG_SZ", L"Gr\u00FC\u00DFe \u65E5\u672C \U0001D11E", kRegSz,
         "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9D\x84\x9E", std::nullopt},
        {L"empty", L"REG_SZ", L"", kRegSz, "", std::nullopt},
        {L"path", L"REG_SZ", L"c:/program files (x86)/steam", kRegSz, "c:/program files (x86)/steam", std::nullopt},
        {L"expand", L"REG_EXPAND_SZ", L"%SystemRoot%\\steam", kRegExpandSz, "%SystemRoot%\\steam", std::nullopt},
        {L"multi", L"REG_MULTI_SZ", L"a\\0b\\0c d", kRegMultiSz, "a\nb\nc d", std::nullopt},
        {L"long", L"REG_SZ", long_text, kRegSz, long_utf8, std::nullopt},
        {L"dword", L"REG_DWORD", L"305419896", kRegDword, std::nullopt, 0x12345678u},
        {L"qword", L"REG_QWORD", L"0x1122334455667788", kRegQword, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) ASSERT_EQ(wintest::reg_add(kKey, c.name, c.type, c.data), 0);
    // Wine's `reg add` stores a REG_DWORD_BIG_ENDIAN number in little-endian order, so the
    // big-endian value is written with its bytes as Windows keeps them.
    set_raw(L"be", kRegDwordBigEndian, bytes_of({0x12, 0x34, 0x56, 0x78}));
    const Case big_endian{L"be", L"", L"", kRegDwordBigEndian, std::nullopt, 0x12345678u};

    RegistryKey key = open();
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(big_endian);
    for (const auto& c : all) {
        const std::string name(c.name, c.name + std::wcslen(c.name));
        SCOPED_TRACE(name);
        auto raw = read_registry_value(key, name);
        ASSERT_TRUE(raw) << raw.error();
        EXPECT_EQ(raw->type, c.type_code);
        auto text = read_registry_string(key, name);
        if (c.text) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, *c.text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), kErrorBadFileType);
        }
        EXPECT_EQ(read_registry_dword(key, name), c.dword);
    }
    // The raw bytes are exactly what the system stored.
    EXPECT_EQ(read_registry_value(key, "dword")->bytes, bytes_of({0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(read_registry_value(key, "be")->bytes, bytes_of({0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(read_registry_value(key, "multi")->bytes.size(), 2u * 9);  // a NUL b NUL c space d NUL NUL
    EXPECT_EQ(read_registry_value(key, "long")->bytes.size(), 2u * 1501);
}

TEST_F(RegistryValues, MissingKeysValuesAndUnknownTypes) {
    auto no_key = open_registry_key(Folders{}, RegistryRoot::CurrentUser, kSubkey + "\\absent");
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), kErrorFileNotFound);

    ASSERT_EQ(wintest::reg_add(kKey, L"present", L"REG_SZ", L"x"), 0);
    // A type code above REG_QWORD is refused when it is read. `reg add` knows only the
    // named types, so this one value is written directly.
    set_raw(L"odd", 0x20, bytes_of({1, 2, 3}));

    RegistryKey key = open();
    auto missing = read_registry_value(key, "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kErrorFileNotFound);
    EXPECT_EQ(read_registry_string(key, "absent").error(), kErrorFileNotFound);
    EXPECT_FALSE(read_registry_dword(key, "absent"));
    auto unknown = read_registry_value(key, "odd");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), kErrorBadFileType);
    // Value names go through UTF-16 too; the key's default value has the empty name.
    EXPECT_EQ(read_registry_string(key, "present").value_or("?"), "x");
    EXPECT_EQ(read_registry_value(key, "").error(), kErrorFileNotFound);
}

// Steam's own keys are real places: these run only in a throwaway Wine prefix, which
// scripts/test-windows makes and names in CVH_WINE_SCRATCH_PREFIX.
class SteamKeys : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("CVH_WINE_SCRATCH_PREFIX") == nullptr)
            GTEST_SKIP() << "writes Steam's registry keys: only in a throwaway Wine prefix";
        clear();
    }
    void TearDown() override {
        if (std::getenv("CVH_WINE_SCRATCH_PREFIX") != nullptr) clear();
    }
    static void clear() {
        wintest::reg_delete_key(kUser);
        wintest::reg_delete_key(kMachine);
        std::error_code ec;
        fs::remove(kFixedExe, ec);
    }
    static inline const std::wstring kUser = L"HKCU\\Software\\Valve\\Steam";
    static inline const std::wstring kMachine = L"HKLM\\Software\\WOW6432Node\\Valve\\Steam";
    static inline const fs::path kFixedExe = L"C:\\Program Files (x86)\\Steam\\steam.exe";
};

TEST_F(SteamKeys, SteamFolderFromTheUserKeyElseTheMachineKey) {
    EXPECT_FALSE(find_steam_root(Folders{}));
    ASSERT_EQ(wintest::reg_add(kMachine, L"InstallPath", L"REG_SZ", L"D:/Games/Steam"), 0);
    EXPECT_EQ(find_steam_root(Folders{}), fs::path(L"D:\\Games\\Steam"));
    // Only the separators change; letter case stays, existence is not asked.
    ASSERT_EQ(wintest::reg_add(kUser, L"SteamPath", L"REG_SZ", L"c:/program files (x86)/steam"), 0);
    EXPECT_EQ(find_steam_root(Folders{}), fs::path(L"c:\\program files (x86)\\steam"));
    // An empty SteamPath is a Steam folder (the working folder), not a reason to fall back.
    ASSERT_EQ(wintest::reg_add(kUser, L"SteamPath", L"REG_SZ", L""), 0);
    EXPECT_EQ(find_steam_root(Folders{}), fs::path());
    // A SteamPath that is not text falls back.
    ASSERT_EQ(wintest::reg_add(kUser, L"SteamPath", L"REG_DWORD", L"1"), 0);
    EXPECT_EQ(find_steam_root(Folders{}), fs::path(L"D:\\Games\\Steam"));
}

TEST_F(SteamKeys, SteamProgramFromSteamExeElseTheFixedPlace) {
    wintest::TempFolder tmp(L"steam-exe");
    const fs::path exe = tmp.path() / L"St\u00E9am" / L"steam.exe";
    fs::create_directories(exe.parent_path());
    { std::ofstream(exe) << "x"; }
    std::wstring forward = exe.wstring();
    for (auto& c : forward)
        if (c == L'\\') c = L'/';
    EXPECT_FALSE(find_steam_program(Folders{}));
    ASSERT_EQ(wintest::reg_add(kUser, L"SteamExe", L"REG_SZ", forward), 0);
    EXPECT_EQ(find_steam_program(Folders{}), exe);
    // A folder is not the program; a deleted file falls back to the fixed place, if there.
    fs::remove(exe);
    fs::create_directory(exe);
    EXPECT_FALSE(find_steam_program(Folders{}));
    fs::create_directories(kFixedExe.parent_path());
    { std::ofstream(kFixedExe) << "x"; }
    EXPECT_EQ(find_steam_program(Folders{}), kFixedExe);
    EXPECT_EQ(fixed_game_install_candidates(),
              std::vector<fs::path>{L"C:\\Program Files (x86)\\Steam\\steamapps\\common\\ProjectZomboid"});
}

TEST_F(SteamKeys, ActiveUserIsADword) {
    ASSERT_EQ(wintest::reg_add(kUser + L"\\ActiveProcess", L"ActiveUser", L"REG_DWORD", L"12345678"), 0);
    auto key = open_registry_key(Folders{}, RegistryRoot::CurrentUser, "Software\\Valve\\Steam\\ActiveProcess");
    ASSERT_TRUE(key);
    EXPECT_EQ(read_registry_dword(*key, "ActiveUser"), 12345678u);
}

}  // namespace
