#pragma once
// The game's launch configuration (ProjectZomboid64.json) patched for one play session:
// the payload folder first on the class path and the launcher's -Dcvh. properties, with
// an exact backup and a record of it in state.json so that any later restore can put the
// file back, even after a crash.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/state.hpp"

namespace cvh::play {

// <data>/patch/<build>
std::filesystem::path payload_dir(const Folders& folders, std::uint64_t build);
// <data>/backup/ProjectZomboid64.json
std::filesystem::path game_json_backup_path(const Folders& folders);

// The path as text the game's runtime receives intact: '/' separators, ASCII only (the
// system's short form of the nearest existing ancestor where the path is not ASCII), or
// NonAsciiPath.
Result<std::string> ascii_safe_path(const Context& ctx, const std::filesystem::path& path);

// Removes what an earlier patch may have left; answers whether anything was removed.
bool strip_launcher_entries(nlohmann::ordered_json& config);
Result<nlohmann::ordered_json*> require_classpath_array(nlohmann::ordered_json& config);
Result<nlohmann::ordered_json*> require_vmargs_array(nlohmann::ordered_json& config);

// ProjectZomboid64.json as it is on disk, and parsed. A BOM (the game will not start with
// one) and text that is not JSON are refused.
struct GameJson {
    std::string bytes;
    nlohmann::ordered_json config;
};
Result<GameJson> read_game_json(const std::filesystem::path& path);

// Two-space pretty JSON in the keys' order, plus one "\n".
std::string render_game_json(const nlohmann::ordered_json& config);

// The first 12 characters of a digest (all of it when shorter).
std::string short_hash(std::string_view hex);

// Restores first, backs the configuration up, records the patch in state.json, then
// writes the patched configuration. `state` follows what was saved.
Status patch_game_json(const Context& ctx, State& state, const std::filesystem::path& install,
                       std::uint64_t build);

// Puts the configuration back from the backup and forgets the record; true when
// something a previous session left behind was undone. A configuration that already is
// the original is not written again, and one replaced since the patch (a game update) is
// kept and its stale backup dropped. When neither the file nor its folder can be reached
// the answer is false and the record and the backup stay (`patch_out_of_reach`).
Result<bool> restore_game_json(const Context& ctx, State& state);

// Whether the record's configuration and the folder that holds it are both missing.
bool patch_out_of_reach(const ActivePatch& rec);
// The player's note for such a record.
std::string patch_out_of_reach_note(const ActivePatch& rec);

}  // namespace cvh::play
