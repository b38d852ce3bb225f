/*
 * Finds Steam's folder, program and registry file from HOME and PATH. The program search goes
 * through PATH first and then looks for steam.sh in the folder that find_steam_root picks, so it
 * can succeed without HOME. The folder and program are checked on disk, while the registry file's
 * path is only put together.
 */
#include "platform/steam_folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace cvh::platform {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home);
}

std::optional<fs::path> find_steam_root() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    const fs::path candidates[] = {
        *home / ".steam" / "root",
        *home / ".steam" / "steam",
        *home / ".local" / "share" / "Steam",
        *home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam",
    };
    for (const auto& c : candidates) {
        // With an error code, a candidate that cannot be looked at counts as no folder instead of
        // throwing, and the search goes on.
        std::error_code ec;
        if (fs::is_directory(c, ec)) return c;
    }
    return std::nullopt;
}

namespace {
bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<fs::path> find_steam_program() {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (true) {
            auto colon = rest.find(':');
            // Without a further colon, npos makes substr take the whole rest, so the last entry is
            // still tried before the loop ends.
            std::string_view dir = rest.substr(0, colon);
            // An empty PATH entry means the working folder; that is never where we look
            // for a program to start.
            if (!dir.empty() && dir.front() == '/') {
                fs::path candidate = fs::path(dir) / "steam";
                if (is_executable_file(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto root = find_steam_root()) {
        fs::path script = *root / "steam.sh";
        std::error_code ec;
        if (fs::is_regular_file(script, ec)) return script;
    }
    return std::nullopt;
}

std::optional<fs::path> steam_registry_file() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".steam" / "registry.vdf";
}

}  // namespace cvh::platform
