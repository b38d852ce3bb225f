#pragma once

namespace cvh::app {

// The program: builds the configuration on its own thread, installs the dispatcher and
// the set-up hook and runs the window's event loop on the calling (main) thread. Returns
// the loop's exit code.
int run();

}  // namespace cvh::app
