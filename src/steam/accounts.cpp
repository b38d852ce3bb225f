/*
 * Works out which Steam account is in use and ties the saved state record to it. Login records are
 * parsed one at a time from Steam's login file and sorted so that the front one is the best guess.
 * The account lookup falls back to that guess when neither an override nor the registry gives an
 * answer, and the state loader binds the record to whatever the lookup returns. Nothing is cached
 * here, so a change of account in Steam shows on the next call.
 */
#include "steam/accounts.hpp"

#include <algorithm>

#include "core/identity.hpp"
#include "platform/steam_registry.hpp"
#include "steam/folders.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cvh::steam {

namespace {
constexpr const char* kNoAccount =
    "Could not work out which Steam account you are using. Open Steam and sign in, or choose "
    "your account under Details.";

std::string string_or_empty(const VdfValue& node, std::string_view key) {
    const std::string* s = vdf_find_string(node, key);
    return s ? *s : std::string{};
}
}  // namespace

// The key must be a decimal number above kSteamIdBase, or there is no login. Missing names become
// empty strings, and a missing or malformed timestamp becomes 0, so an incomplete record is still
// listed.
std::optional<SteamLogin> parse_login_user(std::string_view key, const VdfValue& value) {
    auto id = parse_u64_decimal(trim_unicode_space(key));
    if (!id || *id <= kSteamIdBase) return std::nullopt;
    SteamLogin login;
    login.steam_id = *id;
    login.account_name = string_or_empty(value, "AccountName");
    login.persona_name = string_or_empty(value, "PersonaName");
    const std::string* most_recent = vdf_find_string(value, "MostRecent");
    const std::string* auto_login = vdf_find_string(value, "AutoLogin");
    login.most_recent = (most_recent && *most_recent == "1") || (auto_login && *auto_login == "1");
    if (const std::string* ts = vdf_find_string(value, "Timestamp"))
        login.timestamp = parse_u64_decimal(*ts).value_or(0);
    return login;
}

std::vector<SteamLogin> read_login_users(const Folders& folders) {
    std::vector<SteamLogin> list;
    auto root = steam_root_dir(folders);
    if (!root) return list;
    auto text = read_utf8_file(*root / "config" / "loginusers.vdf");
    if (!text) return list;
    VdfValue tree = parse_vdf(*text);
    const VdfValue* users = vdf_find(tree, "users");
    if (!users || !users->is_object()) return list;
    for (const auto& [key, child] : *users->as_object())
        if (auto login = parse_login_user(key, child)) list.push_back(std::move(*login));
    // The flag outranks the time: a flagged login with timestamp 5 comes before an unflagged one
    // with 900. The stable sort is what keeps ties in file order.
    std::stable_sort(list.begin(), list.end(), [](const SteamLogin& a, const SteamLogin& b) {
        if (a.most_recent != b.most_recent) return a.most_recent;
        return a.timestamp > b.timestamp;
    });
    return list;
}

Result<std::uint64_t> active_steam_account(const Folders& folders, std::optional<std::uint64_t> override_id) {
    if (override_id) return *override_id;
    if (auto key = platform::open_registry_key(folders, platform::RegistryRoot::CurrentUser,
                                               "Software\\Valve\\Steam\\ActiveProcess")) {
        // ActiveUser holds the 32-bit account number, so 42 gives 76561197960265770. A 0 names no
        // account and falls through to the login records.
        if (auto user = platform::read_registry_dword(*key, "ActiveUser"); user && *user != 0)
            return kSteamIdBase + *user;
    }
    auto logins = read_login_users(folders);
    if (!logins.empty()) return logins.front().steam_id;
    return fail(user_message_error(kNoAccount));
}

std::optional<std::uint32_t> steam_account_number(std::uint64_t steam_id) {
    // The first test also keeps the unsigned subtraction from wrapping. kSteamIdBase + 1 gives 1,
    // while kSteamIdBase + 4294967296 no longer fits 32 bits and gives nothing.
    if (steam_id <= kSteamIdBase || steam_id - kSteamIdBase > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(steam_id - kSteamIdBase);
}

State load_state_bound(const Folders& folders) {
    State state = load_state(folders);
    auto account = active_steam_account(folders, state.steam_id_override);
    if (!account) return state;
    // Binding a copy first shows whether anything would change, so an already bound record is
    // returned without a write.
    State probe = state;
    if (!bind_identity(probe, *account)) return state;
    // Bind on the record as it is now, so a change saved meanwhile by another command stays.
    auto bound = update_state(folders, [&](State& s) -> Status {
        // The account is worked out again because the override in the fresh record may differ from
        // the one read above.
        if (auto again = active_steam_account(folders, s.steam_id_override)) bind_identity(s, *again);
        return {};
    });
    // When saving fails, the caller still gets the bound copy, though the file keeps the old
    // binding.
    return bound ? std::move(*bound) : probe;
}

}  // namespace cvh::steam
