#pragma once
// A thread that nobody waits for: `body` runs on it once, and the thread ends with it.
//
// On Windows this does not go through std::thread: mingw-w64's threads library loses a
// detached thread now and then on a busy machine (the thread is made but its body never
// runs), so the thread is the C runtime's own there. Throws std::system_error when no
// thread can be made, as std::thread does.

#include <functional>

namespace cvh::platform {

// `name` (a string literal) names the thread for debuggers and the system's process tools.
void start_detached(const char* name, std::function<void()> body);

}  // namespace cvh::platform
