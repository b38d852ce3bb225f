#pragma once
// What Steam itself says about the server's Workshop items right now: the Web API's
// publication time and size of each item, for the session's checks against the server's
// and the player's copies.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "steam/workshop.hpp"

namespace cvh::play {

// The most items one request asks about.
inline constexpr std::size_t kSteamItemsPerRequest = 100;

// POSTs GetPublishedFileDetails for the ids in chunks of at most 100, in list order, with
// a client of its own (connect 5 s, whole request 10 s) that later calls reuse. An empty
// list sends nothing. Any failed request, a status outside 2xx or a body that is not JSON
// fails the whole call.
// Items whose "result" is not 1 or whose "time_updated" is 0 or missing are left out.
Result<steam::SteamItemInfoMap> fetch_steam_item_info(const Context& ctx, const std::vector<std::string>& ids);

// The form body of one request: "itemcount=N&publishedfileids%5B0%5D=ID&...".
std::string steam_items_form(const std::vector<std::string>& chunk);

// Adds the items of one answer's body to `into`; a body that is not JSON fails.
Status merge_steam_items(std::string_view body, steam::SteamItemInfoMap& into);

}  // namespace cvh::play
