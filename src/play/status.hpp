#pragma once
// The status report behind the page's status and details views: the install, the jar
// against the patch, the payload, Steam, the account and debug settings, the server, the
// last stamp, the memory setting and the problems written for the player. Building it
// also undoes a patch an interrupted session left behind.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace cvh::play {

// The game's shipped memory limit; a limit at or below it counts as the default.
inline constexpr std::uint32_t kDefaultMemoryMb = 3072;

// The memory limit in MB that <install>/ProjectZomboid64.json gives the game: the first
// "vmArgs" string of the form -Xmx<digits><M|m|G|g> (a '+' may lead the digits) whose
// value in MB fits in 32 bits. Nothing when the file cannot be read or parsed, "vmArgs"
// is not an array, or no element has that form.
std::optional<std::uint32_t> read_memory_limit_mb(const std::filesystem::path& install);

// The whole report, keys in the page's order. Never fails: every failed lookup becomes a
// null, a false flag or a problem text. Fetches the signed manifest anew, may restore the
// launch configuration, and stores a located install folder and its jar fingerprint.
nlohmann::ordered_json build_status_report(const Context& ctx);

// The `get_status` command: the report, never a rejection.
Result<nlohmann::ordered_json> get_status(const Context& ctx);

}  // namespace cvh::play
