#pragma once
// Steam accounts that have signed in on this machine and the one in use now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/vdf.hpp"

namespace cvh::steam {

// SteamID64 of an individual account = base + its 32-bit account number.
inline constexpr std::uint64_t kSteamIdBase = 76561197960265728ULL;

struct SteamLogin {
    std::uint64_t steam_id = 0;
    std::string account_name;
    std::string persona_name;
    std::uint64_t timestamp = 0;
    bool most_recent = false;
    bool operator==(const SteamLogin&) const = default;
};

// <Steam>/config/loginusers.vdf: most recent first, then newest timestamp first; ties
// keep file order. Empty when there is nothing to read.
std::vector<SteamLogin> read_login_users(const Folders& folders);
std::optional<SteamLogin> parse_login_user(std::string_view key, const VdfValue& value);

// The override when set; else Steam's ActiveUser; else the first login record.
Result<std::uint64_t> active_steam_account(const Folders& folders, std::optional<std::uint64_t> override_id);

// The account number of an individual SteamID64 (its userdata folder name), if it is one.
std::optional<std::uint32_t> steam_account_number(std::uint64_t steam_id);

// load_state, then bound to the active Steam account (saved when that changed it, in one
// read-modify-write). Never fails.
State load_state_bound(const Folders& folders);

}  // namespace cvh::steam
