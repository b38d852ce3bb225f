#pragma once
// File facts that std::filesystem gives too coarsely on some systems: mingw-w64's
// last_write_time has whole seconds only, while the film ledger compares milliseconds.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace cvh::platform {

struct RegularFileInfo {
    std::uint64_t size = 0;
    // Last write in milliseconds since 1970 (negative before it).
    std::int64_t mtime_millis = 0;
};

// Size and last write of a regular file, links followed; nothing for a folder, anything
// else that is not a regular file, or a name that cannot be looked at.
std::optional<RegularFileInfo> regular_file_info(const std::filesystem::path& file);

// Removes `folder` only when it is an empty folder; says nothing either way.
void remove_folder_if_empty(const std::filesystem::path& folder);

}  // namespace cvh::platform
