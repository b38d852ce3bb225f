/*
 * Answers each question with a single stat or rmdir call, and reports no reason for a failure.
 */
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace cvh::platform {

std::optional<RegularFileInfo> regular_file_info(const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    RegularFileInfo info;
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Joins whole seconds and the nanosecond rest: 5 s and 250,000,000 ns give 5250.
    info.mtime_millis = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return info;
}

void remove_folder_if_empty(const std::filesystem::path& folder) { ::rmdir(folder.c_str()); }

}  // namespace cvh::platform
