#pragma once
// The user's known folders, asked of the environment on every call (nothing is cached).
// Linux mapping of the Windows known folders:
//   FOLDERID_LocalAppData -> $XDG_DATA_HOME when it is set and absolute, else $HOME/.local/share
//   FOLDERID_Profile      -> $HOME
// A folder that cannot be determined (HOME unset, empty or relative) is nullopt; the
// callers in src/core fall back to ".".

#include <filesystem>
#include <optional>

namespace cvh::platform {

std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> profile_dir();

}  // namespace cvh::platform
