#pragma once
// The command dispatcher: one row per page command (name, arguments in reading order,
// body, kind), and `Dispatcher::handle_invoke`, the shell's command handler. Every body but
// the window-bound ones runs as a task on a thread pool, so the event-loop thread never
// waits on the network, on files or on the game. Each kind of task has a pool of its own,
// so no number of slow downloads can keep a settings change or a restore from running.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/args.hpp"
#include "core/error.hpp"
#include "core/context.hpp"
#include "shell/shell.hpp"

namespace cvh::app {

// A task body: the call's context (with the caller's application handle) and the read arguments.
using TaskBody = std::function<Result<Json>(const Context&, const ArgValues&)>;
// A body answered on the calling (event-loop) thread against the calling window.
using WindowBody = std::function<Result<Json>(WindowOps&, const ArgValues&)>;

// Which pool a task body runs on.
enum class TaskKind {
    // Touches only local files and the desktop (settings, accounts, restore, opening a
    // link): quick, never waits on the network or on the player.
    Local,
    // May wait on something outside the machine's files: a server (the manifest, the
    // news, the server query), as long as a slow one keeps trickling, or the player
    // answering the folder dialog.
    Network,
    // Holds its thread for a whole game session (play).
    Session,
};

struct CommandRow {
    std::string_view name;
    std::vector<ArgSpec> args;  // read in this order, before the body runs
    TaskBody body;              // set for task commands
    WindowBody window_body;     // set for commands answered inline on the calling window
    // A row that does not say otherwise is taken to wait on the network, so a body that
    // does can never hold a thread the local commands need.
    TaskKind kind = TaskKind::Network;
};

// ---- Building rows -------------------------------------------------------------------
// A row names its arguments with typed specs, and the body takes exactly those types after
// the Context, e.g.
//     command("set_server_override", set_server_override,
//             text("host"), u16("connectPort"), u16("queryPort")),
// The body returns Result<T> for any T the answer can be made from (Json, bool, text,
// optional values, anything with a to_json) or Status for a null answer.

template <class T>
struct Arg {
    std::string_view key;
};
constexpr Arg<std::string> text(std::string_view key) { return {key}; }
constexpr Arg<std::optional<std::string>> optional_text(std::string_view key) { return {key}; }
constexpr Arg<bool> boolean(std::string_view key) { return {key}; }
constexpr Arg<std::uint32_t> u32(std::string_view key) { return {key}; }
constexpr Arg<std::uint16_t> u16(std::string_view key) { return {key}; }
constexpr Arg<double> number(std::string_view key) { return {key}; }

namespace detail {

template <class T>
constexpr ArgKind kind_of() {
    if constexpr (std::is_same_v<T, std::string>) return ArgKind::Text;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return ArgKind::OptionalText;
    else if constexpr (std::is_same_v<T, bool>) return ArgKind::Bool;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return ArgKind::U32;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return ArgKind::U16;
    else {
        static_assert(std::is_same_v<T, double>, "unsupported argument type");
        return ArgKind::Number;
    }
}

template <class T>
Json to_answer(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, Json>) {
        return std::forward<T>(value);
    } else if constexpr (requires { value.has_value(); *value; } && !std::is_same_v<V, std::string>) {
        if (!value.has_value()) return Json(nullptr);
        return to_answer(*std::forward<T>(value));
    } else {
        return Json(std::forward<T>(value));
    }
}

template <class R>
Result<Json> answer_of(R&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return Json(nullptr);
    } else {
        return to_answer(std::move(*result));
    }
}

template <class... T, class F, std::size_t... I>
Result<Json> call_with(const F& body, auto& first, const ArgValues& values, std::index_sequence<I...>) {
    return answer_of(body(first, std::get<T>(values[I])...));
}

}  // namespace detail

template <class F, class... T>
CommandRow command(std::string_view name, F body, Arg<T>... args) {
    CommandRow row{name, {ArgSpec{args.key, detail::kind_of<T>()}...}, {}, {}};
    row.body = [body = std::move(body)](const Context& ctx, const ArgValues& values) -> Result<Json> {
        return detail::call_with<T...>(body, ctx, values, std::index_sequence_for<T...>{});
    };
    return row;
}

// The kind of a row: local(command(...)), network(command(...)), session(command(...)).
inline CommandRow with_kind(CommandRow row, TaskKind kind) {
    row.kind = kind;
    return row;
}
inline CommandRow local(CommandRow row) { return with_kind(std::move(row), TaskKind::Local); }
inline CommandRow network(CommandRow row) { return with_kind(std::move(row), TaskKind::Network); }
inline CommandRow session(CommandRow row) { return with_kind(std::move(row), TaskKind::Session); }

template <class F, class... T>
CommandRow window_command(std::string_view name, F body, Arg<T>... args) {
    CommandRow row{name, {ArgSpec{args.key, detail::kind_of<T>()}...}, {}, {}};
    row.window_body = [body = std::move(body)](WindowOps& window, const ArgValues& values) -> Result<Json> {
        return detail::call_with<T...>(body, window, values, std::index_sequence_for<T...>{});
    };
    return row;
}

// ---- Dispatching -----------------------------------------------------------------------

// The answer of a window-bound command called from a web view that no window holds.
inline constexpr std::string_view kNotAWindowText = "the calling web view is not held by a window";

// Threads of each pool, at most. A pool starts a thread when a task finds none free and
// lets it go after a while without work; beyond its limit, tasks wait their turn in order.
//   local:   quick bodies only, so a few threads always have one free.
//   network: every task of a fetch holds its thread for the fetch's whole length, its
//            pauses between attempts included, and a trickling server can make that
//            minutes. Concurrent manifest fetches share one request, but each waiting call
//            still holds its thread. Such waits fill this pool at worst, never another.
//   session: play runs one session at a time; the second thread answers (refuses) a
//            second Play while the first runs.
struct TaskThreads {
    std::size_t local = 4;
    std::size_t network = 64;
    std::size_t session = 2;
};

class Dispatcher {
public:
    // `base` is the context every body gets; each call's application handle replaces its
    // `app`, and the dispatcher's own stop token its `stop`.
    Dispatcher(Context base, std::vector<CommandRow> table, TaskThreads threads = {});
    // Asks every task to stop and waits for them all. The launcher never destroys its
    // dispatcher: it calls shutdown() and ends the process.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The shell's command handler; see InvokeHandler. Never blocks on a task body.
    bool handle_invoke(shell::InvokeCall& call);

    shell::InvokeHandler handler() {
        return [this](shell::InvokeCall& call) { return handle_invoke(call); };
    }

    // Asks every task to stop (through ctx.stop) and waits until no task is left, queued or
    // running, or until `grace` has passed. Answers whether none is left. Tasks still
    // running keep running; calls after it still run, with the stop already asked.
    bool shutdown(std::chrono::milliseconds grace);

private:
    struct Runtime;
    Context base_;
    std::vector<CommandRow> table_;
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace cvh::app
