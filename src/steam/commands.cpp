#include "steam/commands.hpp"

#include "core/identity.hpp"
#include "payload/verified_manifest.hpp"
#include "steam/accounts.hpp"
#include "steam/text_util.hpp"
#include "steam/username.hpp"

namespace cvh::steam {

Result<Json> steam_accounts(const Context&) {
    State state = load_state();
    auto active = active_steam_account(state.steam_id_override);
    Json list = Json::array();
    for (const auto& login : read_login_users()) {
        Json j;
        j["steamId"] = std::to_string(login.steam_id);
        j["personaName"] = login.persona_name;
        j["accountName"] = login.account_name;
        j["mostRecent"] = login.most_recent;
        j["selected"] = active.has_value() && *active == login.steam_id;
        list.push_back(std::move(j));
    }
    return list;
}

Result<Json> set_steam_account(const Context&, const std::optional<std::string>& steam_id) {
    std::optional<std::uint64_t> chosen;
    if (steam_id) {
        std::string_view text = trim_unicode_space(*steam_id);
        if (!text.empty()) {
            chosen = parse_u64_decimal(text);
            if (!chosen) return fail(user_message_error("That is not a SteamID. It is a 17-digit number."));
        }
    }
    State state = load_state();
    state.steam_id_override = chosen;
    if (auto active = active_steam_account(chosen)) bind_identity(state, *active);
    if (auto saved = save_state(state); !saved) return fail(saved.error());
    return Json(nullptr);
}

Result<Json> set_account_username(const Context&, const std::string& name) {
    auto valid = validate_username(name);
    if (!valid) return fail(valid.error());
    State state = load_state_bound();
    set_account_name(state, *valid);
    if (auto saved = save_state(state); !saved) return fail(saved.error());
    return Json(*valid);
}

Result<Json> rename_account_username(const Context&, const std::string& name) {
    auto valid = validate_username(name);
    if (!valid) return fail(valid.error());
    State state = load_state_bound();
    if (is_known_account_name(state, *valid)) {
        set_account_name(state, *valid);
    } else {
        // Staff renamed the account on the server: the old name is gone for good, and the
        // new one is confirmed only by a join the server accepts.
        if (state.account_username) {
            std::string old = *state.account_username;
            forget_account_name(state, old);
        }
        state.account_username = *valid;
        state.account_confirmed = false;
    }
    if (auto saved = save_state(state); !saved) return fail(saved.error());
    return Json(*valid);
}

Result<Json> mods_open_item(const Context& ctx, const std::string& id) {
    if (auto opened = open_workshop_item(ctx, id); !opened) return fail(opened.error());
    return Json(nullptr);
}

Result<Json> mods_report_for(const WorkshopRequirement& requirement) {
    return to_json(read_workshop_state(requirement));
}

Result<Json> mods_open_collection_for(const Context& ctx, const WorkshopRequirement& requirement) {
    if (auto opened = open_workshop_collection(ctx, requirement); !opened) return fail(opened.error());
    return Json(nullptr);
}



Result<Json> mods_report(const Context& ctx) {
    auto manifest = payload::fetch_verified_manifest(ctx);
    if (!manifest) return fail(manifest.error());
    return mods_report_for(workshop_requirement(*manifest));
}

Result<Json> mods_open_collection(const Context& ctx) {
    auto manifest = payload::fetch_verified_manifest(ctx);
    if (!manifest) return fail(manifest.error());
    return mods_open_collection_for(ctx, workshop_requirement(*manifest));
}

}  // namespace cvh::steam
