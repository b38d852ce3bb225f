#pragma once
// The page's commands that choose the game folder and set the game's memory, and the
// guard they share: the folder and ProjectZomboid64.json only change once no session's
// patch is left in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/state.hpp"
#include "play/run_flag.hpp"

namespace cvh::play {

inline constexpr std::string_view kMemoryGuardReason =
    "changing the memory setting needs a clean copy of ProjectZomboid64.json";
inline constexpr std::string_view kFolderGuardReason =
    "the launcher has to put your game files back before the folder can change";
inline constexpr std::string_view kPickInstallTitle = "Where is Project Zomboid installed?";

// Refuses while a Play run holds the game (its patch is in use), in this launcher or in
// another one; otherwise loads the state into `state` and puts back a patch an earlier
// session left, so the caller works on the game's own configuration. The answer is the
// hold that keeps a Play run from starting while the caller makes its change.
Result<RepairHold> ensure_install_restored(const Context& ctx, State& state, std::string_view reason);

// The folders a typed folder may mean, in the order they are tried: the folder, its
// ProjectZomboid sub-folder, then up to three of its parents. None need exist.
std::vector<std::filesystem::path> install_dir_candidates(const std::filesystem::path& folder);

// Stores the game folder the typed path leads to and answers it.
Result<std::string> set_install_dir(const Context& ctx, const std::string& path);
// Goes back to detection; answers the folder detection finds now, or nothing.
Result<std::optional<std::string>> clear_install_dir(const Context& ctx);
// The shell's folder dialog; the folder picked, or nothing when cancelled. Stores nothing.
Result<std::optional<std::string>> pick_install_dir(const Context& ctx);

// The first "-Xmx..." string of vmArgs becomes -Xmx{mb}m, or one is appended.
void set_xmx_vmarg(nlohmann::ordered_json& vmargs, std::uint32_t mb);
// Sets the game's memory limit in ProjectZomboid64.json (a lasting change: no backup).
Status set_memory_mb(const Context& ctx, std::uint32_t mb);

}  // namespace cvh::play
