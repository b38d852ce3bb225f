#pragma once

#include <functional>

#include "core/context.hpp"
#include "shell/shell.hpp"

namespace cvh::app {

// The program: builds the configuration on its own thread, installs the dispatcher and
// the set-up hook and runs the window's event loop on the calling (main) thread. When the
// window closes or a first SIGTERM or SIGINT arrives, it stops the dispatcher's tasks and
// waits for them up to the context's shutdown grace (5 s); a second signal ends the process at once. Returns
// the loop's exit code.
int run();

// What run() runs with: the context every command body gets and the deployment the
// configuration (the updater's feed) is built from. The shipped launcher uses the
// production ones; the test window (cvh-test-window) its own, plus its hooks.
struct RunOptions {
    Context base;
    Deployment deployment;
    // Test hooks, empty in the launcher: wraps the command handler; runs after the
    // window's own set-up.
    std::function<shell::InvokeHandler(shell::InvokeHandler)> wrap_handler;
    std::function<void(WindowOps&)> setup;
};
int run(RunOptions options);

}  // namespace cvh::app
