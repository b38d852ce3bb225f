#include "app/config_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/thread_name.hpp"

namespace cvh::app {

namespace {

struct ConfigJob {
    std::function<shell::AppConfig()> make;
    std::optional<shell::AppConfig> config;
};

void* config_thread_main(void* arg) {
    platform::name_this_thread("gen-app-config");
    auto* job = static_cast<ConfigJob*>(arg);
    job->config = job->make();
    return nullptr;
}

}  // namespace

std::expected<shell::AppConfig, std::string> build_config_on_thread(std::function<shell::AppConfig()> make,
                                                                    std::size_t stack_bytes) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
    ConfigJob job{std::move(make), std::nullopt};
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, config_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
    pthread_join(thread, nullptr);
    // The thread either finished the value or took the process down with it.
    return std::move(*job.config);
}

}  // namespace cvh::app
