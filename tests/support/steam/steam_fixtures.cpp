/*
 * Builds the Steam folders, settings files, game installs and server-list databases that tests
 * read. Most writers put together the whole text of one file and hand it to write_text, which
 * makes the parent folders and replaces what was there; the make_typical functions chain these
 * writers so that account, library and install agree. In a Windows build some values go into the
 * registry instead, and the home that last wrote them clears them when it is destroyed. In other
 * builds the same fixtures can also be laid out inside a Wine prefix, with the registry filled by
 * running Wine's reg tool.
 */
#include "steam_fixtures.hpp"

#include "platform/system.hpp"

#include <sqlite3.h>
#ifdef _WIN32
#include <windows.h>

#include "test_server_wire.hpp"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace cvh::testing {

namespace {
// create_directory returns true only when this call made the folder, so two tests that draw the
// same number never share one: the loser draws again. Errors other than a name already in use
// throw from create_directory itself.
fs::path new_temp_dir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() / ("cvh-steam-" + std::to_string(rd()));
        if (fs::create_directory(p)) return p;
    }
    throw std::runtime_error("cannot make a temporary folder");
}
#ifdef _WIN32
// Windows keeps in the registry what Steam for Linux keeps in its folders: the Steam folder
// (HKCU Software\Valve\Steam SteamPath) and the account in use (its ActiveProcess
// ActiveUser). The fixtures write them there, for the home they were made for, and that
// home forgets them when it goes. Those keys are the prefix's own: only in a throwaway
// prefix, and the tests that write them run one at a time.
constexpr wchar_t kSteamKey[] = L"Software\\Valve\\Steam";
constexpr wchar_t kActiveProcessKey[] = L"Software\\Valve\\Steam\\ActiveProcess";

// The home whose values the registry holds, in this test process.
std::optional<fs::path>& registry_home() {
    // Empty means that no home owns the registry values at present.
    static std::optional<fs::path> home;
    return home;
}

// `size` counts bytes, not characters, and for text it includes the terminating null.
// RegSetKeyValueW creates the key when it does not exist yet.
void set_registry_value(const fs::path& home, const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
                        DWORD size) {
    // Checked before the write, so a run outside a throwaway prefix leaves the registry untouched.
    if (std::getenv("CVH_WINE_SCRATCH_PREFIX") == nullptr)
        throw std::runtime_error("Steam's registry keys are written: only in a throwaway Wine prefix "
                                 "(CVH_WINE_SCRATCH_PREFIX, as scripts/test-windows sets)");
    if (RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data, size) != ERROR_SUCCESS)
        throw std::runtime_error("cannot write Steam's registry keys");
    // The last home to write becomes the owner. With homes A and then B writing, A's destructor
    // finds B here and leaves the values alone.
    registry_home() = home;
}

void forget_registry_values(const fs::path& home) {
    // An empty optional also differs from every path, so a home that wrote nothing returns here.
    if (registry_home() != home) return;
    // The results are ignored because a value may never have been written: SteamExe, for one, is
    // set only by make_steam_program.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kSteamKey, L"SteamPath");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kSteamKey, L"SteamExe");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kActiveProcessKey, L"ActiveUser");
    registry_home().reset();
}
#endif

}  // namespace

// folders_ is worked out from home_, so home_ has to be initialised first.
TempHome::TempHome()
    : home_(new_temp_dir()), folders_(platform::folders_for(home_, home_ / "xdg-data", (home_ / "bin").string())) {
    fs::create_directories(home_ / "bin");
}

Context TempHome::context() const {
    Context ctx;
    ctx.folders = folders_;
    return ctx;
}

TempHome::~TempHome() {
#ifdef _WIN32
    forget_registry_values(home_);
#endif
    // The error_code form keeps a failed removal, such as a file still open on Windows, from
    // throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(home_, ec);
}

