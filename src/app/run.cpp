#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "app/fit.hpp"
#include "platform/context.hpp"

namespace cvh::app {

namespace {

struct ConfigJob {
    std::vector<shell::EmbeddedAsset> assets;
    std::optional<shell::AppConfig> config;
};

void* config_thread_main(void* arg) {
    pthread_setname_np(pthread_self(), "gen-app-config");
    auto* job = static_cast<ConfigJob*>(arg);
    job->config = build_app_context(std::move(job->assets));
    return nullptr;
}

}  // namespace

std::expected<shell::AppConfig, std::string> build_config_on_thread(std::size_t stack_bytes) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    ConfigJob job{shell::embedded_assets(), std::nullopt};
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, config_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
    pthread_join(thread, nullptr);
    // The thread either finished the value or took the process down with it.
    return std::move(*job.config);
}

int run() {
    auto config = build_config_on_thread();
    if (!config) {
        fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", config.error());
        std::fflush(stderr);
        std::abort();
    }
    Context base{production_deployment(), production_platform(), Timings{}, nullptr};
    // Never destroyed: tasks still running when the window closes (a play session) are
    // cut off with the process instead of being waited for.
    auto* dispatcher = new Dispatcher(std::move(base), command_table());
    return shell::run_app(std::move(*config), dispatcher->handler(),
                          [](WindowOps& main_window) { fit_main_window_on_setup(main_window); });
}

}  // namespace cvh::app
