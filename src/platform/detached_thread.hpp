#pragma once
// A thread that nobody waits for: `body` runs on it once, and the thread ends with it.
//
// On Windows this does not go through std::thread: with mingw-w64's threads library a
// detached thread was now and then lost on a busy machine (made, but its body never ran;
// seen under Wine, where the C runtime's own thread start lost none), so the thread is the
// C runtime's own there. Throws std::system_error when no thread can be made, as
// std::thread does.

#include <functional>

namespace cvh::platform {

// `name` (a string literal) names the thread for debuggers and the system's process tools.
void start_detached(const char* name, std::function<void()> body);

}  // namespace cvh::platform
