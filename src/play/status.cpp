#include "play/status.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "launcher_version.hpp"
#include "payload/payload_files.hpp"
#include "payload/verified_manifest.hpp"
#include "play/patch.hpp"
#include "play/query.hpp"
#include "play/run_flag.hpp"
#include "play/stamp.hpp"
#include "steam/accounts.hpp"
#include "steam/install.hpp"

namespace cvh::play {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The MB value of one -Xmx argument, or nothing when it has another form or overflows.
std::optional<std::uint32_t> xmx_megabytes(std::string_view arg) {
    constexpr std::string_view kPrefix = "-Xmx";
    if (!arg.starts_with(kPrefix)) return std::nullopt;
    arg.remove_prefix(kPrefix.size());
    if (arg.starts_with('+')) arg.remove_prefix(1);
    if (arg.size() < 2) return std::nullopt;
    const char unit = arg.back();
    const std::string_view digits = arg.substr(0, arg.size() - 1);
    std::uint64_t multiplier = 0;
    if (unit == 'M' || unit == 'm') multiplier = 1;
    else if (unit == 'G' || unit == 'g') multiplier = 1024;
    else return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMax) return std::nullopt;  // checked per digit, so the sum never wraps
    }
    value *= multiplier;
    if (value > kMax) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

bool debug_permitted(const State& s) { return s.allow_debug || s.launch_debug || s.role_grants_debug == true; }

}  // namespace

std::optional<std::uint32_t> read_memory_limit_mb(const fs::path& install) {
    const auto bytes = read_file(steam::game_json_path(install));
    if (!bytes) return std::nullopt;
    const auto config = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!config.is_object()) return std::nullopt;
    const auto vmargs = config.find("vmArgs");
    if (vmargs == config.end() || !vmargs->is_array()) return std::nullopt;
    for (const auto& arg : *vmargs) {
        if (!arg.is_string()) continue;
        if (auto mb = xmx_megabytes(arg.get_ref<const std::string&>())) return mb;
    }
    return std::nullopt;
}

