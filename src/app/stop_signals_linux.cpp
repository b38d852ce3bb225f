// SIGTERM and SIGINT end the GTK event loop.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/stop_signals.hpp"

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

}  // namespace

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

}  // namespace cvh::app
