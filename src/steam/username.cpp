/*
 * Checks a typed username against the naming rules and stores an account name in the launcher's
 * State. validate_username only returns the trimmed name; set_account_name does not check its
 * input, so validation belongs before it.
 */
#include "steam/username.hpp"

#include <fmt/format.h>

#include "core/identity.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cvh::steam {

Result<std::string> validate_username(std::string_view input) {
    std::string_view name = trim_unicode_space(input);
    // Lengths count decoded characters, not bytes: a lone accented letter of two bytes is still
    // too short. Past the ASCII check below, bytes and characters coincide, which the byte-wise
    // loop and the five-byte prefix test rely on.
    std::u32string chars = decode_utf8(name);
    if (chars.empty()) return fail(user_message_error("Enter a username."));
    if (chars.size() < 2) return fail(user_message_error("That name is too short. Use at least 2 characters."));
    if (chars.size() > 50) return fail(user_message_error("That name is too long. Use at most 50 characters."));
    for (char32_t c : chars)
        if (c > 0x7F)
            return fail(user_message_error(
                "Use plain English letters and numbers. Accents and other scripts are refused by the server."));
    for (char32_t c : chars)
        if (c < 0x20 || c == 0x7F)
            return fail(user_message_error("That name contains a character the server refuses."));
    constexpr std::string_view forbidden = ";@$,\\/.'?\"#";
    for (char c : name)
        if (forbidden.find(c) != std::string_view::npos)
            return fail(user_message_error(fmt::format("The server does not allow '{}' in a name.", c)));
    if (name.size() >= 5 && names_match(name.substr(0, 5), "admin"))
        return fail(user_message_error("Names starting with 'admin' are reserved."));
    return std::string(name);
}

bool is_known_account_name(const State& state, std::string_view name) {
    for (const auto& known : known_account_names(state))
        if (names_match(known, name)) return true;
    return false;
}

void set_account_name(State& state, const std::string& name) {
    // The confirmed name is remembered before it is replaced and before the lookup below, so that
    // lookup already sees the updated list.
    if (state.account_confirmed && state.account_username) {
        std::string current = *state.account_username;
        remember_account_name(state, current);
    }
    bool confirmed = is_known_account_name(state, name);
    state.account_username = name;
    state.account_confirmed = confirmed;
}

}  // namespace cvh::steam
