#pragma once
// The launcher state kept in state.json in the data folder, and its store.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace cvh {

using u128 = unsigned __int128;

struct JarFingerprint {
    std::string sha256;
    std::uint64_t size = 0;
    u128 mtime_millis = 0;
    bool operator==(const JarFingerprint&) const = default;
};

struct ActivePatch {
    std::optional<std::filesystem::path> json_path;
    std::optional<std::filesystem::path> backup_path;
    std::optional<std::string> original_sha256;
    std::vector<std::string> installed_files;
    std::uint64_t build = 0;
    u128 patched_at_millis = 0;
    bool operator==(const ActivePatch&) const = default;
};

struct SavedIdentity {
    std::optional<std::string> username;
    bool confirmed = false;
    std::vector<std::string> names;
    bool operator==(const SavedIdentity&) const = default;
};

struct ServerOverride {
    std::string host;
    std::uint16_t connect_port = 0;
    std::uint16_t query_port = 0;
    bool operator==(const ServerOverride&) const = default;
};

struct Applied {
    // std::string compares as unsigned bytes, so these maps keep byte order.
    std::map<std::string, std::string> written;
    std::map<std::string, std::optional<std::string>> previous;
    bool operator==(const Applied&) const = default;
};

// A default-constructed State is the default record.
struct State {
    std::optional<std::filesystem::path> install_dir;
    std::optional<std::uint64_t> installed_build;
    std::optional<JarFingerprint> jar;
    std::optional<ActivePatch> active_patch;
    std::optional<std::string> account_username;
    bool account_confirmed = false;
    std::vector<std::string> account_names;
    std::optional<std::uint64_t> identity_steam_id;
    std::map<std::string, SavedIdentity> identities;
    std::optional<std::uint64_t> steam_id_override;
    std::optional<bool> role_grants_debug;
    std::optional<std::string> role_name;
    bool allow_debug = false;
    bool launch_debug = false;
    std::optional<ServerOverride> server_override;
    std::optional<Applied> performance_mode;
    bool operator==(const State&) const = default;
};

// launcher_data_dir()/state.json, asked afresh on every call.
std::filesystem::path state_file_path();
// The record in state.json, or the default record when there is no usable file. Never fails.
State load_state();
// Replaces state.json with the record.
Status save_state(const State& state);

}  // namespace cvh
