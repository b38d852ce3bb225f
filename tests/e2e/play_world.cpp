#include "play_world.hpp"

#include <sodium.h>
#include <zlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "platform/system.hpp"

namespace cvh::e2e {

namespace {

using test::Reply;
using testing::read_text;
using testing::write_text;

// Writes two lower-case digits per byte, high half first: 0x1f gives "1f". Zero bytes give an
// empty string.
std::string to_hex(const unsigned char* p, std::size_t n) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// A 32x32 RGB PNG (the size of a press icon), the plain kind of page the press bot writes.
std::string press_png() {
    constexpr std::uint32_t side = 32;
    std::string raw;
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back('\0');  // no filter
        // The largest coordinate is 31, and 31 * 8 = 248 still fits a byte. With its filter byte a
        // row takes 1 + 32 * 3 = 97 bytes, so raw ends at 3104.
        for (std::uint32_t x = 0; x < side; ++x) raw += {char(x * 8), char(y * 8), char(128)};
    }
    // compressBound is the worst case for this input, so compress cannot run out of room.
    // packed_size goes in as the capacity and comes back as the length used, which is why packed
    // is cut to it afterwards.
    uLongf packed_size = compressBound(raw.size());
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(packed_size);
    // PNG stores its integers with the high byte first: 32 becomes 00 00 00 20.
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // The length field counts the data alone, while the CRC covers the type and the data. IEND
    // therefore has length 0 but still a CRC over its four letters.
    const auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
    };
    // The explicit length 5 matters: the header bytes contain zeros, and a plain C string would
    // end after 08 02. Those two mean 8 bits per channel and RGB; the zeros are the standard
    // compression, filter and no interlace.
    return std::string("\x89PNG\r\n\x1a\n") + chunk("IHDR", be32(side) + be32(side) + std::string("\x08\x02\x00\x00\x00", 5)) +
           chunk("IDAT", packed) + chunk("IEND", "");
}
const std::string kPressPng = press_png();

// The game's launch configuration as a player's may look: compact, CRLF line ends and a
// key order of its own, so only a byte-for-byte restore gives it back.
const std::string kGameJson =
    "{\"mainClass\":\"zombie/gameStates/MainScreenState\",\r\n \"classpath\":[\"projectzomboid.jar\"],\r\n"
    " \"vmArgs\":[\"-Xms16g\",\"-Xmx16g\",\"-Djava.awt.headless=true\"]}\r\n";

}  // namespace

SigningKey::SigningKey() {
    // sodium_init returns 1 when the library is already set up, as for the second key of a World,
    // so only a negative result is a failure. It has to come before the key pair is made.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(pk_, sk_);
}
std::string SigningKey::public_hex() const { return to_hex(pk_, sizeof pk_); }
// Ed25519 signatures have a fixed length, so the length output is passed as null. The result is
// raw binary and may contain zero bytes; treat it as a sized string.
std::string SigningKey::sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_);
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}
// The signature covers prefix + payload, but only the payload is sent, so the reader must put the
// same prefix in front before it verifies. The films index shares its key with the manifest, and
// the prefix tells the two kinds of message apart.
std::string SigningKey::envelope(const std::string& payload, const std::string& prefix) const {
    return Json{{"payload", base64(payload)}, {"sig", base64(sign(prefix + payload))}}.dump();
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return to_hex(out, sizeof out);
}

std::string base64(const std::string& bytes) {
    // The encoded length libsodium reports includes a terminating zero: 3 bytes need 5, of which 4
    // are text. The resize below drops that zero, which would otherwise stay inside the string.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The environment is read once and the answer kept for the whole process; an empty variable counts
// as unset. A build folder without a prefix throws rather than quietly testing the native
// programs. After a throw the static is still unset, so the next call tries again.
const std::optional<WineSide>& wine_side() {
    static const std::optional<WineSide> side = []() -> std::optional<WineSide> {
        const char* build = std::getenv("CVH_E2E_WINDOWS_BUILD");
        if (build == nullptr || *build == '\0') return std::nullopt;
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr || *prefix == '\0') throw std::runtime_error("CVH_E2E_WINDOWS_BUILD needs WINEPREFIX");
        return WineSide{fs::path(build), testing::WinePrefix::open(prefix)};
    }();
    return side;
}

