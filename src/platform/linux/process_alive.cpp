#include "platform/process_alive.hpp"

#include <signal.h>

#include <cerrno>
#include <limits>

namespace cvh::platform {

bool process_running(std::uint64_t id) {
    if (id == 0 || id > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 asks only whether the process is there; EPERM means it is, for another user.
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

}  // namespace cvh::platform
