#pragma once
// The page commands of the Steam, account and Workshop area. Each body answers the JSON
// value the page receives, or fails with the error whose text the page shows.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/context.hpp"
#include "steam/workshop.hpp"

namespace cvh::steam {

using Json = nlohmann::ordered_json;

// [{steamId, personaName, accountName, mostRecent, selected}, ...]; never fails.
Result<Json> steam_accounts(const Context& ctx);
// steamId: optional text; answers null.
Result<Json> set_steam_account(const Context& ctx, const std::optional<std::string>& steam_id);
// name: text; answers the stored (trimmed) name.
Result<Json> set_account_username(const Context& ctx, const std::string& name);
Result<Json> rename_account_username(const Context& ctx, const std::string& name);
// id: text; answers null.
Result<Json> mods_open_item(const Context& ctx, const std::string& id);

// Fetch and verify the manifest, then report or open its Workshop requirement.
Result<Json> mods_report(const Context& ctx);
Result<Json> mods_open_collection(const Context& ctx);

// The Workshop halves of those two, given the verified manifest's requirement.
Result<Json> mods_report_for(const Context& ctx, const WorkshopRequirement& requirement);
Result<Json> mods_open_collection_for(const Context& ctx, const WorkshopRequirement& requirement);

}  // namespace cvh::steam