std::vector<std::uint32_t> game_pids() {
    std::vector<std::uint32_t> out;
    for (const auto& p : platform::system_platform()->processes())
        for (const auto& n : p.names) {
            // Wine shows a Windows program by its Windows path.
            const std::string base = n.substr(n.find_last_of('\\') + 1);
            // A path such as C:\Games\ProjectZomboid64.exe is compared by its last part. Without a
            // backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
            // compared.
            if (ascii_iequals(base, "ProjectZomboid64") || ascii_iequals(base, "ProjectZomboid64.exe")) {
                out.push_back(p.pid);
                // One process can carry several names; stopping at the first match lists its pid
                // once.
                break;
            }
        }
    return out;
}

bool game_running() { return !game_pids().empty(); }

fs::path World::release_file() const { return home() / "release-the-game"; }

// The path is written in the launcher's form because the game under Wine receives it as a Windows
// program, although the file itself lies in the temporary home on this side.
std::string World::until_released() const { return "--until=" + launcher_text(release_file()); }

void World::release_game() const { write_text(release_file(), ""); }

// The results of kill are ignored on purpose: a game may end by itself between the listing and the
// signal. What counts is the wait that follows.
bool World::end_game() {
    for (const auto pid : game_pids()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    return wait_no_game();
}

// The process list is looked at before the clock, so even a zero timeout returns true when no game
// runs. The steady clock keeps changes of the system time from altering the wait.
bool World::wait_no_game(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (game_running()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {
// The prefix's local application-data folder, as its registry names it.
std::string local_app_data_registry(const testing::WinePrefix& prefix, const fs::path& folder) {
    // The constructor uses this text to point the folder at the world's own place, and the
    // destructor to point it back at the prefix's usual one. The blank line at the end closes the
    // key's section.
    return "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders]\n"
           "\"Local AppData\"=" + testing::reg_string(prefix.windows_path(folder)) + "\n\n";
}
}  // namespace

World::World(const WorldOptions& options) : options_(options) {
    if (const auto& wine = options_.wine) {
        const auto& prefix = wine->prefix;
        zomboid_ = prefix.profile() / "Zomboid";
        const fs::path local = options.data_parent.empty() ? prefix.local_app_data() : prefix.profile() / options.data_parent;
        data_ = local / "CorvanthLauncher";
        std::error_code ec;
        // The prefix outlives each world, so folders from a run that was cut short could still be
        // here. Failures land in ec instead of throwing.
        fs::remove_all(zomboid_, ec);
        fs::remove_all(data_, ec);
        fs::create_directories(local);
        const std::optional<fs::path> library =
            options.library.empty() ? std::nullopt : std::optional(prefix.drive_c() / options.library);
        steam_ = testing::make_typical_wine_steam(prefix, wine->build / "bin" / "cvh-test-steam.exe",
                                                  wine->build / "bin" / "cvh-test-game.exe", library,
                                                  local_app_data_registry(prefix, local));
    } else {
        zomboid_ = home_.zomboid_dir();
        data_ = options.data_parent.empty() ? home_.data_dir() : home() / options.data_parent / "CorvanthLauncher";
        steam_ = testing::make_typical_steam(home());
        if (!options.library.empty()) {
            const fs::path library = home() / options.library;
            // Both libraries are listed, but the game is removed from the first and installed in
            // the second, so it can be found only through the list. The old folder must be deleted
            // before steam_.install is changed, since its path is taken from there.
            testing::write_library_folders(steam_.steam, {steam_.steam, library});
            fs::remove_all(steam_.install.parent_path());
            steam_.install = testing::make_library_install(library, true);
        }
        // The stand-ins: `steam` on the launcher's program path, the game inside the install.
        fs::copy_file(CVH_TEST_STEAM, home_.bin_dir() / "steam");
        // Copied only now because install() follows steam_.install, which the library option may
        // just have moved.
        fs::copy_file(CVH_TEST_GAME, install() / "ProjectZomboid64");
    }
    write_text(game_json(), kGameJson);
    original_json_ = kGameJson;
    // Needed before set_manifest, which publishes this hash as the jar the build was made against.
    jar_sha_ = sha256_hex(read_text(install() / "projectzomboid.jar"));
    testing::make_server_list_db(zomboid());
    // The player answered the cinema-video questions: keep everything, download before play.
    write_text(zomboid() / "Lua" / "CVHLauncher" / "films.txt", "copyrighted=keep\r\nbackground=off\r\n");

    set_game({"--scenario=live", "--life-ms=400"});

    testing::A2sConfig query;
    query_ = std::make_unique<testing::A2sServer>(query);
    // Publishes a manifest with an empty file list first; serve_payload then takes it as its base
    // and publishes it again with the files.
    set_manifest();
    serve_payload({{"cvh-shadow.jar", "shadow classes of build 7"}});
    serve_press(false);
    serve_films(false);
    // Steam's Web API knows nothing unless a scenario says otherwise.
    steam_api_.on("/ISteamRemoteStorage/GetPublishedFileDetails/v1/",
                  Reply{.body = R"({"response":{"result":1,"resultcount":0,"publishedfiledetails":[]}})"});
}

World::~World() {
    // A game started with until_released() runs until this file exists, so it has to be written
    // before the wait. The folders are removed only after the wait, while no game should be
    // writing to them.
    release_game();
    wait_no_game();
    if (const auto& wine = options_.wine) {
        // The prefix's fixed places are the next world's: leave them as a fresh prefix has them.
        std::error_code ec;
        testing::remove_wine_steam(steam_);
        fs::remove_all(zomboid_, ec);
        fs::remove_all(data_, ec);
        // Only a redirected parent folder belongs to this world. Without data_parent the parent is
        // the prefix's own local application-data folder, which must stay.
        if (!options_.data_parent.empty()) {
            fs::remove_all(data_.parent_path(), ec);
            // An exception leaving a destructor would end the whole test program, so a failed
            // import is reported as a test failure instead.
            try {
                testing::wine_reg_import(wine->prefix, local_app_data_registry(wine->prefix, wine->prefix.local_app_data()));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

std::string World::origin(const test::TestServer& server) const {
    return options_.wine ? "https://localhost:" + std::to_string(server.port()) : server.origin();
}

std::string World::launcher_text(const fs::path& p) const {
    return options_.wine ? options_.wine->prefix.windows_path(p) : p.string();
}

std::string World::game_text(const fs::path& p) const {
    std::string text = launcher_text(p);
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string World::steam_program_text() const {
    std::string text = launcher_text(steam_program());
    if (options_.wine) text[0] = 'c';
    return text;
}

fs::path World::steam_program() const {
    return options_.wine ? steam_.steam / "steam.exe" : home_.bin_dir() / "steam";
}

// Starts from the defaults each time and carries over only the file list. After set_manifest with
// build 8, a plain set_manifest() is back at build 7 with the same files. To keep earlier changes,
// pass a changed copy of manifest_, as serve_payload and set_query_server do.
void World::set_manifest(const Json& fields) {
    Json m = {{"schema", 1},
              {"build", kManifestBuild},
              {"builtAgainstJarSha256", jar_sha_},
              {"classReleaseTarget", 17},
              {"server", {{"host", "127.0.0.1"}, {"connectPort", 16261}, {"queryPort", query_->port()}, {"name", "Corvanth"}}},
              {"requiredServerBuild", kServerBuild},
              {"files", manifest_.contains("files") ? manifest_["files"] : Json::array()}};
    // Members are replaced whole, not merged: a "server" object given here must bring its host and
    // ports along.
    for (const auto& [k, v] : fields.items()) m[k] = v;
    manifest_ = m;
    // The signature holds for exact bytes, so the same dump is both signed and served.
    const std::string bytes = m.dump();
    update_.on("/release/manifest.json", Reply{.body = bytes});
    update_.on("/release/manifest.json.sig", Reply{.body = manifest_key_.sign(bytes)});
}

void World::serve_payload(const std::vector<PayloadItem>& files, std::optional<std::string> served_first) {
    Json list = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        list.push_back({{"path", f.path}, {"sha256", sha256_hex(f.bytes)}, {"size", f.bytes.size()}});
        // The manifest always describes f.bytes; served_first changes only what is sent for the
        // first file. With bytes "abc" and served_first "abX", size 3 still matches but the hash
        // does not, which gives a scenario a damaged download.
        update_.on("/release/files/" + f.path, Reply{.body = i == 0 && served_first ? *served_first : f.bytes});
    }
    Json fields = manifest_;
    fields["files"] = list;
    set_manifest(fields);
}

void World::serve_press(bool with_page) {
    Json pages = Json::array();
    press_sha_ = sha256_hex(kPressPng);
    if (with_page) {
        pages.push_back({{"sha", press_sha_}, {"ext", "png"}, {"bytes", kPressPng.size()}, {"w", 32}, {"h", 32}});
        update_.on("/press/p/" + press_sha_ + ".png", Reply{.body = kPressPng});
    }
    // Static, so the number keeps rising across all worlds of the process: each index published is
    // newer than the one before, whichever test made it.
    static std::uint64_t seq = 1;
    const Json index = {{"v", 1}, {"seq", seq++}, {"generated", 1765000000}, {"pages", pages}};
    update_.on("/press/index.json", Reply{.body = press_key_.envelope(index.dump())});
}

void World::serve_films(bool with_film) {
    Json films = Json::array();
    // Set even when no film is offered, so film_bytes() has the same answer either way.
    film_ = "OggS a very short cinema video";
    if (with_film) {
        const std::string sha = sha256_hex(film_);
        films.push_back({{"id", "intro"},
                         {"title", "Intro"},
                         {"copyrighted", false},
                         {"rev", "r1"},
                         {"files", Json::array({{{"path", "cvh/intro/intro.ogg"}, {"sha256", sha}, {"size", film_.size()}}})}});
        update_.on("/release/films/" + sha, Reply{.body = film_});
    }
    static std::uint64_t seq = 1;
    const Json index = {{"v", 1}, {"seq", seq++}, {"films", films}};
    // The prefix signed here must equal the one start_bridge passes as --films-prefix, or the
    // signature will not verify.
    update_.on("/release/films/index.json", Reply{.body = manifest_key_.envelope(index.dump(), kFilmsPrefix)});
}

// The file holds the program on its first line and one argument on each line after it, so an
// argument must not contain a line break. When nothing is to start, the file is written empty
// rather than removed, which also clears an earlier scenario.
void World::set_game(const std::vector<std::string>& game_args, bool starts) {
    std::string text;
    if (starts) {
        text = launcher_text(install() / (options_.wine ? "ProjectZomboid64.exe" : "ProjectZomboid64")) + "\n";
        for (const auto& a : game_args) text += a + "\n";
        text += "--zomboid=" + launcher_text(zomboid()) + "\n";
    }
    write_text(steam_program().parent_path() / "steam-game.txt", text);
}

void World::remove_steam() { fs::remove(steam_program()); }

void World::broken_steam() {
    // Found, but it cannot be started: an executable whose interpreter does not exist, or
    // on Windows a file that is no program.
    const fs::path steam = steam_program();
    fs::remove(steam);
    write_text(steam, options_.wine ? "MZ" : "#!/nonexistent/interpreter\n");
    ::chmod(steam.c_str(), 0755);
}

// The new server has its own port, so the manifest is changed and signed again. Only queryPort is
// touched; the other server members and earlier changes stay.
void World::set_query_server(testing::A2sConfig config) {
    query_ = std::make_unique<testing::A2sServer>(std::move(config));
    Json fields = manifest_;
    fields["server"]["queryPort"] = query_->port();
    set_manifest(fields);
}

std::unique_ptr<Bridge> World::start_bridge(const std::vector<std::string>& extra_timings) {
    BridgeOptions o;
    o.home = home();
    o.xdg_data = data_.parent_path();
    o.path_dir = home_.bin_dir();
    o.stderr_file = home() / "bridge-stderr.log";
    o.program = bridge_program;
    if (const auto& wine = options_.wine) {
        // A bridge_program set by the scenario wins over the build's own.
        if (o.program.empty()) o.program = wine->build / "bin" / "cvh-test-bridge.exe";
        o.wrapper = "/usr/bin/wine";
        // CVH_E2E_WINEDEBUG turns Wine's own messages on for the bridges, to see what Wine
        // did when a test fails.
        const char* debug = std::getenv("CVH_E2E_WINEDEBUG");
        // Without the variable, -all silences Wine's messages.
        o.env = {"WINEPREFIX=" + wine->prefix.root.string(), std::string("WINEDEBUG=") + (debug ? debug : "-all")};
        // Variables that are not set here are left out, not passed on as empty values.
        for (const char* name : {"WINEDLLOVERRIDES", "WINESERVER", "DISPLAY"})
            if (const char* v = std::getenv(name)) o.env.push_back(std::string(name) + "=" + v);
    }
    o.args = {"--update-server", origin(update_), "--manifest-key", manifest_key_.public_hex(),
              "--ca", launcher_text(test::TestServer::ca_file()), "--steam-api", origin(steam_api_),
              "--press-key", press_key_.public_hex(), "--films-prefix", kFilmsPrefix};
    // Short waits: a session takes a fraction of a second instead of minutes. The waits
    // for the game to start and to stamp end at their event, so they are long: a loaded
    // machine can take many seconds to start a program, Wine's more. Later entries win, so
    // a scenario's own timings come last.
    std::vector<std::string> timings{"start_wait=60000",     "start_poll=25",      "stamp_wait=60000",
                                     "stamp_poll=25",        "gone_missing_for=150", "gone_after_launch=150",
                                     "join_poll=25",         "query_budget=1000",  "fetch_retry_pause=10",
                                     "press_first_wait=60000", "films_first_wait=60000", "link_accept_poll=20"};
    timings.insert(timings.end(), extra_timings.begin(), extra_timings.end());
    for (const auto& t : timings) {
        o.args.push_back("--timing");
        o.args.push_back(t);
    }
    auto bridge = std::make_unique<Bridge>(o);
    // The player has chosen a username, as the page makes them before Play.
    const Json s = state();
    // A missing, unreadable or nameless state counts as no username. A second bridge in the same
    // world finds the name already stored and leaves it alone.
    if (!s.is_object() || !s.contains("account_username") || s["account_username"].is_null()) {
        const auto named = bridge->invoke("set_account_username", {{"name", kUsername}});
        if (!named.ok) ADD_FAILURE() << "set_account_username: " << named.error;
    }
    return bridge;
}

Json World::state() const {
    std::ifstream in(data() / "state.json", std::ios::binary);
    if (!in) return nullptr;
    // With exceptions off, broken JSON yields a discarded value instead of a throw. That and the
    // null for a missing file both fail is_object(), so callers test that before reading members.
    return Json::parse(in, nullptr, false);
}

std::string World::steam_args_log() const {
    const fs::path log = steam_program().parent_path() / "steam-args.log";
    return fs::exists(log) ? read_text(log) : std::string();
}

// The checks use EXPECT, so one failure does not hide the others. An active_patch that is absent
// and one that is null both count as no patch.
void World::expect_clean() const {
    EXPECT_EQ(read_text(game_json()), original_json_) << "ProjectZomboid64.json is not what it was";
    const Json s = state();
    EXPECT_TRUE(s.is_object()) << "no readable state.json";
    if (s.is_object()) {
        EXPECT_TRUE(!s.contains("active_patch") || s["active_patch"].is_null()) << s.dump(2);
    }
    EXPECT_FALSE(fs::exists(join_file())) << "join.txt is left";
}

}  // namespace cvh::e2e
