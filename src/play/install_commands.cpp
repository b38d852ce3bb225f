#include "play/install_commands.hpp"

#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "play/patch.hpp"
#include "play/run_flag.hpp"
#include "steam/folders.hpp"
#include "steam/install.hpp"

namespace cvh::play {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// "C:\Games\PZ\" and "/games/pz/" name the same folder as without the separator; a
// trailing one would make the folder its own parent.
std::string without_trailing_separators(std::string text) {
    while (text.size() > 1 && (text.back() == '/' || text.back() == fs::path::preferred_separator)) text.pop_back();
    return text;
}

bool is_directory_no_throw(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The path with its last name as its folder lists it (the same path where names are
// case-sensitive).
fs::path spelt_as_on_disk(const fs::path& path) {
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code same_ec;
        if (fs::equivalent(it->path(), path, same_ec)) return it->path();
    }
    return path;
}

}  // namespace

Result<RepairHold> ensure_install_restored(const Context& ctx, State& state, std::string_view reason) {
    RepairHold hold = CVH_TRY(RepairHold::take(ctx.folders));
    state = load_state(ctx.folders);
    if (!state.active_patch) return hold;
    auto restored = restore_game_json(ctx, state);
    if (restored) return hold;
    if (std::holds_alternative<err::GameRunning>(restored.error()))
        return fail(user_message_error(fmt::format(
            "Quit Project Zomboid first -- it is still running. This session's patch is still in place, and {}.",
            reason)));
    return fail(user_message_error(
        fmt::format("The launcher could not put your game install back after the last session, so {}. {}", reason,
                    launch_error_text(restored.error()))));
}

std::vector<fs::path> install_dir_candidates(const fs::path& folder) {
    std::vector<fs::path> out{folder, folder / "ProjectZomboid"};
    fs::path current = folder;
    for (int i = 0; i < 3; ++i) {
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        out.push_back(parent);
        current = std::move(parent);
    }
    return out;
}

Result<std::string> set_install_dir(const Context& ctx, const std::string& path) {
    std::string_view trimmed = trim_unicode_space(path);
    while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
    // Nothing, or nothing inside the quotes, would name the launcher's working folder.
    if (trimmed.empty()) return fail(user_message_error("Choose a folder first."));
    const std::string entered(trimmed);

    std::optional<fs::path> found;
    // The page's text is UTF-8, which a narrow path on Windows would read in the system's
    // code page.
    const std::string folder = without_trailing_separators(entered);
    for (const auto& candidate : install_dir_candidates(fs::path(std::u8string(folder.begin(), folder.end())))) {
        if (steam::is_game_dir(candidate)) {
            found = candidate;
            break;
        }
        // The Linux build keeps its files one folder down, as detection knows.
        if (fs::path nested = candidate / "projectzomboid"; steam::is_game_dir(nested)) {
            // Where names are case-blind (Windows), that may be the Windows layout's own
            // ProjectZomboid folder: kept as the disk spells it.
            found = spelt_as_on_disk(nested);
            break;
        }
    }
    if (!found) return fail(err::NotAnInstall{entered});

    State state;
    const RepairHold hold = CVH_TRY(ensure_install_restored(ctx, state, kFolderGuardReason));
    auto saved = update_state(ctx.folders, [&](State& s) -> Status {
        s.install_dir = *found;
        s.jar.reset();
        return {};
    });
    if (!saved) return fail(saved.error());
    return found->string();
}

Result<std::optional<std::string>> clear_install_dir(const Context& ctx) {
    State state;
    const RepairHold hold = CVH_TRY(ensure_install_restored(ctx, state, kFolderGuardReason));
    auto saved = update_state(ctx.folders, [](State& s) -> Status {
        s.install_dir.reset();
        s.jar.reset();
        return {};
    });
    if (!saved) return fail(saved.error());
    auto found = steam::locate_install(ctx, std::nullopt);
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>{found->string()};
}

Result<std::optional<std::string>> pick_install_dir(const Context& ctx) {
    const State state = load_state(ctx.folders);
    std::optional<fs::path> start = state.install_dir;
    if (!start)
        if (auto root = steam::steam_root_dir(ctx.folders)) start = *root / "steamapps" / "common";
    if (start && !is_directory_no_throw(*start)) start.reset();
    if (!ctx.app) return std::optional<std::string>{};
    auto picked = ctx.app->pick_folder(std::string(kPickInstallTitle), start);
    if (!picked) return std::optional<std::string>{};
    return std::optional<std::string>{picked->string()};
}

void set_xmx_vmarg(Json& vmargs, std::uint32_t mb) {
    const std::string wanted = fmt::format("-Xmx{}m", mb);
    for (auto& arg : vmargs) {
        if (arg.is_string() && arg.get_ref<const std::string&>().starts_with("-Xmx")) {
            arg = wanted;
            return;
        }
    }
    vmargs.push_back(wanted);
}

Status set_memory_mb(const Context& ctx, std::uint32_t mb) {
    if (mb < 1024 || mb > 65536) return fail(user_message_error("Choose a memory amount between 1 GB and 64 GB."));
    State state;
    const RepairHold hold = CVH_TRY(ensure_install_restored(ctx, state, kMemoryGuardReason));
    const fs::path install = CVH_TRY(steam::locate_install(ctx, state.install_dir));
    const fs::path config_path = steam::game_json_path(install);

    GameJson game = CVH_TRY(read_game_json(config_path));
    std::string text;
    try {
        Json* vmargs = CVH_TRY(require_vmargs_array(game.config));
        set_xmx_vmarg(*vmargs, mb);
        text = render_game_json(game.config);
    } catch (const Json::exception& e) {
        return fail(err::BadGameJson{e.what()});
    }
    // The game cannot start from a torn configuration: the new one replaces it whole. A
    // link there is the player's own: the file it leads to gets the new text.
    return write_file_replace(config_path, text, AtLink::write_through);
}

}  // namespace cvh::play
