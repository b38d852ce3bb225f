/*
 * Keeps the player's settings in two places: the launcher's saved state, changed through
 * update_state, and a small ini file in the game's Lua folder. A setter returns the value it
 * stored, or for the server address whether one is now set, and passes a failed write on as an
 * error. The getters fall back to a default instead: null for no address, true for the body
 * switch.
 */
#include "app/settings.hpp"

#include "core/text.hpp"

#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/utf8.hpp"

namespace cvh::app {

namespace {

constexpr std::string_view kAddressMessage = "Server address must be a bare host or IP, with no http:// and no path.";
constexpr std::string_view kPortsMessage = "Both ports must be from 1 to 65535.";

}  // namespace

std::filesystem::path body_override_ini_path(const Folders& folders) {
    return folders.game_lua() / "CVHBodyOverride.ini";
}

Result<bool> set_allow_debug(const Context& ctx, bool allowed) {
    CVH_TRY(update_state(ctx.folders, [&](State& state) -> Status {
        state.allow_debug = allowed;
        return {};
    }));
    return allowed;
}

Result<bool> set_launch_debug(const Context& ctx, bool enabled) {
    CVH_TRY(update_state(ctx.folders, [&](State& state) -> Status {
        state.launch_debug = enabled;
        return {};
    }));
    return enabled;
}

// A host that is blank after trimming clears the override, and the ports are then not looked at: "
// " with ports 0 and 0 saves an empty override and returns false.
Result<bool> set_server_override(const Context& ctx, const std::string& host_arg, std::uint16_t connect_port,
                                 std::uint16_t query_port) {
    const std::string_view host = trim_unicode_space(host_arg);
    std::optional<ServerOverride> chosen;
    if (!host.empty()) {
        if (host.find("://") != std::string_view::npos || host.find_first_of("/ ") != std::string_view::npos) {
            return fail(user_message_error(std::string(kAddressMessage)));
        }
        // The 16-bit type already caps the ports at 65535, so 0 is the only value left to refuse.
        if (connect_port == 0 || query_port == 0) return fail(user_message_error(std::string(kPortsMessage)));
        chosen = ServerOverride{std::string(host), connect_port, query_port};
    }
    CVH_TRY(update_state(ctx.folders, [&](State& state) -> Status {
        state.server_override = chosen;
        return {};
    }));
    return chosen.has_value();
}

Result<Json> get_server_override(const Context& ctx) {
    const State state = load_state(ctx.folders);
    if (!state.server_override) return Json(nullptr);
    Json out = Json::object();
    out["host"] = state.server_override->host;
    out["connect_port"] = state.server_override->connect_port;
    out["query_port"] = state.server_override->query_port;
    return out;
}

Result<bool> set_body_override(const Context& ctx, bool enabled) {
    const auto path = body_override_ini_path(ctx.folders);
    if (auto ec = ensure_dir(path.parent_path()); ec) return fail(error_from_io(ec));
    // The player's choice: replaced whole, so a crash or a full disk never leaves it empty.
    CVH_TRY(write_file_replace(path, enabled ? "enabled=true\r\n" : "enabled=false\r\n"));
    return enabled;
}

// The first line that starts with the key decides; later ones are ignored. Only 0 and false, in
// any letter case, mean off: " Enabled=FALSE" gives false, while "enabled=no", "enabled=" and a
// text without the key give true.
bool body_override_from_text(std::string_view text) {
    constexpr std::string_view kKey = "enabled=";
    while (true) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line.size() >= kKey.size() && ascii_iequals(line.substr(0, kKey.size()), kKey)) {
            const std::string_view value = trim_unicode_space(line.substr(kKey.size()));
            return !(value == "0" || ascii_iequals(value, "false"));
        }
        // Must come before the step to the next line: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (lf == std::string_view::npos) return true;
        text.remove_prefix(lf + 1);
    }
}

Result<bool> get_body_override(const Context& ctx) {
    const auto text = read_file(body_override_ini_path(ctx.folders));
    // Text that is not valid UTF-8 counts as on too, without being parsed.
    if (!text || !is_valid_utf8(*text)) return true;
    return body_override_from_text(*text);
}

}  // namespace cvh::app
