#include "platform/files.hpp"

#include <windows.h>

namespace cvh::platform {

std::optional<RegularFileInfo> regular_file_info(const std::filesystem::path& file) {
    // Opened (for its attributes only, sharing everything) rather than looked up by name,
    // so a link answers for the file it leads to.
    const HANDLE h = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION data{};
    const bool ok = GetFileInformationByHandle(h, &data) && GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    if (!ok || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    RegularFileInfo info;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // FILETIME counts 100 ns steps from 1601.
    constexpr std::int64_t from_1601_to_1970 = 116'444'736'000'000'000;
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
    const std::int64_t since_1970 = ticks - from_1601_to_1970;
    // Rounded down, as the seconds and nanoseconds of a POSIX time are.
    info.mtime_millis = since_1970 >= 0 ? since_1970 / 10'000 : -((-since_1970 + 9'999) / 10'000);
    return info;
}

void remove_folder_if_empty(const std::filesystem::path& folder) { RemoveDirectoryW(folder.c_str()); }

}  // namespace cvh::platform
