#include "app/settings.hpp"

#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/utf8.hpp"

namespace cvh::app {

namespace {

constexpr std::string_view kAddressMessage = "Server address must be a bare host or IP, with no http:// and no path.";
constexpr std::string_view kPortsMessage = "Both ports must be from 1 to 65535.";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path body_override_ini_path() { return game_user_dir() / "Lua" / "CVHBodyOverride.ini"; }

Result<bool> set_allow_debug(const Context&, bool allowed) {
    State state = load_state();
    state.allow_debug = allowed;
    if (auto saved = save_state(state); !saved) return fail(saved.error());
    return allowed;
}

Result<bool> set_launch_debug(const Context&, bool enabled) {
    State state = load_state();
    state.launch_debug = enabled;
    if (auto saved = save_state(state); !saved) return fail(saved.error());
    return enabled;
}

Result<bool> set_server_override(const Context&, const std::string& host_arg, std::uint16_t connect_port,
                                 std::uint16_t query_port) {
    State state = load_state();
    const std::string_view host = trim_unicode_space(host_arg);
    if (host.empty()) {
        state.server_override.reset();
        if (auto saved = save_state(state); !saved) return fail(saved.error());
        return false;
    }
    if (host.find("://") != std::string_view::npos || host.find_first_of("/ ") != std::string_view::npos) {
        return fail(user_message_error(std::string(kAddressMessage)));
    }
    if (connect_port == 0 || query_port == 0) return fail(user_message_error(std::string(kPortsMessage)));
    state.server_override = ServerOverride{std::string(host), connect_port, query_port};
    if (auto saved = save_state(state); !saved) return fail(saved.error());
    return true;
}

Result<Json> get_server_override(const Context&) {
    const State state = load_state();
    if (!state.server_override) return Json(nullptr);
    Json out = Json::object();
    out["host"] = state.server_override->host;
    out["connect_port"] = state.server_override->connect_port;
    out["query_port"] = state.server_override->query_port;
    return out;
}

Result<bool> set_body_override(const Context&, bool enabled) {
    const auto path = body_override_ini_path();
    if (auto ec = ensure_dir(path.parent_path()); ec) return fail(error_from_io(ec));
    // The game reads this file only when the player connects, so it is not flushed to disk.
    if (auto written = write_file_unsynced(path, enabled ? "enabled=true\r\n" : "enabled=false\r\n"); !written) {
        return fail(written.error());
    }
    return enabled;
}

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
        if (lf == std::string_view::npos) return true;
        text.remove_prefix(lf + 1);
    }
}

Result<bool> get_body_override(const Context&) {
    const auto text = read_file(body_override_ini_path());
    if (!text || !is_valid_utf8(*text)) return true;
    return body_override_from_text(*text);
}

}  // namespace cvh::app
