#pragma once
// An advisory lock on a file, held through one open handle of it: shared by any number of
// holders or exclusive to one, whether they are in this process or in another. Two handles
// of one process are two holders. The system drops the lock when its handle closes, also
// when the process dies, so a crash or a kill never leaves it held.
// Linux: flock(2) on the open file; Windows: LockFileEx on its first byte.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace cvh::platform {

enum class LockMode { shared, exclusive };

class FileLock {
public:
    // Takes the lock without waiting, creating the file (not its folder) when it is
    // missing. Nothing when a holder's lock conflicts with the mode asked for; an error
    // when the file cannot be opened or locked at all.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& file, LockMode mode);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    void release() noexcept;
    // The open file: a descriptor on Linux, a HANDLE on Windows; -1 when none.
    std::intptr_t handle_ = -1;
};

}  // namespace cvh::platform
