#include "steam/folders.hpp"

#include "platform/steam_folders.hpp"
#include "steam/text_util.hpp"
#include "steam/vdf.hpp"

namespace cvh::steam {

namespace fs = std::filesystem;

std::optional<fs::path> steam_root_dir() { return platform::find_steam_root(); }

Result<fs::path> steam_exe_path() {
    if (auto p = platform::find_steam_program()) return *p;
    return fail(err::SteamNotFound{});
}

std::vector<fs::path> steam_library_dirs() {
    std::vector<fs::path> dirs;
    auto root = steam_root_dir();
    if (!root) return dirs;
    dirs.push_back(*root);
    auto text = read_utf8_file(*root / "steamapps" / "libraryfolders.vdf");
    if (!text) return dirs;
    VdfValue tree = parse_vdf(*text);
    const VdfValue* folders = vdf_find(tree, "libraryfolders");
    if (!folders || !folders->is_object()) return dirs;
    for (const auto& [key, child] : *folders->as_object()) {
        (void)key;
        if (const std::string* path = vdf_find_string(child, "path")) dirs.emplace_back(*path);
    }
    return dirs;
}

}  // namespace cvh::steam
