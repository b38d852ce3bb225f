#pragma once
// A full disk for tests, on Linux: a small tmpfs mounted in a child process that has a
// mount namespace of its own, so no other process sees the mount and it goes with the
// child. Mounting needs root (CAP_SYS_ADMIN); without it the run answers why it skipped.
//
//   auto run = cvh::test::on_small_disk(folder, 64 * 1024, [&]() -> std::string { ... });
//   if (run.skipped) GTEST_SKIP() << *run.skipped;
//   EXPECT_EQ(run.failure, "");
//
// The body runs in the child: it reports a failure as a non-empty text (GoogleTest's
// assertions would not reach the parent). It starts on an empty mount, so it makes its
// own files there.
//
// Linux only: Windows has no per-process mount to make a small volume with, so the tests
// that need a full disk are not built there.

#ifndef _WIN32

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace cvh::test {

struct SmallDiskRun {
    std::optional<std::string> skipped;  // why the run could not happen
    std::string failure;                 // the body's failure text; empty when it passed
};

inline SmallDiskRun on_small_disk(const std::filesystem::path& folder, std::size_t bytes,
                                  const std::function<std::string()>& body) {
    if (::geteuid() != 0) return {"mounting a small tmpfs needs root", {}};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return {{}, "cannot make " + folder.string() + ": " + ec.message()};
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {{}, std::string("pipe: ") + std::strerror(errno)};
    const pid_t pid = ::fork();
    if (pid < 0) return {{}, std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        const std::string options = "size=" + std::to_string(bytes);
        if (::unshare(CLONE_NEWNS) != 0)
            report = std::string("skip:no mount namespace of its own: ") + std::strerror(errno);
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report = std::string("skip:cannot make the mounts private: ") + std::strerror(errno);
        else if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            report = std::string("skip:cannot mount a tmpfs: ") + std::strerror(errno);
        else
            report = "done:" + body();
        for (std::size_t at = 0; at < report.size();) {
            const ssize_t n = ::write(pipe_fds[1], report.data() + at, report.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {{}, "the child ended badly: " + report};
    if (report.starts_with("skip:")) return {report.substr(5), {}};
    if (report.starts_with("done:")) return {{}, report.substr(5)};
    return {{}, "the child reported nothing"};
}

// Fills the file system holding `folder` with one file until the next byte does not fit.
// Answers an empty text, or what went wrong.
inline std::string fill_disk(const std::filesystem::path& folder) {
    const std::string file = (folder / "filler").string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot make the filler: " + std::string(std::strerror(errno));
    const std::string block(4096, 'x');
    std::string error;
    for (std::size_t chunk : {block.size(), std::size_t{1}}) {
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), chunk);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != ENOSPC) error = "filling: " + std::string(std::strerror(errno));
            break;
        }
    }
    ::close(fd);
    return error;
}

}  // namespace cvh::test

#endif  // _WIN32