// Binary mode keeps "\n" as one byte on Windows too, so file contents and sizes are the same on
// each system. A file that could not be opened is caught by the check after the write, since the
// stream is already in a failed state.
void write_text(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened throws, so an empty result means the file is there and empty.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts a backslash before each quote and backslash, then wraps the whole in quotes: C:\Games
// becomes "C:\\Games". Other characters, line breaks included, pass through unchanged.
std::string vdf_quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The Linux folder layouts are used in Windows builds too; there the registry's SteamPath is what
// points at the chosen one. A second call for the same home adds another folder, and SteamPath
// then names the newer.
fs::path make_steam_dir(const fs::path& home, SteamLayout layout) {
    fs::path dir;
    switch (layout) {
        case SteamLayout::DotSteamRoot: dir = home / ".steam" / "root"; break;
        case SteamLayout::DotSteamSteam: dir = home / ".steam" / "steam"; break;
        case SteamLayout::LocalShare: dir = home / ".local" / "share" / "Steam"; break;
        case SteamLayout::Flatpak:
            dir = home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
            break;
    }
    fs::create_directories(dir / "steamapps");
    fs::create_directories(dir / "config");
#ifdef _WIN32
    const std::wstring value = dir.wstring();
    // The size covers the terminating null, in bytes: a path of 10 characters gives (10 + 1) * 2 =
    // 22.
    set_registry_value(home, kSteamKey, L"SteamPath", REG_SZ, value.c_str(),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
#endif
    return dir;
}

// The result is a placeholder that can be found but does nothing: two bytes named steam.exe on
// Windows, elsewhere a shell script with no commands, which exits with 0 if run.
fs::path make_steam_program(const TempHome& home) {
#ifdef _WIN32
    const fs::path program = home.bin_dir() / "steam.exe";
    write_text(program, "MZ");
    const std::wstring value = program.wstring();
    set_registry_value(home.home(), kSteamKey, L"SteamExe", REG_SZ, value.c_str(),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
#else
    const fs::path program = home.bin_dir() / "steam";
    write_text(program, "#!/bin/sh\n");
    // A file made through ofstream has no execute bit, and without one a search for programs would
    // pass over it.
    fs::permissions(program, fs::perms(0755));
#endif
    return program;
}

// Without `active_user` the value is absent, not empty. On Linux the rest of the file is still
// written, which gives a Steam that has run but has nobody signed in.
void write_registry_vdf(const fs::path& home, std::optional<std::string> active_user) {
#ifdef _WIN32
    // The number as the DWORD Steam writes; anything that is not one as text, which the
    // launcher must refuse as it refuses a bad value in the Linux file.
    if (!active_user) {
        // The Linux file is replaced as a whole, but a registry value stays until it is deleted,
        // so one from an earlier call has to go.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kActiveProcessKey, L"ActiveUser");
        return;
    }
    DWORD number = 0;
    const char* end = active_user->data() + active_user->size();
    // The text counts as a number only if from_chars uses all of it and it fits in 32 bits.
    // "39702272" is stored as a DWORD; "12x" stops early, "4294967296" is out of range and "" has
    // no digits, so those three are stored as text.
    if (auto [at, ec] = std::from_chars(active_user->data(), end, number); ec == std::errc{} && at == end && !active_user->empty()) {
        set_registry_value(home, kActiveProcessKey, L"ActiveUser", REG_DWORD, &number, sizeof number);
    } else {
        // Widens one char at a time, which is right for ASCII text only.
        const std::wstring text(active_user->begin(), active_user->end());
        set_registry_value(home, kActiveProcessKey, L"ActiveUser", REG_SZ, text.c_str(),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
#else
    std::string text =
        "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
        "\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"language\"\t\t\"english\"\n"
        "\t\t\t\t\t\"RunningAppID\"\t\t\"0\"\n\t\t\t\t\t\"ActiveProcess\"\n\t\t\t\t\t{\n"
        "\t\t\t\t\t\t\"pid\"\t\t\"4242\"\n"
        "\t\t\t\t\t\t\"SteamClientDll\"\t\t\"/home/player/.steam/debian-installation/ubuntu12_32/steamclient.so\"\n";
    if (active_user) text += "\t\t\t\t\t\t\"ActiveUser\"\t\t" + vdf_quote(*active_user) + "\n";
    // Closes the six blocks opened above, from ActiveProcess out to Registry. A line added for
    // ActiveProcess has to come before this.
    text += "\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
    write_text(home / ".steam" / "registry.vdf", text);
#endif
}

// Values are taken as text, so a test can write ones that are not numbers. The optional fields are
// left out entirely when unset, which is different from an empty value.
void write_login_users(const fs::path& steam, const std::vector<LoginUser>& users) {
    std::string text = "\"users\"\n{\n";
    for (const auto& u : users) {
        text += "\t" + vdf_quote(u.key) + "\n\t{\n";
        text += "\t\t\"AccountName\"\t\t" + vdf_quote(u.account_name) + "\n";
        text += "\t\t\"PersonaName\"\t\t" + vdf_quote(u.persona_name) + "\n";
        text += "\t\t\"RememberPassword\"\t\t\"1\"\n\t\t\"WantsOfflineMode\"\t\t\"0\"\n";
        if (u.auto_login) text += "\t\t\"AutoLogin\"\t\t" + vdf_quote(*u.auto_login) + "\n";
        if (u.most_recent) text += "\t\t\"MostRecent\"\t\t" + vdf_quote(*u.most_recent) + "\n";
        if (u.timestamp) text += "\t\t\"Timestamp\"\t\t" + vdf_quote(*u.timestamp) + "\n";
        text += "\t}\n";
    }
    text += "}\n";
    write_text(steam / "config" / "loginusers.vdf", text);
}

// Libraries are numbered from "0" in the order given. Each entry lists app 108600 whether or not
// that folder holds the game, so an install has to be made separately with make_library_install.
void write_library_folders(const fs::path& steam, const std::vector<fs::path>& libraries) {
    std::string text = "\"libraryfolders\"\n{\n";
    int n = 0;
    for (const auto& lib : libraries) {
        text += "\t" + vdf_quote(std::to_string(n++)) + "\n\t{\n";
        const std::u8string utf8 = lib.u8string();  // Steam writes the file in UTF-8
        text += "\t\t\"path\"\t\t" + vdf_quote(std::string(utf8.begin(), utf8.end())) + "\n";
        text += "\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"4917316470718375513\"\n";
        text += "\t\t\"totalsize\"\t\t\"0\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"108600\"\t\t\"4394620131\"\n\t\t}\n";
        text += "\t}\n";
    }
    text += "}\n";
    write_text(steam / "steamapps" / "libraryfolders.vdf", text);
}

void write_local_config(const fs::path& steam, std::string_view account_folder,
                        std::optional<std::string> launch_options) {
    std::string text =
        "\"UserLocalConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n\t\t\t{\n"
        "\t\t\t\t\"apps\"\n\t\t\t\t{\n\t\t\t\t\t\"108600\"\n\t\t\t\t\t{\n"
        "\t\t\t\t\t\t\"LastPlayed\"\t\t\"1700000000\"\n\t\t\t\t\t\t\"Playtime\"\t\t\"5321\"\n";
    // The options go between the quotes as given, unlike values passed through vdf_quote. The
    // caller supplies them already escaped, with a quote inside them written as \".
    if (launch_options) text += "\t\t\t\t\t\t\"LaunchOptions\"\t\t\"" + *launch_options + "\"\n";
    text += "\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
    write_text(steam / "userdata" / std::string(account_folder) / "config" / "localconfig.vdf", text);
}

// Writes the items in two passes, one for each section. in_installed and in_details are
// independent, so an item can appear in both sections, in one, or in neither.
void write_app_workshop(const fs::path& library, const std::vector<WorkshopItem>& items) {
    std::string text =
        "\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"108600\"\n\t\"SizeOnDisk\"\t\t\"0\"\n\t\"NeedsUpdate\"\t\t\"0\"\n"
        "\t\"NeedsDownload\"\t\t\"0\"\n\t\"TimeLastUpdated\"\t\t\"1700000000\"\n";
    text += "\t\"WorkshopItemsInstalled\"\n\t{\n";
    for (const auto& it : items) {
        if (!it.in_installed) continue;
        text += "\t\t" + vdf_quote(it.id) + "\n\t\t{\n\t\t\t\"size\"\t\t\"1024\"\n";
        text += "\t\t\t\"timeupdated\"\t\t" + vdf_quote(std::to_string(it.time_updated)) + "\n";
        // An empty manifest leaves the field out instead of writing "".
        if (!it.manifest.empty()) text += "\t\t\t\"manifest\"\t\t" + vdf_quote(it.manifest) + "\n";
        text += "\t\t}\n";
    }
    text += "\t}\n\t\"WorkshopItemDetails\"\n\t{\n";
    for (const auto& it : items) {
        if (!it.in_details) continue;
        text += "\t\t" + vdf_quote(it.id) + "\n\t\t{\n";
        if (!it.manifest.empty()) text += "\t\t\t\"manifest\"\t\t" + vdf_quote(it.manifest) + "\n";
        text += "\t\t\t\"timeupdated\"\t\t" + vdf_quote(std::to_string(it.time_updated)) + "\n";
        text += "\t\t\t\"timetouched\"\t\t\"1700000500\"\n\t\t\t\"subscribedby\"\t\t\"39702272\"\n";
        if (!it.latest_manifest.empty())
            text += "\t\t\t\"latest_manifest\"\t\t" + vdf_quote(it.latest_manifest) + "\n";
        text += "\t\t}\n";
    }
    text += "\t}\n}\n";
    write_text(library / "steamapps" / "workshop" / "appworkshop_108600.acf", text);
}

// mod.info is filler, not a readable mod description: it is exactly `bytes` long, so the folder's
// files add up to that size. Zero gives an empty file.
fs::path add_workshop_folder(const fs::path& library, std::string_view id, std::uint64_t bytes) {
    fs::path dir = library / "steamapps" / "workshop" / "content" / "108600" / std::string(id);
    fs::create_directories(dir / "mods");
    write_text(dir / "mods" / "mod.info", std::string(bytes, 'x'));
    return dir;
}

// The jar holds whatever bytes the caller passes and need not be a real archive. The JSON names it
// relative to `dir`, so the two files have to stay together.
fs::path make_game_install(const fs::path& dir, std::string_view jar_bytes) {
    write_text(dir / "projectzomboid.jar", jar_bytes);
    write_text(dir / "ProjectZomboid64.json",
               "{\n  \"mainClass\": \"zombie/gameStates/MainScreenState\",\n  \"classpath\": [\n    \"projectzomboid.jar\"\n  ],\n"
               "  \"vmArgs\": [\n    \"-Xms16g\",\n    \"-Xmx16g\"\n  ]\n}\n");
    return dir;
}

// The Linux layout has one more level, ProjectZomboid/projectzomboid, and the returned path is the
// folder that holds the jar in either case.
fs::path make_library_install(const fs::path& library, bool linux_layout) {
    fs::path base = library / "steamapps" / "common" / "ProjectZomboid";
    return make_game_install(linux_layout ? base / "projectzomboid" : base);
}

fs::path make_server_list_db(const fs::path& zomboid, ServerListOptions options) {
    fs::path file = zomboid / "db" / "ServerListSteam.db";
    // SQLite creates the database file but not the folders above it.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    const std::u8string utf8_name = file.u8string();  // SQLite takes UTF-8 names on every system
    if (sqlite3_open_v2(reinterpret_cast<const char*>(utf8_name.c_str()), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot create " + file.string());
    std::string sql =
        "CREATE TABLE server (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, ip TEXT, port INTEGER, "
        "serverPassword TEXT, description TEXT DEFAULT '', useSteamRelay INTEGER DEFAULT 0);";
    if (options.with_account_table)
        sql +=
            "CREATE TABLE account (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "serverId INTEGER NOT NULL REFERENCES server(id), username TEXT, password TEXT, "
            "isSavePassword INTEGER, isUseSteamRelay INTEGER, authType INTEGER, lastLogon TEXT);";
    char* msg = nullptr;
    // The tables are created without IF NOT EXISTS, so a second call for the same folder fails
    // with a schema error instead of reusing the old database.
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    // The message belongs to SQLite and is copied before it is freed. The database is closed
    // before the throw too, so a schema error leaves no open handle.
    std::string err = msg ? msg : "";
    sqlite3_free(msg);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("schema: " + err);
    return file;
}

// The registry holds the short account number and loginusers.vdf the 64-bit id, and both have to
// name the same account. The id is a fixed base plus the number: 39702272 gives 76561197960265728
// + 39702272 = 76561197999968000.
TypicalSteam make_typical_steam(const fs::path& home, std::uint32_t account_number, std::string_view account_name) {
    TypicalSteam t;
    t.steam = make_steam_dir(home);
    t.steam_id = 76561197960265728ULL + account_number;
    write_registry_vdf(home, std::to_string(account_number));
    std::string name(account_name);
    write_login_users(t.steam, {{std::to_string(t.steam_id), name, name, "1", "1", "1700000000"}});
    write_library_folders(t.steam, {t.steam});
    t.install = make_library_install(t.steam, true);
    return t;
}

#ifdef _WIN32
// Wine cannot start Linux's sqlite3 itself: the test host runs it, on the file's Linux name.
std::string sqlite3_cli(const fs::path& db, std::string_view sql) {
    using unix_name_fn = char*(CDECL*)(const wchar_t*);
    // Wine's kernel32 exports this function and Windows' own does not, so the lookup also tells
    // whether the test runs under Wine. The cast goes through void* because the function's real
    // type differs from the one GetProcAddress returns.
    auto unix_name = reinterpret_cast<unix_name_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name) throw std::runtime_error("sqlite3_cli needs Wine");
    char* name = unix_name(fs::absolute(db).c_str());
    if (!name) throw std::runtime_error("no Linux name for " + db.string());
    const std::string linux_path = name;
    // Wine allocates the name on the process heap, so HeapFree releases it, once linux_path has
    // its own copy.
    HeapFree(GetProcessHeap(), 0, name);
    auto r = test::ask_host({{"op", "sqlite3"}, {"db", linux_path}, {"sql", std::string(sql)}});
    if (r.at("status").get<int>() != 0) throw std::runtime_error("sqlite3 failed: " + r.at("output").get<std::string>());
    return r.at("output").get<std::string>();
}
#else
namespace {
// Runs a program (found on the search path) with an argument list, no shell; its exit
// status and standard output. `env` is added to the environment.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    // The child writes to out[1], which becomes its standard output, and the parent reads from
    // out[0]. Standard error is not redirected, so a tool's error messages appear in the test's
    // own output and not in the returned text.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // putenv keeps the pointer instead of copying the string. That works here because `env`
        // outlives the exec, which then gives the new program its own copy.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // A test may hand its children a PATH of its own; the tools live in the system's folders.
        ::execv(("/usr/bin/" + argv[0]).c_str(), args.data());
        ::execvp(argv[0].c_str(), args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Output is read to its end before waitpid. In the other order, a child that filled the pipe
    // would block on its write while the parent waited for it to exit. The read can reach the end
    // only because the parent has closed its own copy of the write end.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and is reported as 128. A program that could
    // not be started gives 127, from the _exit above.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, text};
}
}  // namespace

// The path and the SQL are separate arguments, so neither needs shell quoting. Each row comes back
// as a line with its columns joined by "|", such as "1|name\n".
std::string sqlite3_cli(const fs::path& db, std::string_view sql) {
    auto [status, text] = run_capture({"sqlite3", "-batch", "-separator", "|", db.string(), std::string(sql)});
    if (status != 0) throw std::runtime_error("sqlite3 failed: " + text);
    return text;
}

std::string WinePrefix::windows_path(const fs::path& linux_path) const {
    const fs::path p = linux_path.lexically_normal();
    const fs::path rel = p.lexically_relative(drive_c());
    std::string text;
    if (!rel.empty() && *rel.begin() != "..") text = "C:\\" + (rel == "." ? std::string() : rel.string());
    else text = "Z:" + p.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

WinePrefix WinePrefix::open(const fs::path& root) {
    WinePrefix w{root, {}};
    // wineboot names the profile folder after the user; Public is every user's.
    std::error_code ec;
    // With `ec`, a missing users folder gives an empty loop instead of an exception, and the check
    // below reports it. The first folder found is taken, so the prefix should hold just one
    // profile besides Public.
    for (const auto& e : fs::directory_iterator(w.drive_c() / "users", ec))
        if (e.is_directory() && e.path().filename() != "Public") {
            w.user = e.path().filename().string();
            break;
        }
    if (w.user.empty()) throw std::runtime_error("no user profile in the Wine prefix " + root.string());
    return w;
}

namespace {
// UTF-8 to UTF-16LE, with a byte-order mark (test texts are valid UTF-8).
std::string utf16le(std::string_view text) {
    std::string out = "\xff\xfe";
    // Writes one 16-bit unit with the low byte first: 0x20ac goes out as ac 20.
    auto put = [&](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The first byte tells how many bytes the character takes, and the mask on the next line
        // keeps its payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. For e2 82 ac,
        // n is 3, the first byte leaves 2, and adding six bits from each later byte gives 0x82 and
        // then 0x20ac.
        const int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        std::uint32_t cp = n == 1 ? b : b & (0x3f >> (n - 1));
        for (int k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += static_cast<std::size_t>(n);
        if (cp >= 0x10000) {
            // Characters above U+FFFF need two units, each carrying ten bits. U+1F600 leaves
            // 0xf600, which becomes d83d and de00.
            cp -= 0x10000;
            put(0xd800 + (cp >> 10));
            put(0xdc00 + (cp & 0x3ff));
        } else {
            put(cp);
        }
    }
    return out;
}
}  // namespace

// The .reg format escapes quotes and backslashes as vdf_quote does, so C:\Games is written
// "C:\\Games".
std::string reg_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

void wine_reg_import(const WinePrefix& prefix, const std::string& lines) {
    // The file goes inside the prefix so that it has a C: path, and the process id keeps test
    // processes that share the prefix from overwriting each other's file.
    const fs::path file = prefix.drive_c() / ("cvh-fixture-" + std::to_string(::getpid()) + ".reg");
    std::string text = "Windows Registry Editor Version 5.00\n\n" + lines;
    std::string crlf;
    // `lines` should end its lines with a bare "\n"; a "\r\n" in it would come out as "\r\r\n".
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_text(file, utf16le(crlf));
    const auto [status, output] = run_capture({"wine", "reg", "import", prefix.windows_path(file)},
                                              {"WINEPREFIX=" + prefix.root.string(), "WINEDEBUG=-all"});
    // Removed before the status is checked, so a failed import leaves no file behind either.
    fs::remove(file);
    if (status != 0) throw std::runtime_error("wine reg import failed: " + output);
}

TypicalSteam make_typical_wine_steam(const WinePrefix& prefix, const fs::path& steam_exe, const fs::path& game_exe,
                                     const std::optional<fs::path>& extra_library, const std::string& extra_registry,
                                     std::uint32_t account_number, std::string_view account_name) {
    TypicalSteam t;
    t.steam = prefix.drive_c() / "Program Files (x86)" / "Steam";
    t.steam_id = 76561197960265728ULL + account_number;
    // The game goes into the extra library when there is one, otherwise into Steam's own folder.
    const fs::path library = extra_library ? *extra_library : t.steam;
    // Clears what an earlier call left in the prefix. copy_file without an overwrite option throws
    // when its target exists, so a second call would otherwise stop at steam.exe.
    remove_wine_steam({t.steam, library / "steamapps" / "common" / "ProjectZomboid", 0});
    fs::create_directories(t.steam / "steamapps");
    fs::create_directories(t.steam / "config");
    fs::copy_file(steam_exe, t.steam / "steam.exe");
    // As Steam's installer writes them: forward slashes, the drive letter in lower case.
    std::string steam_path = prefix.windows_path(t.steam);
    for (char& c : steam_path)
        if (c == '\\') c = '/';
    steam_path[0] = 'c';
    char active[16];
    // A dword in a .reg file is written in hexadecimal: account 39702272 becomes 025dcf00.
    std::snprintf(active, sizeof active, "%08x", account_number);
    // The leading [-...] section deletes the Steam key with its subkeys, so no value from an
    // earlier import survives. extra_registry comes last and has to start with a section header of
    // its own, or its values would land in ActiveProcess.
    wine_reg_import(prefix, "[-HKEY_CURRENT_USER\\Software\\Valve\\Steam]\n\n"
                            "[HKEY_CURRENT_USER\\Software\\Valve\\Steam]\n"
                            "\"SteamPath\"=" + reg_string(steam_path) + "\n"
                            "\"SteamExe\"=" + reg_string(steam_path + "/steam.exe") + "\n\n"
                            "[HKEY_CURRENT_USER\\Software\\Valve\\Steam\\ActiveProcess]\n"
                            "\"ActiveUser\"=dword:" + active + "\n\n" + extra_registry);
    std::string name(account_name);
    write_login_users(t.steam, {{std::to_string(t.steam_id), name, name, "1", "1", "1700000000"}});
    // These are Windows paths held in fs::path on Linux, where a backslash is an ordinary
    // character. They serve only as text for write_library_folders, which doubles the backslashes,
    // and cannot be used to open files.
    std::vector<fs::path> libraries{prefix.windows_path(t.steam)};
    if (extra_library) libraries.push_back(prefix.windows_path(*extra_library));
    write_library_folders(t.steam, libraries);
    t.install = make_library_install(library, false);
    fs::copy_file(game_exe, t.install / "ProjectZomboid64.exe");
    return t;
}

void remove_wine_steam(const TypicalSteam& steam) {
    std::error_code ec;
    fs::remove_all(steam.steam, ec);
    // Two levels up from steamapps/common/ProjectZomboid is the library's whole steamapps folder,
    // so other content there, such as workshop items, goes too, while the library folder itself
    // stays. This relies on the layout without the extra projectzomboid level. Folders that are
    // already gone are not an error.
    if (!steam.install.empty()) fs::remove_all(steam.install.parent_path().parent_path(), ec);
}
#endif

}  // namespace cvh::testing
