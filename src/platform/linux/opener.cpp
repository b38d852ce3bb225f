#include "platform/opener.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace cvh::platform {

Status open_uri(const std::string& uri) {
    // A new session keeps the handler apart from the launcher's terminal and signals.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(uri.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(error_from_errno(rc));
    // xdg-open hands off and exits quickly; reap it off the caller's path.
    std::thread([pid] { int st; while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {} }).detach();
    return {};
}

}  // namespace cvh::platform
