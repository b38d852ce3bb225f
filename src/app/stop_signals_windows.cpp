// A Windows program without a console gets no console signals: closing its window is how
// the player asks it to stop, and that ends the event loop already. The launcher's own
// stop request (platform::request_stop, which an installed update makes before the
// installer replaces the program) ends the loop the same way.

#include <windows.h>

#include "app/stop_signals.hpp"
#include "platform/detached_thread.hpp"
#include "platform/system.hpp"

namespace cvh::app {

void quit_on_stop_signals() {
    const HANDLE event = platform::stop_request_event();
    if (event == nullptr) return;
    // The loop runs on this thread. A quit message posted to the thread ends it even while
    // a modal dialog runs its own loop (that loop ends and posts the message on), and the
    // window still standing after it is destroyed by the shell.
    const DWORD loop_thread = ::GetCurrentThreadId();
    platform::start_detached("stop signals", [event, loop_thread] {
        if (::WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return;
        // The thread has no message queue until its first window exists: ask again until
        // the message is taken.
        while (!::PostThreadMessageW(loop_thread, WM_QUIT, 0, 0)) ::Sleep(50);
    });
}

}  // namespace cvh::app
