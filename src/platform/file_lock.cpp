/*
 * Moves a held lock between objects by handing over its handle; the -1 left behind stops the
 * source from closing it.
 */
#include "platform/file_lock.hpp"

namespace cvh::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace cvh::platform
