#pragma once
// Steam's folder, its program and its library folders. Read anew on every call.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace cvh::steam {

std::optional<std::filesystem::path> steam_root_dir();
// The Steam program, or SteamNotFound.
Result<std::filesystem::path> steam_exe_path();
// The Steam folder first, then the libraries of steamapps/libraryfolders.vdf in file
// order (duplicates kept); empty without a Steam folder.
std::vector<std::filesystem::path> steam_library_dirs();

}  // namespace cvh::steam
