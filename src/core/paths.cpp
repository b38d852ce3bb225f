#include "core/paths.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>


namespace cvh {

namespace fs = std::filesystem;

std::error_code ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
}

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno_code(errno);
    }
    return {};
}

std::error_code ensure_parent(const fs::path& file) {
    const fs::path parent = file.parent_path();
    if (parent.empty()) return {};
    return ensure_dir(parent);
}

// Flushes the folder so that a rename or a new name in it survives a crash.
void sync_dir(const fs::path& dir) {
    const fs::path target = dir.empty() ? fs::path(".") : dir;
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace {

Status write_in_place(const fs::path& file, std::string_view bytes, bool flush) {
    if (auto ec = ensure_parent(file)) return fail(error_from_io(ec));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error_from_errno(errno));
    std::error_code ec = write_all(fd, bytes);
    if (!ec && flush) ec = sync_fd(fd);
    const int close_rc = ::close(fd);
    if (ec) return fail(error_from_io(ec));
    if (close_rc != 0 && errno != EINTR) return fail(error_from_errno(errno));
    return {};
}

}  // namespace

Status write_file_synced(const fs::path& file, std::string_view bytes) { return write_in_place(file, bytes, true); }

Status write_file_unsynced(const fs::path& file, std::string_view bytes) { return write_in_place(file, bytes, false); }

Status write_file_replace(const fs::path& file, std::string_view bytes) {
    if (auto ec = ensure_parent(file)) return fail(error_from_io(ec));
    // A name of its own per call, so two writers never share a temporary file.
    static std::atomic<std::uint64_t> counter{0};
    fs::path tmp = file;
    tmp += fmt::format(".{}.{}.tmp", static_cast<long>(::getpid()), counter.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error_from_errno(errno));
    std::error_code ec = write_all(fd, bytes);
    if (!ec) ec = sync_fd(fd);
    if (::close(fd) != 0 && !ec && errno != EINTR) ec = errno_code(errno);
    if (!ec && ::rename(tmp.c_str(), file.c_str()) != 0) ec = errno_code(errno);
    if (ec) {
        ::unlink(tmp.c_str());
        return fail(error_from_io(ec));
    }
    sync_dir(file.parent_path());
    return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(errno_code(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::error_code remove_file_if_present(const fs::path& file) {
    if (::unlink(file.c_str()) != 0) return errno_code(errno);
    return {};
}

std::uint64_t unix_millis_of(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_millis_now() { return unix_millis_of(std::chrono::system_clock::now()); }

}  // namespace cvh
