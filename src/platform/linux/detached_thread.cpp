/*
 * Runs the body on a std::thread, named before detach because detaching gives up its native
 * handle.
 */
#include "platform/detached_thread.hpp"

#include <thread>

#include "platform/thread_name.hpp"

namespace cvh::platform {

void start_detached(const char* name, std::function<void()> body) {
    std::thread t(std::move(body));
    name_thread(t, name);
    t.detach();
}

}  // namespace cvh::platform
