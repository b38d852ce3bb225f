/*
 * Keeps the account names in State separate for each Steam id. bind_identity exchanges the active
 * username, confirmed flag and name list for those parked under another id; remember_account_name
 * and forget_account_name edit the active list. These functions change State in memory only and
 * answer whether they changed it.
 */
#include "core/identity.hpp"

#include <string>

#include "core/text.hpp"

namespace cvh {

namespace {
// The next name at or after `pos` that does not match `name`, moving `pos` past it.
std::optional<std::string> next_other_name(const std::vector<std::string>& names, std::size_t& pos,
                                           std::string_view name) {
    while (pos < names.size()) {
        // pos moves on before the test, so the next call resumes after the name returned.
        const std::string& candidate = names[pos++];
        if (!names_match(candidate, name)) return candidate;
    }
    return std::nullopt;
}
}  // namespace

bool names_match(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// A stored list wins; without one, a confirmed username counts as the only name, and an
// unconfirmed one is left out.
std::vector<std::string> known_account_names(const State& state) {
    if (!state.account_names.empty()) return state.account_names;
    if (state.account_username && state.account_confirmed) return {*state.account_username};
    return {};
}

bool bind_identity(State& state, std::uint64_t steam_id) {
    if (state.identity_steam_id == steam_id) return false;
    const std::string new_key = std::to_string(steam_id);
    if (state.identity_steam_id) {
        SavedIdentity parked{state.account_username, state.account_confirmed, known_account_names(state)};
        state.identities.insert_or_assign(std::to_string(*state.identity_steam_id), std::move(parked));
        // Taking the entry out leaves no parked copy of the identity that becomes active.
        auto node = state.identities.extract(new_key);
        if (node) {
            SavedIdentity& saved = node.mapped();
            state.account_username = std::move(saved.username);
            state.account_confirmed = saved.confirmed;
            state.account_names = std::move(saved.names);
        } else {
            state.account_username.reset();
            state.account_confirmed = false;
            state.account_names.clear();
        }
    } else {
        // With no id bound before, the current names pass to steam_id and replace anything parked
        // under it.
        state.identities.erase(new_key);
    }
    state.identity_steam_id = steam_id;
    return true;
}

bool remember_account_name(State& state, std::string_view name) {
    std::vector<std::string> names = known_account_names(state);
    bool replaced = false;
    for (auto& n : names) {
        if (names_match(n, name)) {
            // With "Bob" stored, "BOB" takes over its place with the new spelling.
            n = std::string(name);
            replaced = true;
            break;
        }
    }
    if (!replaced) names.emplace_back(name);
    // Compared with the stored list, so names that came from the username fallback still get
    // stored.
    if (names == state.account_names) return false;
    state.account_names = std::move(names);
    return true;
}

bool forget_account_name(State& state, std::string_view name) {
    const std::vector<std::string> known = known_account_names(state);
    std::vector<std::string> kept;
    std::size_t pos = 0;
    while (auto next = next_other_name(known, pos, name)) kept.push_back(std::move(*next));
    if (kept == state.account_names) return false;
    state.account_names = std::move(kept);
    return true;
}

}  // namespace cvh
