#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/config_thread.hpp"
#include "app/dispatch.hpp"
#include "app/fit.hpp"
#include "core/context.hpp"

namespace cvh::app {

int run() {
    auto config = build_config_on_thread(
        [assets = shell::embedded_assets()]() mutable {
            return build_app_context(std::move(assets), shell::embedded_script_hash());
        });
    if (!config) {
        fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", config.error());
        std::fflush(stderr);
        std::abort();
    }
    Context base = production_context();
    // Never destroyed: tasks still running when the window closes (a play session) are
    // cut off with the process instead of being waited for.
    auto* dispatcher = new Dispatcher(std::move(base), command_table());
    return shell::run_app(std::move(*config), dispatcher->handler(),
                          [](WindowOps& main_window) { fit_main_window_on_setup(main_window); });
}

}  // namespace cvh::app
