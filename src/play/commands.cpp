/*
 * Serves two requests: a server query rendered as JSON, and putting the game's configuration back
 * at once; a failed step in either goes to the caller as an error.
 */
#include "play/commands.hpp"

#include "core/state.hpp"
#include "payload/verified_manifest.hpp"
#include "play/patch.hpp"
#include "play/run_flag.hpp"

namespace cvh::play {

nlohmann::ordered_json server_status_json(const ServerQueryResult& r) {
    nlohmann::ordered_json rules = nlohmann::ordered_json::object();
    for (const auto& [name, value] : r.rules) rules[name] = value;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // server_status gets here with an answered query; a failed one leaves as an error, not as
    // online = false.
    out["online"] = true;
    out["name"] = r.name;
    out["map"] = r.map;
    out["players"] = r.players;
    out["maxPlayers"] = r.max_players;
    out["version"] = r.version;
    out["pingMs"] = r.ping_ms;
    out["rules"] = std::move(rules);
    return out;
}

Result<nlohmann::ordered_json> server_status(const Context& ctx) {
    const auto manifest = CVH_TRY(payload::fetch_verified_manifest(ctx));
    const auto target = effective_server(manifest.server, load_state(ctx.folders));
    const auto result = CVH_TRY(query_server_info(target.host, target.query_port, ctx.timings.query_budget));
    return server_status_json(result);
}

Result<bool> restore_now(const Context& ctx) {
    // Taken before the state is loaded and kept until the return, so no Play run starts between
    // reading the patch record and restoring from it.
    const RepairHold hold = CVH_TRY(RepairHold::take(ctx.folders));
    State state = load_state(ctx.folders);
    return restore_game_json(ctx, state);
}

}  // namespace cvh::play
