#pragma once
// Builders for what the Steam code reads: a temporary HOME, a Steam folder with its
// text files and Workshop folders, a game install, and the game's user folder with a
// server-list database. Every builder writes real-shaped files, as Steam and the game
// lay them out on Linux.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace cvh::testing {

namespace fs = std::filesystem;

// A fresh temporary folder standing in for HOME, with the local application-data folder
// inside it and a program search path of its own bin folder only (so no real `steam` is
// found). Bodies see it through folders() and context(); nothing touches the process's
// environment. Removed at the end.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const fs::path& home() const { return home_; }
    fs::path data_dir() const { return home_ / "xdg-data" / "CorvanthLauncher"; }
    fs::path zomboid_dir() const { return home_ / "Zomboid"; }
    fs::path bin_dir() const { return home_ / "bin"; }
    // The launcher's folders for this home, by this system's rules.
    const Folders& folders() const { return folders_; }
    // A context with these folders and no environment overrides.
    Context context() const;

private:
    fs::path home_;
    Folders folders_;
};

void write_text(const fs::path& file, std::string_view text);
std::string read_text(const fs::path& file);
// A KeyValues string with its quotes, '"' and '\' escaped as Steam writes them.
std::string vdf_quote(std::string_view s);

enum class SteamLayout { DotSteamRoot, DotSteamSteam, LocalShare, Flatpak };
// Creates the Steam folder under `home` and answers it.
fs::path make_steam_dir(const fs::path& home, SteamLayout layout = SteamLayout::LocalShare);

// A Steam program where the launcher looks for one, answered (what it does when started
// is the fake platform's to say): Linux: bin/steam on the home's search path; Windows:
// bin\steam.exe, named by HKCU Software\Valve\Steam SteamExe as Steam's installer does.
fs::path make_steam_program(const TempHome& home);

// ~/.steam/registry.vdf; with an active user, Registry/HKCU/.../ActiveProcess/ActiveUser.
void write_registry_vdf(const fs::path& home, std::optional<std::string> active_user);

struct LoginUser {
    std::string key;  // the SteamID64 as written in the file
    std::string account_name;
    std::string persona_name;
    std::optional<std::string> most_recent = "0";
    std::optional<std::string> auto_login;
    std::optional<std::string> timestamp = "1700000000";
};
void write_login_users(const fs::path& steam, const std::vector<LoginUser>& users);

// steamapps/libraryfolders.vdf with one numbered block per library, paths as given.
void write_library_folders(const fs::path& steam, const std::vector<fs::path>& libraries);

// userdata/<account>/config/localconfig.vdf; without options the game's block has none.
void write_local_config(const fs::path& steam, std::string_view account_folder,
                        std::optional<std::string> launch_options);

struct WorkshopItem {
    std::string id;
    std::string manifest;
    std::string latest_manifest;
    std::uint64_t time_updated = 0;
    bool in_installed = true;  // listed under WorkshopItemsInstalled
    bool in_details = true;    // listed under WorkshopItemDetails
};
// <library>/steamapps/workshop/appworkshop_108600.acf
void write_app_workshop(const fs::path& library, const std::vector<WorkshopItem>& items);
// <library>/steamapps/workshop/content/108600/<id>/ holding one file of `bytes` bytes.
fs::path add_workshop_folder(const fs::path& library, std::string_view id, std::uint64_t bytes = 1024);

// An install folder (projectzomboid.jar and ProjectZomboid64.json) at `dir`.
fs::path make_game_install(const fs::path& dir, std::string_view jar_bytes = "PK\x03\x04 game jar");
// The Steam library's copy: <library>/steamapps/common/ProjectZomboid, with the files in
// its projectzomboid sub-folder when `linux_layout` (as the Linux build ships).
fs::path make_library_install(const fs::path& library, bool linux_layout = true);

struct ServerListOptions {
    bool with_account_table = true;
};
// <zomboid>/db/ServerListSteam.db with the game's server and account tables.
fs::path make_server_list_db(const fs::path& zomboid, ServerListOptions options = {});

// A signed-in Steam with the game in its own library, as most players have it: the
// Steam folder (~/.local/share/Steam), registry.vdf naming the account as active,
// loginusers.vdf holding it, libraryfolders.vdf listing the Steam folder, and the game
// in steamapps/common/ProjectZomboid/projectzomboid.
struct TypicalSteam {
    fs::path steam;
    fs::path install;
    std::uint64_t steam_id = 0;
};
TypicalSteam make_typical_steam(const fs::path& home, std::uint32_t account_number = 39702272,
                                std::string_view account_name = "player");

#ifndef _WIN32
// A Wine prefix seen from Linux, for the Windows programs' Play tests: its C: drive, its
// user's profile folder, and the Windows names of its files. The Windows programs find
// their folders there (the known folders) and Steam through the prefix's registry.
struct WinePrefix {
    fs::path root;     // WINEPREFIX
    std::string user;  // the name of the profile folder under C:\users
    fs::path drive_c() const { return root / "drive_c"; }
    fs::path profile() const { return drive_c() / "users" / user; }
    fs::path local_app_data() const { return profile() / "AppData" / "Local"; }
    // C:\... for a file under drive_c, Z:\... (Wine's drive of the whole Linux tree) for
    // any other absolute path.
    std::string windows_path(const fs::path& linux_path) const;
    // The prefix at `root`, which wineboot has made.
    static WinePrefix open(const fs::path& root);
};

// Changes the prefix's registry with one `wine reg import` of `lines`, the body of a .reg
// file (UTF-8 here; the file is written in UTF-16, so values may hold any text):
// "[-KEY]" removes a key, "[KEY]" then "\"NAME\"=..." lines set values. One start of a Wine
// program instead of one per value.
void wine_reg_import(const WinePrefix& prefix, const std::string& lines);
// The .reg form of a string value's text: quoted, '\\' and '"' escaped.
std::string reg_string(std::string_view text);

// The Windows form of the typical player's Steam: C:\Program Files (x86)\Steam with
// `steam_exe` copied in as steam.exe, loginusers.vdf, libraryfolders.vdf listing that folder
// (and `extra_library` when given, a Linux path under drive_c), the game in
// <library>\steamapps\common\ProjectZomboid of the last library with `game_exe` copied in
// as ProjectZomboid64.exe, and HKCU\Software\Valve\Steam SteamPath and SteamExe and
// ActiveProcess ActiveUser naming them (and `extra_registry`, more .reg lines, in the same
// import). What an earlier call left there is removed first.
TypicalSteam make_typical_wine_steam(const WinePrefix& prefix, const fs::path& steam_exe, const fs::path& game_exe,
                                     const std::optional<fs::path>& extra_library = std::nullopt,
                                     const std::string& extra_registry = {}, std::uint32_t account_number = 39702272,
                                     std::string_view account_name = "player");
// Removes what make_typical_wine_steam made: the Steam folder and the library's game folders
// (not the registry keys: the next make replaces them).
void remove_wine_steam(const TypicalSteam& steam);
#endif

// Runs the sqlite3 command-line tool on a database (argument list, no shell) and
// answers its standard output; "-separator |" output, one row a line.
std::string sqlite3_cli(const fs::path& db, std::string_view sql);

}  // namespace cvh::testing
