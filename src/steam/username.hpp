#pragma once
// The player's username on the server: the rules a name must meet, and storing it
// against the Steam account in use.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/state.hpp"

namespace cvh::steam {

// The trimmed name, or Message with the first rule it breaks.
Result<std::string> validate_username(std::string_view input);
bool is_known_account_name(const State& state, std::string_view name);
// Makes `name` the account's username; confirmed when it is one of the known names.
void set_account_name(State& state, const std::string& name);

}  // namespace cvh::steam
