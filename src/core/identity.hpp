#pragma once
// Binding the state's account fields to the Steam account in use, and the account's
// known usernames.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.hpp"

namespace cvh {

// ASCII case-insensitive: same length, equal bytes after A-Z fold to a-z.
bool names_match(std::string_view a, std::string_view b);

bool bind_identity(State& state, std::uint64_t steam_id);
std::vector<std::string> known_account_names(const State& state);
bool remember_account_name(State& state, std::string_view name);
bool forget_account_name(State& state, std::string_view name);

}  // namespace cvh
