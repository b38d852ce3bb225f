/*
 * Carries out the page's requests about Steam accounts, usernames and Workshop mods, and turns the
 * results into JSON. Commands that change the record check their input first, then do the whole
 * change inside one update_state call, binding to the active Steam account before a name is
 * touched. The mod commands that take only a context fetch the verified manifest, derive its
 * Workshop requirement and hand that to their counterparts.
 */
#include "steam/commands.hpp"

#include "core/identity.hpp"
#include "payload/verified_manifest.hpp"
#include "steam/accounts.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "steam/username.hpp"

namespace cvh::steam {

namespace {
// Binds the record to the Steam account in use, as every change of a username does first.
void bind_active(const Folders& folders, State& state) {
    // When no account can be determined the record keeps its present binding, and the caller's
    // change still goes ahead.
    if (auto account = active_steam_account(folders, state.steam_id_override)) bind_identity(state, *account);
}
}  // namespace

Result<Json> steam_accounts(const Context& ctx) {
    State state = load_state(ctx.folders);
    // A failed lookup does not fail the command; it only leaves every entry with selected set to
    // false.
    auto active = active_steam_account(ctx.folders, state.steam_id_override);
    Json list = Json::array();
    for (const auto& login : read_login_users(ctx.folders)) {
        Json j;
        // Sent as text because a JavaScript number is exact only up to 2^53, which has 16 digits,
        // while these IDs have 17.
        j["steamId"] = std::to_string(login.steam_id);
        j["personaName"] = login.persona_name;
        j["accountName"] = login.account_name;
        j["mostRecent"] = login.most_recent;
        j["selected"] = active.has_value() && *active == login.steam_id;
        list.push_back(std::move(j));
    }
    return list;
}

Result<Json> set_steam_account(const Context& ctx, const std::optional<std::string>& steam_id) {
    std::optional<std::uint64_t> chosen;
    if (steam_id) {
        std::string_view text = trim_unicode_space(*steam_id);
        // Missing or blank text leaves chosen empty, which clears the override and returns to
        // automatic detection.
        if (!text.empty()) {
            chosen = parse_u64_decimal(text);
            if (!chosen) return fail(user_message_error("That is not a SteamID. It is a 17-digit number."));
        }
    }
    CVH_TRY(update_state(ctx.folders, [&](State& state) -> Status {
        // The override must be stored before binding, since bind_active reads it from this same
        // state.
        state.steam_id_override = chosen;
        bind_active(ctx.folders, state);
        return {};
    }));
    return Json(nullptr);
}

Result<Json> set_account_username(const Context& ctx, const std::string& name) {
    // Checked before the update starts, so a rejected name leaves the record untouched.
    const std::string valid = CVH_TRY(validate_username(name));
    CVH_TRY(update_state(ctx.folders, [&](State& state) -> Status {
        bind_active(ctx.folders, state);
        set_account_name(state, valid);
        return {};
    }));
    return Json(valid);
}

Result<Json> rename_account_username(const Context& ctx, const std::string& name) {
    const std::string valid = CVH_TRY(validate_username(name));
    CVH_TRY(update_state(ctx.folders, [&](State& state) -> Status {
        bind_active(ctx.folders, state);
        // A name the account already knows is simply selected, and the previous name is not
        // forgotten. Only an unknown name is treated as a rename.
        if (is_known_account_name(state, valid)) {
            set_account_name(state, valid);
        } else {
            // Staff renamed the account on the server: the old name is gone for good, and the
            // new one is confirmed only by a join the server accepts.
            if (state.account_username) {
                // A copy, because forget_account_name works on the very state that holds the
                // original string.
                std::string old = *state.account_username;
                forget_account_name(state, old);
            }
            state.account_username = valid;
            state.account_confirmed = false;
        }
        return {};
    }));
    return Json(valid);
}

Result<Json> mods_open_item(const Context& ctx, const std::string& id) {
    CVH_TRY(open_workshop_item(ctx, id));
    return Json(nullptr);
}

Result<Json> mods_report_for(const Context& ctx, const WorkshopRequirement& requirement) {
    return to_json(read_workshop_state(ctx.folders, requirement));
}

Result<Json> mods_open_collection_for(const Context& ctx, const WorkshopRequirement& requirement) {
    CVH_TRY(open_workshop_collection(ctx, requirement));
    return Json(nullptr);
}

Result<Json> mods_report(const Context& ctx) {
    // A failed fetch or verification ends the command here, so no requirement is ever taken from
    // an unverified manifest.
    const auto manifest = CVH_TRY(payload::fetch_verified_manifest(ctx));
    return mods_report_for(ctx, workshop_requirement(manifest));
}

Result<Json> mods_open_collection(const Context& ctx) {
    const auto manifest = CVH_TRY(payload::fetch_verified_manifest(ctx));
    return mods_open_collection_for(ctx, workshop_requirement(manifest));
}

}  // namespace cvh::steam
