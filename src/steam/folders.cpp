#include "steam/folders.hpp"

#include "platform/system.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/vdf.hpp"

namespace cvh::steam {

namespace fs = std::filesystem;

std::optional<fs::path> steam_root_dir(const Folders& folders) { return platform::find_steam_root(folders); }

Result<fs::path> steam_exe_path(const Folders& folders) {
    if (auto p = platform::find_steam_program(folders)) return *p;
    return fail(err::SteamNotFound{});
}

std::vector<fs::path> steam_library_dirs(const Folders& folders) {
    std::vector<fs::path> dirs;
    auto root = steam_root_dir(folders);
    if (!root) return dirs;
    dirs.push_back(*root);
    auto text = read_utf8_file(*root / "steamapps" / "libraryfolders.vdf");
    if (!text) return dirs;
    VdfValue tree = parse_vdf(*text);
    const VdfValue* libraries = vdf_find(tree, "libraryfolders");
    if (!libraries || !libraries->is_object()) return dirs;
    for (const auto& [key, child] : *libraries->as_object()) {
        (void)key;
        // The file is UTF-8; on Windows a path made from the narrow text would go through the
        // ANSI code page and lose every character outside it.
        if (const std::string* path = vdf_find_string(child, "path")) dirs.push_back(path_from_utf8(*path));
    }
    return dirs;
}

}  // namespace cvh::steam
