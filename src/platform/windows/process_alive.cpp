#include "platform/process_alive.hpp"

#include <windows.h>

#include <limits>

namespace cvh::platform {

bool process_running(std::uint64_t id) {
    if (id == 0 || id > std::numeric_limits<DWORD>::max()) return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    // Refused: the process is there, but belongs to someone the launcher may not look at.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

}  // namespace cvh::platform
