#include "core/state.hpp"

#include <mutex>

#include "core/paths.hpp"

namespace cvh {

namespace {
// Loads and saves of this process follow each other, never overlap.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::filesystem::path state_file_path() { return launcher_data_dir() / "state.json"; }

std::filesystem::path state_bad_file_path() {
    auto p = state_file_path();
    p += ".bad";
    return p;
}

JsonResult<std::string> render_state(const State& state) { return json::to_text(state, json::Style::Pretty); }

JsonResult<State> parse_state(std::string_view bytes) { return json::parse<State>(bytes); }

State load_state() {
    std::lock_guard lock(store_mutex());
    const auto path = state_file_path();
    auto bytes = read_file(path);
    if (!bytes) return State{};
    auto state = parse_state(*bytes);
    if (state) return std::move(*state);
    // Present but unusable: keep a copy of its bytes as state.json.bad (replacing an older
    // one) so that the next save does not destroy the only copy of the active patch and the
    // identities. state.json itself stays as it is until the next save; a failure to keep
    // the copy changes nothing else.
    (void)write_file_replace(state_bad_file_path(), *bytes);
    return State{};
}

Status save_state(const State& state) {
    std::lock_guard lock(store_mutex());
    const auto path = state_file_path();
    if (path.has_parent_path()) {
        if (auto ec = ensure_dir(path.parent_path())) return fail(error_from_io(ec));
    }
    auto text = render_state(state);
    if (!text) return fail(error_from_json_file("state.json", text.error()));
    return write_file_replace(path, *text);
}

}  // namespace cvh
