#include "core/state.hpp"

#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/paths.hpp"

namespace cvh {

namespace {

constexpr std::string_view kUnreadable =
    "state.json could not be read ({}), so the launcher will not replace it: that could erase the record of "
    "a patched game. Close any program that holds the file and try again.";

// Loads and saves of this process follow each other, never overlap. `blocked` holds the
// state files whose last read failed for a reason other than their absence.
struct Store {
    std::mutex mutex;
    std::map<std::filesystem::path, std::string> blocked;
};
Store& store() {
    static Store s;
    return s;
}

enum class ReadOutcome { Loaded, Missing, Unusable, Unreadable };

// Reads state.json with the store's lock held, and notes whether saves may replace it.
ReadOutcome read_locked(const Folders& folders, State& out, std::string* why) {
    auto& st = store();
    const auto path = state_file_path(folders);
    auto bytes = read_file(path);
    if (!bytes) {
        const std::error_code ec = bytes.error();
        if (ec == std::errc::no_such_file_or_directory) {
            st.blocked.erase(path);
            out = State{};
            return ReadOutcome::Missing;
        }
        std::string reason = launch_error_text(error_from_io(ec));
        if (why) *why = reason;
        st.blocked[path] = std::move(reason);
        out = State{};
        return ReadOutcome::Unreadable;
    }
    auto state = parse_state(*bytes);
    if (state) {
        st.blocked.erase(path);
        out = std::move(*state);
        return ReadOutcome::Loaded;
    }
    // Present but unusable: keep a copy of its bytes as state.json.bad (replacing an older
    // one) so that the next save does not destroy the only copy of the active patch and the
    // identities. state.json itself stays as it is until the next save. When even the copy
    // cannot be kept, the file is not replaced either.
    if (auto kept = write_file_replace(state_bad_file_path(folders), *bytes); !kept) {
        std::string reason = launch_error_text(kept.error());
        if (why) *why = reason;
        st.blocked[path] = std::move(reason);
    } else {
        st.blocked.erase(path);
    }
    out = State{};
    return ReadOutcome::Unusable;
}

Status save_locked(const Folders& folders, const State& state) {
    const auto path = state_file_path(folders);
    if (auto it = store().blocked.find(path); it != store().blocked.end())
        return fail(user_message_error(fmt::format(kUnreadable, it->second)));
    if (path.has_parent_path()) {
        if (auto ec = ensure_dir(path.parent_path())) return fail(error_from_io(ec));
    }
    auto text = render_state(state);
    if (!text) return fail(error_from_json_file("state.json", text.error()));
    return write_file_replace(path, *text);
}

}  // namespace

std::filesystem::path state_file_path(const Folders& folders) { return folders.data / "state.json"; }

std::filesystem::path state_bad_file_path(const Folders& folders) {
    auto p = state_file_path(folders);
    p += ".bad";
    return p;
}

JsonResult<std::string> render_state(const State& state) { return json::to_text(state, json::Style::Pretty); }

JsonResult<State> parse_state(std::string_view bytes) { return json::parse<State>(bytes); }

State load_state(const Folders& folders) {
    std::lock_guard lock(store().mutex);
    State state;
    (void)read_locked(folders, state, nullptr);
    return state;
}

Status save_state(const Folders& folders, const State& state) {
    std::lock_guard lock(store().mutex);
    return save_locked(folders, state);
}

Result<State> update_state(const Folders& folders, const std::function<Status(State&)>& change) {
    std::lock_guard lock(store().mutex);
    State state;
    std::string why;
    if (read_locked(folders, state, &why) == ReadOutcome::Unreadable)
        return fail(user_message_error(fmt::format(kUnreadable, why)));
    CVH_TRY(change(state));
    CVH_TRY(save_locked(folders, state));
    return state;
}

}  // namespace cvh