Json build_status_report(const Context& ctx) {
    // Taken before the state is read, so a run that ends meanwhile has saved what there
    // is to repair; let go after the repair, so a Play never waits for the manifest.
    auto hold = RepairHold::try_take(ctx.folders);
    State state = steam::load_state_bound(ctx.folders);
    std::vector<std::string> problems;

    // A patch an interrupted session left is put back here, so opening the launcher
    // repairs the game without pressing Play. While a Play run holds the game, in this
    // launcher or another one, its patch is live and must stay.
    bool repaired = false;
    const auto repair_failed = [&](const LauncherError& e) {
        problems.push_back(fmt::format(
            "Your game install is still patched from the last session and the launcher could not put it back: {} "
            "Until that is fixed, the memory setting, the install folder and launcher updates all stay locked.",
            launch_error_text(e)));
    };
    if (!hold) {
        repair_failed(hold.error());
    } else if (*hold) {
        auto restored = restore_game_json(ctx, state);
        if (restored) repaired = *restored;
        else if (!std::holds_alternative<err::GameRunning>(restored.error())) repair_failed(restored.error());
        hold->reset();
    }

    std::optional<fs::path> install;
    if (auto found = steam::locate_install(ctx, state.install_dir)) install = *found;
    else problems.push_back(launch_error_text(found.error()));

    bool manual = false;
    std::optional<JarFingerprint> jar;
    std::optional<std::uint32_t> memory_mb;
    if (install) {
        const auto detected = steam::locate_install(ctx, std::nullopt);
        manual = !detected || *detected != *install;
        if (auto fp = steam::fingerprint_game_jar(*install, state.jar)) jar = *fp;
        if (jar) {
            // Only these two fields change, in one read-modify-write, so a concurrent
            // save of another field is not lost. A failed save costs a rehash next time.
            (void)update_state(ctx.folders, [&](State& s) -> Status {
                s.install_dir = *install;
                s.jar = *jar;
                return {};
            });
        }
        memory_mb = read_memory_limit_mb(*install);
    }

    auto manifest = payload::fetch_verified_manifest(ctx);
    Json patch_detail = nullptr;
    Json jar_matches = nullptr;
    if (!manifest) {
        const std::string text = launch_error_text(manifest.error());
        problems.push_back(fmt::format("Could not fetch the patch manifest: {}", text));
        patch_detail = text;
    } else if (jar) {
        const bool matches = manifest->built_against_jar_sha256 == jar->sha256;
        if (!matches)
            problems.push_back(
                "Project Zomboid has updated since this patch was built. Waiting for a launcher update before it is "
                "safe to play.");
        jar_matches = matches;
    }

    // The account in use picks the Steam user folder whose launch options come first.
    const auto steam_id = steam::active_steam_account(ctx.folders, state.steam_id_override);
    std::optional<std::uint32_t> account_number;
    if (steam_id) account_number = steam::steam_account_number(*steam_id);
    const auto launch_options = steam::read_steam_launch_options(ctx.folders, account_number);
    const auto debug_flag = launch_options ? steam::scan_debug_launch_flags(*launch_options) : std::nullopt;
    std::optional<std::string> blocking;
    if (debug_flag && !debug_permitted(state)) {
        blocking = debug_flag;
        problems.push_back(fmt::format(
            "Your Steam launch options for Project Zomboid contain '{}', which puts the game in debug mode. The server "
            "disconnects debug clients during the join handshake, so this cannot work. Clear it in Steam > Project "
            "Zomboid > Properties > Launch Options.",
            *debug_flag));
    }

    if (state.launch_debug && state.role_grants_debug == false) {
        const std::string role = state.role_name ? fmt::format(" (role '{}')", *state.role_name) : std::string();
        problems.push_back(fmt::format(
            "The launcher is set to start the game with -debug, but the server has already refused this account for "
            "it{}. The join will fail until you turn off 'Start the game in debug mode' under Details.",
            role));
    }

    if (launch_options && launch_options->find("-nosteam") != std::string::npos) {
        problems.push_back(fmt::format(
            "Your Steam launch options for Project Zomboid contain '-nosteam' ({}). That disables the Steam overlay, "
            "Workshop sync and Steam auth. Clear it in Steam > Project Zomboid > Properties > Launch Options.",
            *launch_options));
    }

    if (!steam_id) problems.push_back("Steam is not signed in. Open Steam before pressing Play.");
    if (!state.account_username) problems.push_back("Choose the username you want on the server.");

    bool payload_installed = false;
    std::optional<ServerTarget> target;
    if (manifest) {
        // payload_file_missing keeps every manifest path inside the payload folder.
        const fs::path dir = payload_dir(ctx.folders, manifest->build);
        payload_installed = std::none_of(manifest->files.begin(), manifest->files.end(),
                                         [&](const payload::PayloadFile& f) { return payload::payload_file_missing(dir, f); });
        target = effective_server(manifest->server, state);
    }

    const auto stamp = read_patch_stamp(ctx.folders);

    Json out = Json::object();
    out["installDir"] = install ? Json(install->string()) : Json(nullptr);
    out["installDirManual"] = manual;
    out["jarSha256"] = jar ? Json(jar->sha256) : Json(nullptr);
    out["build"] = manifest ? Json(manifest->build) : Json(nullptr);
    out["payloadInstalled"] = payload_installed;
    out["patchState"] = !manifest ? "error" : payload_installed ? "ready" : "pending";
    out["patchDetail"] = patch_detail;
    out["jarMatches"] = jar_matches;
    out["repairedOnStart"] = repaired;
    out["steamLaunchOptions"] = optional_text(launch_options);
    out["blockingLaunchOption"] = optional_text(blocking);
    out["debugLaunchOption"] = optional_text(debug_flag);
    out["roleName"] = optional_text(state.role_name);
    out["roleGrantsDebug"] = state.role_grants_debug ? Json(*state.role_grants_debug) : Json(nullptr);
    out["debugAllowed"] = state.allow_debug;
    out["launchDebug"] = state.launch_debug;
    out["steamId"] = steam_id ? Json(std::to_string(*steam_id)) : Json(nullptr);
    out["accountUsername"] = optional_text(state.account_username);
    out["accountConfirmed"] = state.account_confirmed;
    out["accountNames"] = known_account_names(state);
    out["serverHost"] = target ? Json(target->host) : Json(nullptr);
    out["serverConnectPort"] = target ? Json(target->connect_port) : Json(nullptr);
    out["serverQueryPort"] = target ? Json(target->query_port) : Json(nullptr);
    out["serverOverridden"] = state.server_override.has_value();
    out["lastStamp"] = serialize_patch_stamp(stamp);
    out["problems"] = problems;
    out["launcherVersion"] = std::string(kLauncherVersion);
    out["memoryMb"] = memory_mb ? Json(*memory_mb) : Json(nullptr);
    out["memoryIsDefault"] = memory_mb && *memory_mb <= kDefaultMemoryMb;
    out["memorySupported"] = install.has_value();
    return out;
}

Result<Json> get_status(const Context& ctx) { return build_status_report(ctx); }

}  // namespace cvh::play
