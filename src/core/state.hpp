#pragma once
// The launcher state kept in state.json in the data folder, and its store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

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

// The JSON form of the records: keys in file order; only the keys a record cannot do
// without are required. Every std::optional member may be null.
inline auto json_record(std::type_identity<JarFingerprint>) {
    using namespace json;
    return record<JarFingerprint>("JarFingerprint", required("sha256", &JarFingerprint::sha256),
                                  required("size", &JarFingerprint::size),
                                  required("mtime_millis", &JarFingerprint::mtime_millis));
}
inline auto json_record(std::type_identity<ActivePatch>) {
    using namespace json;
    return record<ActivePatch>("ActivePatch", optional("json_path", &ActivePatch::json_path),
                               optional("backup_path", &ActivePatch::backup_path),
                               optional("original_sha256", &ActivePatch::original_sha256),
                               optional("installed_files", &ActivePatch::installed_files),
                               required("build", &ActivePatch::build),
                               required("patched_at_millis", &ActivePatch::patched_at_millis));
}
inline auto json_record(std::type_identity<SavedIdentity>) {
    using namespace json;
    return record<SavedIdentity>("SavedIdentity", optional("username", &SavedIdentity::username),
                                 optional("confirmed", &SavedIdentity::confirmed),
                                 optional("names", &SavedIdentity::names));
}
inline auto json_record(std::type_identity<ServerOverride>) {
    using namespace json;
    return record<ServerOverride>("ServerOverride", required("host", &ServerOverride::host),
                                  required("connect_port", &ServerOverride::connect_port),
                                  required("query_port", &ServerOverride::query_port));
}
inline auto json_record(std::type_identity<Applied>) {
    using namespace json;
    return record<Applied>("Applied", optional("written", &Applied::written),
                           optional("previous", &Applied::previous));
}
inline auto json_record(std::type_identity<State>) {
    using namespace json;
    return record<State>(
        "State", optional("install_dir", &State::install_dir), optional("installed_build", &State::installed_build),
        optional("jar", &State::jar), optional("active_patch", &State::active_patch),
        optional("account_username", &State::account_username),
        optional("account_confirmed", &State::account_confirmed), optional("account_names", &State::account_names),
        optional("identity_steam_id", &State::identity_steam_id), optional("identities", &State::identities),
        optional("steam_id_override", &State::steam_id_override),
        optional("role_grants_debug", &State::role_grants_debug), optional("role_name", &State::role_name),
        optional("allow_debug", &State::allow_debug), optional("launch_debug", &State::launch_debug),
        optional("server_override", &State::server_override),
        optional("performance_mode", &State::performance_mode));
}

// <data folder>/state.json.
std::filesystem::path state_file_path(const Folders& folders);
// state_file_path() with ".bad" appended: where a present but unusable state.json is kept
// (replacing an older one) before load_state answers the default record.
std::filesystem::path state_bad_file_path(const Folders& folders);

// The record in state.json. Never fails: a missing file gives the default record, and so
// does a file that is not a valid record (its bytes are first kept as state.json.bad).
// A file that is there but cannot be read (no permission, an I/O error, too many open
// files) also answers the default, but then every save that would replace state.json is
// refused until a load reads it again: a passing read failure must never erase the
// active patch or the identities. Loads and saves are serialised inside the process.
State load_state(const Folders& folders);
// Replaces state.json with the record in one step (temporary sibling, flushed, renamed),
// so no reader ever sees a torn file. A path without a UTF-8 form fails with
// "state.json is not valid JSON: path contains invalid UTF-8 characters" and leaves the
// file as it was.
Status save_state(const Folders& folders, const State& state);
// One read-modify-write under the store's lock: loads the record, lets `change` edit it
// and saves it, with no other load or save of this process in between, so two commands
// that change different fields at once both keep their change. `change` failing leaves
// the file untouched and is the answer. Answers the record as saved. A file that cannot
// be read is not replaced (the read's error is the answer).
Result<State> update_state(const Folders& folders, const std::function<Status(State&)>& change);

// state.json's exact file form and its reader, without touching the file.
JsonResult<std::string> render_state(const State& state);
JsonResult<State> parse_state(std::string_view bytes);

}  // namespace cvh
