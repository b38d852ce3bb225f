#pragma once
#include <cstddef>
#include <expected>
#include <string>

#include "shell/shell.hpp"

namespace cvh::app {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Builds the application configuration around the embedded files on a thread of its own
// with the given stack size, and waits for it. Fails with the system's error text when
// the thread cannot be created.
std::expected<shell::AppConfig, std::string> build_config_on_thread(std::size_t stack_bytes = kConfigThreadStack);

// The program: builds the configuration, installs the dispatcher and the set-up hook and
// runs the window's event loop on the calling (main) thread. Returns the loop's exit code.
int run();

}  // namespace cvh::app
