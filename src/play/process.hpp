#pragma once
// The game's process: Steam is asked to start it, then the process list is watched until it
// is found, and from then on that process by its id for as long as it runs the game's
// program; once it ends or becomes another program the list is asked again.
// Steam may start it late or restart it, so a short absence is held as a relaunch; the
// session ends only once the game has been missing long enough, late enough after the launch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/session_log.hpp"
#include "play/stamp.hpp"

namespace cvh::play {

inline constexpr std::uint32_t kGameAppId = 108600;

struct ProcessWatch {
    std::chrono::steady_clock::time_point launched_at;
    std::optional<std::chrono::steady_clock::time_point> missing_since;
    // The game process last found, while the system can follow it by its id. It counts as
    // the game only while its names are still the game's.
    std::shared_ptr<const ProcessHandle> game = nullptr;
};

struct StampWaitOutcome {
    std::optional<PatchStamp> stamp;
    bool game_gone = false;  // only without a stamp: gone for good (true) or the wait ran out
};

// The id of a process named ProjectZomboid64 (or ProjectZomboid64.exe), any letter case,
// that still goes by that name when it is opened (a listed entry may meanwhile run another
// program, or its id another process); nothing when none runs.
std::optional<std::uint32_t> find_game_process(const Context& ctx);
// Whether such a process runs.
bool is_game_running(const Context& ctx);

// Starts `steam -applaunch 108600 <extra...>` detached, from an argument list.
Status start_game_via_steam(const Context& ctx, const std::filesystem::path& steam,
                            const std::vector<std::string>& extra_args);

// Nothing once the game's process exists; GameStartTimeout after the start wait. A stop
// request ends the wait early with the same error.
Status wait_for_game_process(const Context& ctx);

// Polls for the stamp while the game runs; never fails.
StampWaitOutcome wait_for_patch_stamp(const Context& ctx, ProgressSink& progress, ProcessWatch& watch);

// One poll; true when the game counts as gone for good. The process list is read only while
// no game process is followed through `watch.game`; a followed process whose names are no
// longer the game's is dropped and the list read again.
bool watch_game_process(const Context& ctx, ProcessWatch& watch);

}  // namespace cvh::play
