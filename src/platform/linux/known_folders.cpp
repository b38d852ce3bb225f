/*
 * Reads the user's folders from environment variables, taking a value only when it starts with a
 * slash.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <string_view>

namespace cvh::platform {

namespace {
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view text(v);
    if (text.empty() || text.front() != '/') return std::nullopt;
    return std::filesystem::path(text);
}
}  // namespace

std::optional<std::filesystem::path> profile_dir() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> local_app_data_dir() {
    // A relative XDG_DATA_HOME is passed over like an unset one, so HOME=/home/u then gives
    // /home/u/.local/share.
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
    if (auto home = profile_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

}  // namespace cvh::platform
