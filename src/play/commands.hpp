#pragma once
// The page's commands of the play library.

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "play/query.hpp"

namespace cvh::play {

// {"online", "name", "map", "players", "maxPlayers", "version", "pingMs", "rules"}.
nlohmann::ordered_json server_status_json(const ServerQueryResult& result);

// Queries the server the signed manifest names (or the player's override).
Result<nlohmann::ordered_json> server_status(const Context& ctx);
// Puts ProjectZomboid64.json back at once; whether there was anything to put back.
Result<bool> restore_now(const Context& ctx);

}  // namespace cvh::play
