#include "play/performance.hpp"

#include <set>
#include <system_error>

#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "payload/verified_manifest.hpp"
#include "play/process.hpp"
#include "play/run_flag.hpp"

namespace cvh::play {

namespace {

namespace fs = std::filesystem;

// A file that is there but is not text the mode can rewrite is left alone, and so is
// the record of the player's values.
Result<std::string> read_options_text(const fs::path& file) {
    auto bytes = read_file(file);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::string();
        return fail(error_from_io(bytes.error()));
    }
    if (!is_valid_utf8(*bytes))
        return fail(user_message_error("options.ini is not plain UTF-8 text, so the launcher left it as it is."));
    return std::move(*bytes);
}

OptionsView choose_profile(const Context& ctx) {
    // A manifest that cannot be had is no reason to refuse: the built-in profile serves.
    if (auto manifest = payload::fetch_verified_manifest(ctx); manifest && !manifest->performance_profile.empty())
        return manifest->performance_profile;
    return builtin_performance_profile();
}

std::optional<std::string> lookup(const OptionsView& view, const std::string& name) {
    auto it = view.find(name);
    if (it == view.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> recorded_previous(const Applied& record, const std::string& name) {
    auto it = record.previous.find(name);
    return it == record.previous.end() ? std::nullopt : it->second;
}

// Whether the file still holds what `record` wrote for the name (nobody changed it since).
bool untouched(const Applied& record, const OptionsView& view, const std::string& name) {
    auto w = record.written.find(name);
    return w != record.written.end() && lookup(view, name) == w->second;
}

Result<nlohmann::ordered_json> turn_on(const Context& ctx, const State& state) {
    if (state.performance_mode && performance_mode_enabled(ctx.folders, state.performance_mode->written))
        return serialize_performance_state(true, state.performance_mode->written.size(), true);

    const OptionsView profile = choose_profile(ctx);
    const fs::path file = options_ini_path(ctx.folders);
    const std::string text = CVH_TRY(read_options_text(file));
    const OptionsView view = read_options_ini(text);

    // A value the launcher wrote earlier and nobody changed since is not the player's:
    // the player's own value is the one recorded then, and it stays the one to put back.
    const std::optional<Applied>& earlier = state.performance_mode;
    Applied next;
    OptionChanges changes;
    for (const auto& [name, value] : profile) {
        next.written[name] = value;
        next.previous[name] =
            earlier && untouched(*earlier, view, name) ? recorded_previous(*earlier, name) : lookup(view, name);
        changes[name] = value;
    }
    // Options an earlier profile lowered that this one leaves alone go back now, or no
    // record would remember them.
    if (earlier)
        for (const auto& [name, value] : earlier->written)
            if (!profile.contains(name) && untouched(*earlier, view, name))
                changes[name] = recorded_previous(*earlier, name);

    // The record first: once the file holds the profile, the state must already know
    // what it replaced, whatever happens next.
    auto saved = update_state(ctx.folders, [&](State& s) -> Status {
        s.performance_mode = next;
        return {};
    });
    if (!saved) return fail(saved.error());
    if (auto written = write_options_ini(file, apply_performance_mode(text, changes)); !written) {
        // The file is as it was, so the earlier record is still the true one.
        (void)update_state(ctx.folders, [&](State& s) -> Status {
            s.performance_mode = earlier;
            return {};
        });
        return fail(written.error());
    }
    return serialize_performance_state(true, next.written.size(), true);
}

Result<nlohmann::ordered_json> turn_off(const Context& ctx, const State& state) {
    if (!state.performance_mode) return serialize_performance_state(false, 0, true);
    const Applied& record = *state.performance_mode;
    if (!record.written.empty()) {
        const fs::path file = options_ini_path(ctx.folders);
        const std::string text = CVH_TRY(read_options_text(file));
        const OptionsView view = read_options_ini(text);
        OptionChanges changes;
        // A value that differs from what was written is the player's (or the game's) now.
        for (const auto& [name, value] : record.written)
            if (untouched(record, view, name)) changes[name] = recorded_previous(record, name);
        if (!changes.empty()) CVH_TRY(write_options_ini(file, apply_performance_mode(text, changes)));
    }
    auto saved = update_state(ctx.folders, [](State& s) -> Status {
        s.performance_mode.reset();
        return {};
    });
    if (!saved) return fail(saved.error());
    return serialize_performance_state(false, record.written.size(), true);
}

}  // namespace

fs::path options_ini_path(const Folders& folders) { return folders.game_user / "options.ini"; }

const OptionsView& builtin_performance_profile() {
    static const OptionsView profile{
        {"perfPuddles", "2"},           {"puddles", "1"},
        {"water", "1"},                 {"renderPrecipitation", "2"},
        {"highResPlacedItems", "false"}, {"3DGroundItem", "true"},
        {"textureCompression", "true"}, {"maxTextureSize", "3"},
        {"maxVehicleTextureSize", "2"}, {"simpleClothingTextures", "2"},
        {"simpleWeaponTextures", "true"}, {"corpseShadows", "false"},
        {"bloodDecals", "5"},           {"maxActiveRagdolls", "10"},
        {"uiRenderFPS", "30"},          {"perfSkybox", "1"},
    };
    return profile;
}

std::optional<std::pair<std::string, std::string>> parse_ini_line(std::string_view line) {
    // Trimming both ends at once is the same as trimming the front here: the value is
    // trimmed at its end anyway.
    const std::string_view body = trim_unicode_space(line);
    if (!body.empty() && (body.front() == '#' || body.front() == ';')) return std::nullopt;
    const auto eq = body.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(trim_unicode_space(body.substr(0, eq))),
                     std::string(trim_unicode_space(body.substr(eq + 1)))};
}

OptionsView read_options_ini(std::string_view text) {
    OptionsView view;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto nl = text.find('\n', pos);
        const auto end = nl == std::string_view::npos ? text.size() : nl;
        if (auto option = parse_ini_line(text.substr(pos, end - pos))) view[option->first] = std::move(option->second);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return view;
}

bool performance_mode_enabled(const Folders& folders, const std::map<std::string, std::string>& written) {
    if (written.empty()) return false;
    const auto text = read_utf8_file(options_ini_path(folders));
    if (!text) return false;
    const OptionsView view = read_options_ini(*text);
    for (const auto& [name, value] : written)
        if (lookup(view, name) != value) return false;
    return true;
}

std::string apply_performance_mode(std::string_view text, const OptionChanges& changes) {
    std::string out;
    out.reserve(text.size());
    std::set<std::string> seen;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const auto end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        std::size_t body_size = line.size();
        while (body_size > 0 && (line[body_size - 1] == '\r' || line[body_size - 1] == '\n')) --body_size;
        if (auto option = parse_ini_line(line.substr(0, body_size))) {
            if (auto change = changes.find(option->first); change != changes.end()) {
                seen.insert(option->first);
                if (change->second) {
                    out += option->first;
                    out += '=';
                    out += *change->second;
                    out += line.substr(body_size);
                }
                continue;
            }
        }
        out += line;
    }
    bool first = true;
    for (const auto& [name, value] : changes) {
        if (!value || seen.contains(name)) continue;
        if (first && !out.empty() && out.back() != '\n') out += "\r\n";
        first = false;
        out += name;
        out += '=';
        out += *value;
        out += "\r\n";
    }
    return out;
}

