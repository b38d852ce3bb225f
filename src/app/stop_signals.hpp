#pragma once

namespace cvh::app {

// Makes the system's requests to stop end the window's event loop the way closing the
// window does. Called once, on the main thread, before the loop runs.
void quit_on_stop_signals();

}  // namespace cvh::app
