/*
 * Finds the game folder, fingerprints its jar and reads the launch options the player set in
 * Steam. The folder search walks an ordered candidate list and stops at the first that holds both
 * game files. The fingerprint takes an earlier result so that an unchanged jar need not be hashed
 * again. Launch options are looked up account by account with a text scan of each localconfig.vdf,
 * and the text found can then be searched for debug flags.
 */
#include "steam/install.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "payload/sha256.hpp"
#include "platform/system.hpp"
#include "steam/accounts.hpp"
#include "steam/folders.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cvh::steam {

namespace fs = std::filesystem;

namespace {
// Only ASCII bytes can be white space here: a byte above 0x7F is part of a longer
// UTF-8 sequence.
bool is_ascii_space(char c) {
    // Where plain char is signed, a byte such as 0xC2 is negative and would pass the test below
    // 0x80; the cast prevents that.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && is_unicode_space(u);
}

// The error_code form does not throw, so a missing or unreadable path just counts as no file.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
}  // namespace

bool is_game_dir(const fs::path& dir) {
    return is_file(game_jar_path(dir)) && is_file(game_json_path(dir));
}

fs::path game_jar_path(const fs::path& dir) { return dir / "projectzomboid.jar"; }
fs::path game_json_path(const fs::path& dir) { return dir / "ProjectZomboid64.json"; }

// The order of the candidates is the order of preference, with the platform's fixed locations
// between the environment variable and the Steam libraries. A chosen folder without the game is
// not an error; the search moves on to the next candidate.
Result<fs::path> locate_install(const Context& ctx, const std::optional<fs::path>& chosen) {
    std::vector<fs::path> candidates;
    if (chosen) candidates.push_back(*chosen);
    // An empty value names no folder (it would mean the working folder).
    if (const auto& env = ctx.environment.pz_install_dir; env && !env->empty() && is_valid_utf8(*env))
        candidates.emplace_back(*env);
    for (const auto& fixed : platform::fixed_game_install_candidates()) candidates.push_back(fixed);
    for (const auto& lib : steam_library_dirs(ctx.folders))
        candidates.push_back(lib / "steamapps" / "common" / "ProjectZomboid");
    for (const auto& c : candidates) {
        if (is_game_dir(c)) return c;
        fs::path nested = c / "projectzomboid";
        if (is_game_dir(nested)) return nested;
    }
    return fail(err::GameNotFound{});
}

Result<std::string> sha256_file_hex(const fs::path& file) { return payload::sha256_file_hex(file); }

// Size and write time are taken before hashing. If the jar is rewritten during the hash, the
// stored time is the older one, so the next call sees a difference and hashes again.
Result<JarFingerprint> fingerprint_game_jar(const fs::path& install,
                                            const std::optional<JarFingerprint>& previous) {
    fs::path jar = game_jar_path(install);
    std::error_code ec;
    auto size = fs::file_size(jar, ec);
    if (ec) return fail(error_from_io(ec));
    auto mtime = fs::last_write_time(jar, ec);
    if (ec) return fail(error_from_io(ec));
    auto sys = std::chrono::file_clock::to_sys(mtime);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    // Truncation toward zero would round a pre-1970 time up to 0 anyway; keep it explicit.
    u128 mtime_millis = millis > 0 ? static_cast<u128>(millis) : 0;
    // Both values must match. Without a previous fingerprint the jar is always hashed.
    if (previous && previous->size == size && previous->mtime_millis == mtime_millis)
        return JarFingerprint{previous->sha256, size, mtime_millis};
    auto digest = CVH_TRY(sha256_file_hex(jar));
    return JarFingerprint{std::move(digest), size, mtime_millis};
}

