#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shell/shell.hpp"

namespace cvh::app {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Runs `make` on a new thread with the given stack size (named "gen-app-config") and
// waits for it. Fails with the system's error text when the thread cannot be created.
std::expected<shell::AppConfig, std::string> build_config_on_thread(std::function<shell::AppConfig()> make,
                                                                    std::size_t stack_bytes = kConfigThreadStack);

}  // namespace cvh::app
