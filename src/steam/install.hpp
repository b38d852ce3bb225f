#pragma once
// The game's install folder, the fingerprint of its jar, and the player's own Steam
// launch options for the game.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/state.hpp"

namespace cvh::steam {

inline constexpr std::string_view kGameAppId = "108600";

// A folder holding both projectzomboid.jar and ProjectZomboid64.json as files.
bool is_game_dir(const std::filesystem::path& dir);
std::filesystem::path game_jar_path(const std::filesystem::path& dir);
std::filesystem::path game_json_path(const std::filesystem::path& dir);

// The first install folder among: the chosen folder, $PZ_INSTALL_DIR, and
// <library>/steamapps/common/ProjectZomboid of every Steam library. Each candidate is
// also tried with its "projectzomboid" sub-folder, where the Linux build keeps its
// files. GameNotFound when none holds the game.
Result<std::filesystem::path> locate_install(const Context& ctx, const std::optional<std::filesystem::path>& chosen);

// 64 lower-case hex digits, or Io.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// Reuses previous's digest while the jar's size and write time are unchanged.
Result<JarFingerprint> fingerprint_game_jar(const std::filesystem::path& install,
                                            const std::optional<JarFingerprint>& previous);

// Steam's LaunchOptions for the game, trimmed; nothing when there are none. The userdata
// folder of `account_number` is read first, then the others in name order.
std::optional<std::string> read_steam_launch_options(const Folders& folders,
                                                     std::optional<std::uint32_t> account_number);
// The same for the Steam account in use (as load_state's override and Steam tell it).
std::optional<std::string> read_steam_launch_options(const Folders& folders);

// The LaunchOptions value in one localconfig.vdf text (a plain scan, no escapes).
std::optional<std::string> find_launch_options(std::string_view localconfig_text);

// The first whitespace-separated token that is exactly -debug, -imgui or
// -imguidebugviewports.
std::optional<std::string> scan_debug_launch_flags(std::string_view options);

}  // namespace cvh::steam