// The player's own options: a link in their place is the player's set-up, written through.
Status write_options_ini(const fs::path& file, std::string_view text) {
    return write_file_replace(file, text, AtLink::write_through);
}

nlohmann::ordered_json serialize_performance_state(bool enabled, std::size_t key_count, bool can_change) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["enabled"] = enabled;
    out["keyCount"] = key_count;
    out["canChange"] = can_change;
    return out;
}

Result<nlohmann::ordered_json> set_performance_mode(const Context& ctx, bool enabled) {
    // The game writes options.ini when it closes and would undo the change.
    if (is_game_running(ctx)) return fail(err::GameRunning{});
    // A session being started (in this launcher or another) would have its game read the
    // options while they change.
    const RepairHold hold = CVH_TRY(RepairHold::take(ctx.folders));
    const State state = load_state(ctx.folders);
    return enabled ? turn_on(ctx, state) : turn_off(ctx, state);
}

Result<nlohmann::ordered_json> get_performance_mode(const Context& ctx) {
    const State state = load_state(ctx.folders);
    const auto& record = state.performance_mode;
    const bool enabled = record && performance_mode_enabled(ctx.folders, record->written);
    // The page's count of settings: the built-in profile's unless the record holds more.
    const std::size_t key_count = record && record->written.size() >= 17 ? record->written.size() : 16;
    return serialize_performance_state(enabled, key_count, !is_game_running(ctx));
}

}  // namespace cvh::play
