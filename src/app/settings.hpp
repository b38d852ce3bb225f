#pragma once
// The settings commands: the two debug switches, the server-address override and the
// body-model switch file the game-side patch reads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/args.hpp"
#include "core/error.hpp"
#include "core/context.hpp"

namespace cvh::app {

// <game user folder>/Lua/CVHBodyOverride.ini
std::filesystem::path body_override_ini_path(const Folders& folders);

Result<bool> set_allow_debug(const Context& ctx, bool allowed);
Result<bool> set_launch_debug(const Context& ctx, bool enabled);
// true when an override was stored, false when an empty host cleared it.
Result<bool> set_server_override(const Context& ctx, const std::string& host, std::uint16_t connect_port,
                                 std::uint16_t query_port);
// {"host", "connect_port", "query_port"} or null. Never fails.
Result<Json> get_server_override(const Context& ctx);
Result<bool> set_body_override(const Context& ctx, bool enabled);
// Reads the switch back from the file; a missing or unreadable file counts as on. Never fails.
Result<bool> get_body_override(const Context& ctx);

// The switch as the file's text says it; exposed for the reading rules' tests.
bool body_override_from_text(std::string_view text);

}  // namespace cvh::app
