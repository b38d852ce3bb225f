#pragma once

namespace cvh::app {

// The program: builds the configuration on its own thread, installs the dispatcher and
// the set-up hook and runs the window's event loop on the calling (main) thread. When the
// window closes or a first SIGTERM or SIGINT arrives, it stops the dispatcher's tasks and
// waits for them up to the context's shutdown grace (5 s); a second signal ends the process at once. Returns
// the loop's exit code.
int run();

}  // namespace cvh::app
