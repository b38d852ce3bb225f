/*
 * Replaces the launcher's executable on disk and starts the new one. running_launcher finds the
 * path, check_target refuses an empty one, and put_in_place calls replace_executable before it
 * spawns the result. The new content is completed in a hidden sibling file first, so the
 * executable's name refers to either the old file or the whole new one. Failures up to the rename
 * remove the sibling and return an error naming the step.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/system.hpp"

namespace cvh::update {
namespace {

namespace fs = std::filesystem;

LauncherError file_error(std::string_view what, const fs::path& path, int code) {
    const LauncherError os = error_from_errno(code);
    return err::Io{fmt::format("{} {}: {}", what, path.string(), launch_error_text(os))};
}

// Owns one descriptor and closes it when it goes out of scope. Copying is disabled because two
// owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does nothing once the caller has taken over the close.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

InstallTarget running_launcher() {
    InstallTarget target;
    std::error_code ec;
    // With an error code given, a failed read does not throw but leaves the path empty, which is
    // the case check_target reports.
    target.executable = fs::read_symlink("/proc/self/exe", ec);
    target.quit = [] { platform::request_stop(); };
    return target;
}

Status check_target(const InstallTarget& target) {
    if (target.executable.empty()) return fail(err::Message{"the launcher's own executable cannot be found"});
    return {};
}

Status put_in_place(const Context& ctx, const InstallTarget& target, std::span<const std::uint8_t> bytes,
                    const std::function<void()>& before_exit) {
    CVH_TRY(replace_executable(target.executable, bytes, before_exit));
    // Reached only after the swap, so a failed start returns an error while the new executable is
    // already in place.
    CVH_TRY(ctx.platform->spawn_detached(target.executable, target.args));
    return {};
}

Status replace_executable(const fs::path& executable, std::span<const std::uint8_t> bytes,
                          const std::function<void()>& before_swap) {
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0) return fail(file_error("cannot read", executable, errno));
    if (!S_ISREG(st.st_mode)) return fail(err::Io{fmt::format("{} is not a file", executable.string())});

    static std::atomic<unsigned> counter{0};
    // The sibling sits in the same folder because rename cannot cross file systems. The process id
    // and counter keep names apart between processes and calls, and O_EXCL below refuses a name
    // that already exists.
    const fs::path sibling = executable.parent_path() /
                             fmt::format(".{}.update-{}-{}", executable.filename().string(), ::getpid(), counter++);
    Fd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(file_error("cannot write beside", executable, errno));
    // The error is built before this runs, so the close and unlink cannot disturb the errno it was
    // made from.
    const auto drop = [&](LauncherError e) {
        ::close(fd.release());
        ::unlink(sibling.c_str());
        return fail(std::move(e));
    };

    std::size_t done = 0;
    // A write may take less than it was given: if 60 of 100 bytes go out, the next round sends the
    // remaining 40 from offset 60. An interrupted call is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return drop(file_error("cannot write", sibling, errno));
        done += static_cast<std::size_t>(n);
    }
    // The new launcher keeps the old one's permissions (its owner's too, when allowed).
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return drop(file_error("cannot set the mode of", sibling, errno));
    [[maybe_unused]] const int owned = ::fchown(fd.get(), st.st_uid, st.st_gid);
    // Flushed before the rename; otherwise a crash could leave the executable's name on a file
    // whose content never reached the disk.
    if (::fsync(fd.get()) != 0) return drop(file_error("cannot flush", sibling, errno));
    // Closing can still report a write error, so it is checked rather than left to the destructor.
    // errno is saved first because unlink may change it.
    if (::close(fd.release()) != 0) {
        const int code = errno;
        ::unlink(sibling.c_str());
        return fail(file_error("cannot write", sibling, code));
    }

    // The rename is the one step left that can fail the replacement. If it does, the hook has
    // already run and is not undone.
    if (before_swap) before_swap();

    // Renaming swaps the name and not the content, so the running launcher goes on using its old
    // file.
    if (::rename(sibling.c_str(), executable.c_str()) != 0) {
        const int code = errno;
        ::unlink(sibling.c_str());
        return fail(file_error("cannot replace", executable, code));
    }
    // The rename is durable once the folder is flushed; the launcher is already replaced,
    // so a failure here changes nothing the player could act on.
    if (Fd dir(::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
        ::fsync(dir.get());
    }
    return {};
}

}  // namespace cvh::update
