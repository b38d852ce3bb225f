#include "play/bootstrap.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace cvh::play {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultTemplate = "VERSION = 1,\n\nmods\n{\n}\n\nmaps\n{\n}\n";

constexpr std::string_view kModInfo =
    "name=CVH Launcher Bootstrap\nid=CVHLauncher\ndescription=One-shot direct-connect handoff for the CVH Launcher.\n";

constexpr std::string_view kUiJson =
    "{\n"
    "  \"UI_OnConnectFailed_CVHNameTaken\": \"That username is already taken on this server. Pick a different one "
    "in the Corvanth Launcher.\",\n"
    "  \"UI_OnConnectFailed_CVHWrongCharacter\": \"This Steam account already plays on Corvanth as %1. Ask staff "
    "about another character slot.\",\n"
    "  \"UI_OnConnectFailed_CVHNotApproved\": \"This Steam account has not been approved for Corvanth yet. Ask an "
    "admin to add you.\"\n"
    "}\n";

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

bool is_entry_line(std::string_view line) {
    auto t = trim_unicode_space(line);
    if (!t.starts_with("mod")) return false;
    t = trim_unicode_space(t.substr(3));
    if (!t.starts_with("=")) return false;
    return trim_unicode_space(t.substr(1)) == "CVHLauncher,";
}

Status remove_quietly(const fs::path& file) {
    auto ec = remove_file_if_present(file);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(error_from_io(ec));
    return {};
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

fs::path bootstrap_mod_dir(const Folders& folders) { return folders.game_mods() / "CVHLauncher" / "42"; }
fs::path default_mods_path(const Folders& folders) { return folders.game_mods() / "default.txt"; }
fs::path join_file_path(const Folders& folders) { return folders.game_lua() / "CVHLauncher" / "join.txt"; }
fs::path result_file_path(const Folders& folders) { return folders.game_lua() / "CVHLauncher" / "result.txt"; }
fs::path role_file_path(const Folders& folders) { return folders.game_lua() / "CVHLauncher" / "role.txt"; }

// Every file here is replaced whole: the game loads the mod at each start, also without
// the launcher, and a full disk must not leave it a torn script or mod list.
Status install_bootstrap_mod(const Folders& folders) {
    const fs::path dir = bootstrap_mod_dir(folders);
    CVH_TRY(write_file_replace(dir / "mod.info", kModInfo));
    CVH_TRY(write_file_replace(dir / "media" / "lua" / "client" / "CVHLauncher" / "Bootstrap.lua",
                               bootstrap_lua_source()));
    CVH_TRY(write_file_replace(dir / "media" / "lua" / "shared" / "Translate" / "EN" / "UI.json", kUiJson));
    return {};
}

Result<std::optional<std::string>> add_default_mods_entry(std::string_view text) {
    for (auto line : split_lines(text))
        if (is_entry_line(line)) return std::optional<std::string>{};
    const auto mods = text.find("mods");
    if (mods == std::string_view::npos)
        return fail(user_message_error("Zomboid mods/default.txt has no mods section"));
    const auto open = text.find('{', mods);
    const auto close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos)
        return fail(user_message_error("Zomboid mods/default.txt has a malformed mods section"));
    std::string out(text.substr(0, close));
    // On a line of its own: after another mod on the same line it would become part of
    // that mod's entry, and the next Play would not find it and add it again.
    const auto line_start = out.find_last_of('\n');
    const auto before = std::string_view(out).substr(line_start == std::string::npos ? 0 : line_start + 1);
    if (before.find_first_not_of(" \t") != std::string_view::npos) out += '\n';
    out += "    mod = CVHLauncher,\n";
    out += text.substr(close);
    return std::optional<std::string>{std::move(out)};
}

Status ensure_default_mods_entry(const Folders& folders) {
    const fs::path file = default_mods_path(folders);
    std::string text;
    auto bytes = read_file(file);
    if (bytes) {
        // The player's own mod list: never replaced by the template because it could
        // not be read.
        if (!is_valid_utf8(*bytes))
            return fail(user_message_error("Zomboid mods/default.txt is not UTF-8 text; it was left as it is"));
        text = std::move(*bytes);
    } else if (bytes.error() == std::errc::no_such_file_or_directory) {
        text = kDefaultTemplate;
    } else {
        return fail(user_message_error(
            fmt::format("Zomboid mods/default.txt could not be read: {}", launch_error_text(error_from_io(bytes.error())))));
    }
    auto updated = CVH_TRY(add_default_mods_entry(text));
    if (!updated) return {};
    // The player's list stays whole if the new one cannot be written; kept behind a link,
    // it is written where the link leads and the link stays.
    return write_file_replace(file, *updated, AtLink::write_through);
}

Status write_join_intent(const Folders& folders, std::string_view host, std::uint16_t port,
                         std::string_view username, std::string_view server_name, std::string_view note) {
    if (has_line_break(host) || has_line_break(username) || has_line_break(server_name) || has_line_break(note))
        return fail(user_message_error("invalid newline in join settings"));
    return write_file_replace(join_file_path(folders),
                              fmt::format("{}\n{}\n{}\n\n{}\n{}\n", host, port, username, server_name, note));
}

Status clear_join_result(const Folders& folders) { return remove_quietly(result_file_path(folders)); }
Status clear_role_file(const Folders& folders) { return remove_quietly(role_file_path(folders)); }
Status clear_join_intent(const Folders& folders) { return remove_quietly(join_file_path(folders)); }

}  // namespace cvh::play
