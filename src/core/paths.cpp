#include "core/paths.hpp"
#include "core/temp_siblings.hpp"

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

LauncherError link_refused(const fs::path& file) {
    return error_from_io_message(
        fmt::format("{} is a symbolic link; the launcher does not write through it", file.string()));
}

bool is_link(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The file a write through a link lands in: the end of the chain of links at the path's
// last component. Each link is read on its own, so a relative one counts from its own
// folder. A chain that ends at a missing name gives that name (the write creates it).
// Windows' standard library cannot read a link, so there a write through one fails
// rather than putting a plain file in the link's place.
std::expected<fs::path, std::error_code> end_of_links(fs::path at) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return at;
            return std::unexpected(errno_code(errno));
        }
        if (!S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        fs::path to = fs::read_symlink(at, ec);
        if (ec) return std::unexpected(ec);
        at = to.is_absolute() ? std::move(to) : at.parent_path() / to;
    }
    return std::unexpected(errno_code(ELOOP));
}

// Gives the new file the old one's owner, group and permission bits. Only root may give a
// file to another user and only a member may give it to a group, so a refused change is
// not an error: the file then belongs to whoever runs the launcher, as any file they save.
void keep_owner_and_mode(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0)
            (void)::fchown(fd, static_cast<decltype(old.st_uid)>(-1), old.st_gid);
    }
    // After the owner: a change of owner clears the set-user and set-group bits.
    (void)::fchmod(fd, old.st_mode & 07777);
}

Status write_in_place(const fs::path& file, std::string_view bytes, bool flush, AtLink at_link) {
    if (auto ec = ensure_parent(file)) return fail(error_from_io(ec));
    const int nofollow = at_link == AtLink::refuse ? O_NOFOLLOW : 0;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | nofollow, 0644);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP && nofollow != 0 && is_link(file)) return fail(link_refused(file));
        return fail(error_from_errno(e));
    }
    std::error_code ec = write_all(fd, bytes);
    if (!ec && flush) ec = sync_fd(fd);
    const int close_rc = ::close(fd);
    if (ec) return fail(error_from_io(ec));
    if (close_rc != 0 && errno != EINTR) return fail(error_from_errno(errno));
    return {};
}

}  // namespace

Status write_file_synced(const fs::path& file, std::string_view bytes, AtLink at_link) {
    return write_in_place(file, bytes, true, at_link);
}

Status write_file_unsynced(const fs::path& file, std::string_view bytes, AtLink at_link) {
    return write_in_place(file, bytes, false, at_link);
}

Status write_file_replace(const fs::path& file, std::string_view bytes, AtLink at_link) {
    if (auto ec = ensure_parent(file)) return fail(error_from_io(ec));
    // The rename itself never follows a link: it would put a plain file in the link's
    // place. So a link is refused or resolved here, first.
    fs::path target = file;
    struct stat old {};
    bool has_old = false;
    if (::lstat(file.c_str(), &old) == 0) {
        has_old = true;
        if (S_ISLNK(old.st_mode)) {
            if (at_link == AtLink::refuse) return fail(link_refused(file));
            auto end = end_of_links(file);
            if (!end) return fail(error_from_io(end.error()));
            target = std::move(*end);
            has_old = ::lstat(target.c_str(), &old) == 0;
        }
    } else if (errno != ENOENT) {
        return fail(error_from_errno(errno));
    }
    // A name of its own per call, so two writers never share a temporary file.
    static std::atomic<std::uint64_t> counter{0};
    fs::path tmp = target;
    tmp += fmt::format(".{}.{}.tmp", static_cast<long>(::getpid()), counter.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error_from_errno(errno));
    if (has_old) keep_owner_and_mode(fd, old);
    std::error_code ec = write_all(fd, bytes);
    if (!ec) ec = sync_fd(fd);
    if (::close(fd) != 0 && !ec && errno != EINTR) ec = errno_code(errno);
    if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = errno_code(errno);
    if (ec) {
        ::unlink(tmp.c_str());
        return fail(error_from_io(ec));
    }
    sync_dir(target.parent_path());
    // What a writer killed between its create and its rename left beside this file: the
    // next write of the file is where it goes, so leftovers never pile up.
    remove_temp_siblings(target);
    return {};
}

Status check_inside(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    if (ec) return fail(error_from_io(ec));
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return fail(error_from_io(ec));
    auto at = real.begin();
    for (const auto& part : root) {
        // weakly_canonical keeps a trailing separator as an empty last part.
        if (part.empty()) break;
        if (at == real.end() || *at != part)
            return fail(error_from_io_message(
                fmt::format("{} leads to {}, outside {}; a link there is not followed", path.string(),
                            real.string(), root.string())));
        ++at;
    }
    return {};
}

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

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
