#pragma once
// Steam's folder, its program and its library folders. Read anew on every call, from
// the folders the launcher was given.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace cvh::steam {

std::optional<std::filesystem::path> steam_root_dir(const Folders& folders);
// The Steam program, or SteamNotFound.
Result<std::filesystem::path> steam_exe_path(const Folders& folders);
// The Steam folder first, then the libraries of steamapps/libraryfolders.vdf in file
// order (duplicates kept); empty without a Steam folder.
std::vector<std::filesystem::path> steam_library_dirs(const Folders& folders);

}  // namespace cvh::steam