// Finds the game's block by its quoted ID, marks the block's end by counting braces, then takes
// the quoted text after LaunchOptions inside it. For "108600" { "LaunchOptions" "-debug" } the
// result is -debug.
std::optional<std::string> find_launch_options(std::string_view text) {
    constexpr std::string_view app_key = "\"108600\"";
    std::size_t from = 0;
    std::size_t open = std::string_view::npos;
    while (true) {
        std::size_t at = text.find(app_key, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t p = at + app_key.size();
        while (p < text.size() && is_ascii_space(text[p])) ++p;
        if (p < text.size() && text[p] == '{') {
            open = p;
            break;
        }
        // The ID can also occur as a value or as the key of a plain pair. Without a brace after
        // it, the search resumes behind this occurrence.
        from = at + app_key.size();
    }
    // Nested blocks raise the depth: { "a" { } } counts 1, 2, 1, 0, and the brace that reaches 0
    // closes the game's block.
    int depth = 0;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        else if (text[i] == '}' && --depth == 0) {
            close = i;
            break;
        }
    }
    if (close == std::string_view::npos) return std::nullopt;  // never closed: empty block
    // Limiting the search to this block keeps the options of another game from being returned.
    std::string_view block = text.substr(open, close - open + 1);
    constexpr std::string_view opt_key = "\"LaunchOptions\"";
    std::size_t k = block.find(opt_key);
    if (k == std::string_view::npos) return std::nullopt;
    std::size_t q1 = block.find('"', k + opt_key.size());
    if (q1 == std::string_view::npos) return std::nullopt;
    std::size_t q2 = block.find('"', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    std::string_view value = trim_unicode_space(block.substr(q1 + 1, q2 - q1 - 1));
    // Blank options count as none, which lets read_steam_launch_options go on to the next
    // account's file.
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> read_steam_launch_options(const Folders& folders,
                                                     std::optional<std::uint32_t> account_number) {
    auto root = steam_root_dir(folders);
    if (!root) return std::nullopt;
    fs::path userdata = *root / "userdata";
    std::error_code ec;
    fs::directory_iterator it(userdata, ec);
    // A missing or unreadable userdata folder means no options, not an error.
    if (ec) return std::nullopt;
    // The account in use first, the rest in a fixed order, so the answer never depends
    // on the order the file system lists the folders in.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    if (account_number) {
        std::string own = std::to_string(*account_number);
        auto mine = std::find_if(entries.begin(), entries.end(),
                                 [&](const fs::path& p) { return p.filename() == own; });
        // Moves only the own folder to the front and keeps the others sorted: 10, 20, 30 with own
        // 30 becomes 30, 10, 20.
        if (mine != entries.end()) std::rotate(entries.begin(), mine, mine + 1);
    }
    // An account file that is unreadable or has no options for the game is passed over, so the
    // answer can come from an account other than the active one.
    for (const auto& entry : entries) {
        auto text = read_utf8_file(entry / "config" / "localconfig.vdf");
        if (!text) continue;
        if (auto options = find_launch_options(*text)) return options;
    }
    return std::nullopt;
}

std::optional<std::string> read_steam_launch_options(const Folders& folders) {
    std::optional<std::uint32_t> number;
    // If the active account is unknown, number stays empty and the folders are simply tried in
    // sorted order.
    if (auto id = active_steam_account(folders, load_state(folders).steam_id_override))
        number = steam_account_number(*id);
    return read_steam_launch_options(folders, number);
}

std::optional<std::string> scan_debug_launch_flags(std::string_view options) {
    // Decoded to code points so that white space outside ASCII separates tokens too. Tokens must
    // match whole: -debugger is not -debug.
    std::u32string chars = decode_utf8(options);
    std::size_t i = 0;
    while (i < chars.size()) {
        while (i < chars.size() && is_unicode_space(chars[i])) ++i;
        std::size_t start = i;
        while (i < chars.size() && !is_unicode_space(chars[i])) ++i;
        // An empty token means only trailing white space was left.
        if (i == start) break;
        std::string token = encode_utf8(std::u32string_view(chars).substr(start, i - start));
        if (token == "-debug" || token == "-imgui" || token == "-imguidebugviewports") return token;
    }
    return std::nullopt;
}

}  // namespace cvh::steam
