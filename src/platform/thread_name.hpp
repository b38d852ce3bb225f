#pragma once
// Names a thread for debuggers and the system's process tools. Linux keeps 15 bytes of
// the name, so names are chosen to be told apart within those.

#include <thread>

namespace cvh::platform {

void name_thread(std::thread& thread, const char* name);
void name_this_thread(const char* name);

}  // namespace cvh::platform
