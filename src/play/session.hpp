#pragma once
// One whole play session as the Play button runs it: repair what an earlier session left,
// check the game, the account, the server and the Workshop mods, bring the payload, the
// press pages and the cinema videos up to date, patch the game's launch configuration,
// hand the join to the bootstrap mod, start the game through Steam, watch it and put its
// files back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/films_sync.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/session_log.hpp"
#include "core/state.hpp"
#include "play/stamp.hpp"

namespace cvh::play {

// The answer of a session that launched the game.
struct PlayResult {
    bool launched = true;
    bool patch_verified = false;  // the patched game wrote its stamp
    std::optional<PatchStamp> stamp;
    bool restored = false;  // the restore step put ProjectZomboid64.json back
    std::optional<std::string> join_error;
    std::optional<std::string> bound_username;
    std::vector<std::string> notes;  // in the order the steps added them
};

// {"launched", "patchVerified", "stamp", "restored", "joinError", "boundUsername", "notes"}.
nlohmann::ordered_json play_result_json(const PlayResult& result);

// Runs the session on the calling thread until the game has gone; every step is reported
// to `sink` (and the session log, first). One run at a time in the process: a second call
// while one runs fails with second_play_error() and changes nothing. A stop asked through
// ctx.stop ends the waits on the game early; the restore still runs.
Result<PlayResult> run_play_session(const Context& ctx, ProgressSink& sink);

// The `play` command: run_play_session with "play-progress" events to the page.
Result<nlohmann::ordered_json> play(const Context& ctx);

// The debug flag of the player's Steam launch options when it keeps Play from starting:
// the player allowed neither debug mode nor a launch with -debug, and no server role
// grants it.
std::optional<std::string> debug_flag_blocks(const std::optional<std::string>& flag, const State& state);

// The server's Workshop load time from its "cvhws" rule: the trimmed value as unsigned
// decimal digits with an optional leading '+'; nothing for anything else or 0.
std::optional<std::uint64_t> workshop_load_time(const std::map<std::string, std::string>& rules);

// The note on a films install run, or nothing when there is nothing to tell.
std::optional<std::string> films_note(const content::FilmsReport& report);

}  // namespace cvh::play
