#pragma once
// The client-side bootstrap mod and the handoff files between the launcher and the game.
// The launcher cannot tell a running game which server to join, so it leaves the intent in
// join.txt; the mod reads it at the main menu, connects and writes back what happened
// (result.txt) and the connection's role (role.txt).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace cvh::play {

// The mod's script, as the game runs it.
std::string_view bootstrap_lua_source();

std::filesystem::path bootstrap_mod_dir(const Folders& folders);  // <Zomboid>/mods/CVHLauncher/42
std::filesystem::path default_mods_path(const Folders& folders);  // <Zomboid>/mods/default.txt
std::filesystem::path join_file_path(const Folders& folders);     // <Zomboid>/Lua/CVHLauncher/join.txt
std::filesystem::path result_file_path(const Folders& folders);
std::filesystem::path role_file_path(const Folders& folders);

// mod.info, the script and UI.json, written whole (and flushed) on every run.
Status install_bootstrap_mod(const Folders& folders);

// Makes sure the game's mods/default.txt enables the mod. A missing file starts from the
// game's template; a file that is there but cannot be read, or is not UTF-8, is an error
// and is left alone.
Status ensure_default_mods_entry(const Folders& folders);
// The same on the file's text: the text to write, or nothing when the entry is present.
Result<std::optional<std::string>> add_default_mods_entry(std::string_view text);

Status write_join_intent(const Folders& folders, std::string_view host, std::uint16_t port,
                         std::string_view username, std::string_view server_name, std::string_view note);

Status clear_join_result(const Folders& folders);
Status clear_role_file(const Folders& folders);
Status clear_join_intent(const Folders& folders);

}  // namespace cvh::play
