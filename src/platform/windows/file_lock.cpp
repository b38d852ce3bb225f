/*
 * Takes a lock on a file without waiting, by locking its first byte through a handle kept open as
 * long as the lock is held. try_acquire gives a lock, an empty optional or an error, and release
 * closes the handle.
 */
#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace cvh::platform {

namespace {

HANDLE open_lock_file(const std::filesystem::path& file) {
    // Every sharing mode: other holders open the same file, and the lock, not the
    // sharing mode, is what keeps them apart.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that may not be written can still be locked, since LockFileEx accepts a handle with
    // read access alone.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& file, LockMode mode) {
    HANDLE h = open_lock_file(file);
    if (h == INVALID_HANDLE_VALUE) return fail(error_from_io_message(windows::error_text(GetLastError())));
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
    if (mode == LockMode::exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
    OVERLAPPED at{};
    if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
        // Read before CloseHandle, which may overwrite the thread's last error.
        const DWORD error = GetLastError();
        CloseHandle(h);
        // Held by someone else is a normal answer, not a failure.
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>{};
        return fail(error_from_io_message(windows::error_text(error)));
    }
    return std::optional<FileLock>{FileLock(reinterpret_cast<std::intptr_t>(h))};
}

void FileLock::release() noexcept {
    // Closing the handle drops the lock.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    // -1 marks "nothing held", so a second release does nothing.
    handle_ = -1;
}

}  // namespace cvh::platform
