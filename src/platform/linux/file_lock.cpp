#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace cvh::platform {

namespace {

int open_lock_file(const std::filesystem::path& file) {
    // No link is followed at the last component: a planted link must not make the
    // launcher create or lock a file elsewhere.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A read-only data folder still has a lock to share when the file is there.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return fd;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& file, LockMode mode) {
    const int fd = open_lock_file(file);
    if (fd < 0) return fail(error_from_errno(errno));
    const int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<FileLock>{};
        return fail(error_from_errno(error));
    }
    return std::optional<FileLock>{FileLock(fd)};
}

void FileLock::release() noexcept {
    // Closing the descriptor drops the lock.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace cvh::platform
