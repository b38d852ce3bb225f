#include "app/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/config_thread.hpp"
#include "app/dispatch.hpp"
#include "app/fit.hpp"
#include "core/context.hpp"

namespace cvh::app {
namespace {

// SIGTERM and SIGINT. The first asks the event loop to quit, so the launcher ends the way
// closing its window ends it (tasks asked to stop, a running Play restores the game's
// files); the second ends the process at once. The handler only counts and writes one
// byte to a pipe that the event loop watches: that holds while the loop runs and while
// the tasks drain after it, when no GLib callback would be dispatched any more.
int g_stop_pipe[2] = {-1, -1};
std::atomic<int> g_stop_signals{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free count");

void on_stop_signal(int signo) {
    if (g_stop_signals.fetch_add(1) > 0) ::_exit(128 + signo);
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_stop_pipe[1], &byte, 1);
}

void quit_on_stop_signals() {
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their default
    g_unix_fd_add(
        g_stop_pipe[0], G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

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
