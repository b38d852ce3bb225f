#pragma once
// Where Steam lives on this machine, as the operating system lays it out.
// Everything is looked up anew on every call (HOME and PATH are read at call time).

#include <filesystem>
#include <optional>

namespace cvh::platform {

// The home folder ($HOME), or nothing when it is unset or empty.
std::optional<std::filesystem::path> home_dir();

// Steam's own folder: the first existing folder of ~/.steam/root, ~/.steam/steam,
// ~/.local/share/Steam and the Flatpak copy; nothing when none exists.
std::optional<std::filesystem::path> find_steam_root();

// The Steam program: `steam` on PATH, else <Steam folder>/steam.sh; nothing when
// neither is an existing file.
std::optional<std::filesystem::path> find_steam_program();

// Steam's registry file (~/.steam/registry.vdf).
std::optional<std::filesystem::path> steam_registry_file();

}  // namespace cvh::platform
