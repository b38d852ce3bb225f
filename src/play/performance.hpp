#pragma once
// Performance mode: a fixed set of the game's graphics options lowered in its own
// options.ini, and the player's values put back when it is turned off. What was written
// and what it replaced live in the state; whether the mode is on is judged from the file,
// so a value the player changed in the game counts the mode as off.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace cvh::play {

// Option name to value, in byte order of the names.
using OptionsView = std::map<std::string, std::string>;
// Option name to its new value, or nothing for "remove every line naming it".
using OptionChanges = std::map<std::string, std::optional<std::string>>;

// <game user folder>/options.ini
std::filesystem::path options_ini_path(const Folders& folders);

// The 16 options the mode lowers when the manifest names none.
const OptionsView& builtin_performance_profile();

// One "name = value" line, both trimmed; nothing for comments (# or ;) and lines without '='.
std::optional<std::pair<std::string, std::string>> parse_ini_line(std::string_view line);
// Every option of the text; a name on several lines takes the last line's value.
OptionsView read_options_ini(std::string_view text);
// Whether options.ini holds every one of `written` with exactly that value (false for an
// empty map and for a file that is missing or not UTF-8 text).
bool performance_mode_enabled(const Folders& folders, const std::map<std::string, std::string>& written);
// The text with each line naming a changed option rewritten (its own line ending kept) or
// dropped; options never seen are appended in name order, each ending "\r\n". Every
// other byte is kept.
std::string apply_performance_mode(std::string_view text, const OptionChanges& changes);
// Replaces the file whole (its folder created), so the game never finds half a file.
Status write_options_ini(const std::filesystem::path& file, std::string_view text);

// {"enabled", "keyCount", "canChange"}, in that order.
nlohmann::ordered_json serialize_performance_state(bool enabled, std::size_t key_count, bool can_change);

Result<nlohmann::ordered_json> set_performance_mode(const Context& ctx, bool enabled);
Result<nlohmann::ordered_json> get_performance_mode(const Context& ctx);

}  // namespace cvh::play
