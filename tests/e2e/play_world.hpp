#pragma once
// Everything a Play run meets, on this machine: a temporary HOME with a signed-in Steam for
// Linux and the game install (the fixture builders), the stand-in `steam` and game
// programs, the update server on the TLS loopback server (a manifest signed with a key
// made at run time, the payload files, a signed press index and a signed films index), a
// Steam Web API stand-in on a second TLS server, and the Source-query test server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "a2s_server.hpp"
#include "bridge_process.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"

namespace cvh::e2e {

// An Ed25519 key pair of libsodium, made at run time.
class SigningKey {
public:
    SigningKey();
    std::string public_hex() const;
    std::string sign(const std::string& message) const;  // the 64 signature bytes
    // The signed-index envelope {"payload": base64, "sig": base64} over prefix + payload.
    std::string envelope(const std::string& payload, const std::string& prefix = {}) const;

private:
    unsigned char pk_[32];
    unsigned char sk_[64];
};

std::string sha256_hex(const std::string& bytes);
std::string base64(const std::string& bytes);

struct PayloadItem {
    std::string path;
    std::string bytes;
};

struct WorkshopMod {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> server_time;  // the manifest's timeUpdated
};

inline constexpr std::uint64_t kManifestBuild = 7;
inline constexpr std::uint64_t kServerBuild = 41;  // what the query server's marker says
inline const std::string kUsername = "Marlow";
inline const std::string kFilmsPrefix = "cvh-films-index-v1:";

// The Windows side, when CVH_E2E_WINDOWS_BUILD names a Windows build folder: its
// cvh-test-bridge.exe and stand-ins run under Wine in the prefix WINEPREFIX, whose C: drive
// holds Steam, the game and the player's folders in their Windows places (the fixture
// builders' Windows form); the servers stay on this side. Nothing otherwise.
struct WineSide {
    fs::path build;
    testing::WinePrefix prefix;
};
const std::optional<WineSide>& wine_side();

struct WorldOptions {
    // The Windows programs under Wine, or this system's (by default as the environment says).
    std::optional<WineSide> wine = wine_side();
    // Where the world puts what may be named otherwise than in ASCII (UTF-8 folder names):
    // A second Steam library holding the game, under the home (Wine: under C:\).
    std::string library;
    // The folder holding the launcher's data folder instead of the system's (XDG_DATA_HOME;
    // Windows: the local application-data folder, redirected in the prefix's registry), under
    // the home (Wine: the profile).
    std::string data_parent;
};

class World {
public:
    explicit World(const WorldOptions& options = {});
    ~World();

    // --- what the update server serves (call before the bridge needs it)
    // The signed manifest; `fields` replace or add members of the default one.
    void set_manifest(const Json& fields = Json::object());
    Json manifest() const { return manifest_; }
    // A payload file listed in the manifest and served with `served` bytes (its own by default).
    void serve_payload(const std::vector<PayloadItem>& files, std::optional<std::string> served_first = {});
    // The press index with one page (a small PNG), or none.
    void serve_press(bool with_page);
    // The films index with one small film, or none.
    void serve_films(bool with_film);

    // --- the game side
    // steam-game.txt: the game and its scenario arguments; `starts` false: Steam starts nothing.
    void set_game(const std::vector<std::string>& game_args, bool starts = true);
    void remove_steam();                    // no Steam program anywhere
    void broken_steam();                    // a Steam program that cannot be started
    void set_query_server(testing::A2sConfig config);

    // --- the launcher
    std::unique_ptr<Bridge> start_bridge(const std::vector<std::string>& extra_timings = {});
    // The bridge program start_bridge starts; empty: the cvh-test-bridge of this build.
    fs::path bridge_program;

    // --- what the checks read
    fs::path home() const { return home_.home(); }
    fs::path data() const { return data_; }
    fs::path zomboid() const { return zomboid_; }
    fs::path install() const { return steam_.install; }
    fs::path steam_dir() const { return steam_.steam; }
    fs::path game_json() const { return steam_.install / "ProjectZomboid64.json"; }
    fs::path join_file() const { return zomboid() / "Lua" / "CVHLauncher" / "join.txt"; }
    fs::path link_file() const { return zomboid() / "Lua" / "CVHLauncher" / "live-link.txt"; }
    fs::path session_log() const { return data() / "runtime" / "session.log"; }
    fs::path payload_dir() const { return data() / "patch" / std::to_string(kManifestBuild); }
    const std::string& original_game_json() const { return original_json_; }
    std::string jar_sha() const { return jar_sha_; }
    Json state() const;  // state.json, or null when there is none
    std::string steam_args_log() const;
    test::TestServer& update_server() { return update_; }
    test::TestServer& steam_api() { return steam_api_; }
    std::string press_page_sha() const { return press_sha_; }
    std::string film_bytes() const { return film_; }
    // A server's origin as the launcher is given it: Wine's TLS checks a certificate's
    // name, not its IP address, so on Wine the servers are named localhost.
    std::string origin(const test::TestServer& server) const;
    // A path as the launcher names it in its texts (Windows: C:\...).
    std::string launcher_text(const fs::path& p) const;
    // A path as the launcher hands it to the game in ProjectZomboid64.json (Windows: with '/').
    std::string game_text(const fs::path& p) const;
    // Whether the launcher is the Windows build under Wine.
    bool on_wine() const { return options_.wine.has_value(); }
    // The stand-in Steam program; beside it its steam-game.txt and steam-args.log.
    fs::path steam_program() const;
    // The Steam program as the launcher names it: on Windows as the registry gives it, which
    // holds Steam's lower-case drive letter, with '\\' for '/'.
    std::string steam_program_text() const;

    // The checks every scenario ends with: the launch configuration is byte for byte what it
    // was, no patch is recorded, and no join intent is left.
    void expect_clean() const;
    // The game option that keeps the stand-in game running until release_game(), for
    // scenarios that act while it runs (a loaded machine can take seconds to get there).
    // The world releases it at its end too.
    std::string until_released() const;
    // The file whose existence releases it.
    fs::path release_file() const;
    void release_game() const;
    // Waits until no stand-in game runs (each lives briefly); false when one is still there.
    static bool wait_no_game(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Ends every stand-in game at once, as the task manager would, and waits until none is
    // left (false when one stays). The tests run one at a time under the game lock, so every
    // game there is theirs.
    static bool end_game();

private:
    WorldOptions options_;
    testing::TempHome home_;
    fs::path data_, zomboid_;
    testing::TypicalSteam steam_;
    std::string original_json_;
    std::string jar_sha_;
    SigningKey manifest_key_, press_key_;
    test::TestServer update_, steam_api_;
    std::unique_ptr<testing::A2sServer> query_;
    Json manifest_;
    std::string press_sha_, film_;
};

// The game's processes by their name, on the real process list (Wine's too).
std::vector<std::uint32_t> game_pids();
bool game_running();

}  // namespace cvh::e2e
