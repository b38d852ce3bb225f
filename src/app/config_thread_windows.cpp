#include "app/config_thread.hpp"

#include <windows.h>

#include <optional>

#include "platform/thread_name.hpp"
#include "platform/windows/wide.hpp"

namespace cvh::app {

namespace {

struct ConfigJob {
    std::function<shell::AppConfig()> make;
    std::optional<shell::AppConfig> config;
};

DWORD WINAPI config_thread_main(void* arg) {
    platform::name_this_thread("gen-app-config");
    auto* job = static_cast<ConfigJob*>(arg);
    job->config = job->make();
    return 0;
}

}  // namespace

std::expected<shell::AppConfig, std::string> build_config_on_thread(std::function<shell::AppConfig()> make,
                                                                    std::size_t stack_bytes) {
    ConfigJob job{std::move(make), std::nullopt};
    // The size is reserved, not committed, as the main thread's is; a size the address
    // space cannot hold fails here instead of being cut to the default.
    HANDLE thread = ::CreateThread(nullptr, stack_bytes, config_thread_main, &job, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                   nullptr);
    if (thread == nullptr) return std::unexpected(platform::windows::error_text(::GetLastError()));
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    // The thread either finished the value or took the process down with it.
    return std::move(*job.config);
}

}  // namespace cvh::app
