#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/config_thread.hpp"
#include "app/dispatch.hpp"
#include "app/fit.hpp"
#include "app/stop_signals.hpp"
#include "core/context.hpp"

namespace cvh::app {

int run() {
    Context base = production_context();
    const Deployment deployment = base.deployment;
    return run(RunOptions{.base = std::move(base), .deployment = deployment, .wrap_handler = {}, .setup = {}});
}

int run(RunOptions options) {
    quit_on_stop_signals();
    auto config = build_config_on_thread(
        [assets = shell::embedded_assets(), deployment = options.deployment]() mutable {
            return build_app_context(std::move(assets), shell::embedded_script_hash(), deployment);
        });
    if (!config) {
        fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", config.error());
        std::fflush(stderr);
        std::abort();
    }
    const auto grace = options.base.timings.shutdown_grace;
    // Never destroyed: tasks that outlast the shutdown grace are cut off with the process.
    auto* dispatcher = new Dispatcher(std::move(options.base), command_table());
    shell::InvokeHandler handler = dispatcher->handler();
    if (options.wrap_handler) handler = options.wrap_handler(std::move(handler));
    const int code = shell::run_app(std::move(*config), std::move(handler),
                                    [extra = std::move(options.setup)](WindowOps& main_window) {
                                        fit_main_window_on_setup(main_window);
                                        if (extra) extra(main_window);
                                    });
    // The window is gone (closed, or a stop signal): every task is asked to stop, and a
    // running Play gets the grace to put the game's files back. Whatever is still running
    // after it is cut off; the next start repairs what it left.
    if (!dispatcher->shutdown(grace)) {
        fmt::print(stderr, "tasks still running after {} ms were cut off\n", grace.count());
    }
    return code;
}

}  // namespace cvh::app
