#include "play/process.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace cvh::play {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

bool is_game_name(std::string_view name) {
    return ascii_iequals(name, "ProjectZomboid64") || ascii_iequals(name, "ProjectZomboid64.exe");
}

bool has_game_name(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return is_game_name(n); });
}

// Whether a followed process still runs the game's program. A child the game forks runs
// it too until its exec (a crash reporter, a browser for a link, Steam's restart of the
// game), and whatever it becomes then must not stand for the game for as long as it lives.
bool still_the_game(const ProcessHandle& process) {
    const auto names = process.names();
    return names && has_game_name(*names);
}

struct FoundGame {
    std::uint32_t pid = 0;
    std::unique_ptr<ProcessHandle> handle;  // none where the system cannot follow it
};

// The first listed process named as the game that is still the game when it is opened: an
// entry can be stale by then (its process started another program, or ended and its id
// went to another).
std::optional<FoundGame> find_game(const Context& ctx) {
    for (const auto& p : ctx.platform->processes()) {
        if (!has_game_name(p.names)) continue;
        auto handle = ctx.platform->open_process(p.pid);
        if (!handle) return FoundGame{p.pid, nullptr};  // the list's word is all there is
        if (still_the_game(*handle)) return FoundGame{p.pid, std::move(handle)};
    }
    return std::nullopt;
}

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<seconds>(d).count());
}

// Whether the game runs: the process followed since it was found while it is still the
// game, else the list, since Steam's relaunch is another process.
bool game_present(const Context& ctx, ProcessWatch& watch) {
    if (watch.game && still_the_game(*watch.game)) return true;
    watch.game.reset();
    auto found = find_game(ctx);
    if (!found) return false;
    watch.game = std::move(found->handle);
    return true;
}

}  // namespace

std::optional<std::uint32_t> find_game_process(const Context& ctx) {
    auto found = find_game(ctx);
    if (!found) return std::nullopt;
    return found->pid;
}

bool is_game_running(const Context& ctx) { return find_game_process(ctx).has_value(); }

Status start_game_via_steam(const Context& ctx, const std::filesystem::path& steam,
                            const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"-applaunch", std::to_string(kGameAppId)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto pid = ctx.platform->spawn_detached(steam, args);
    if (!pid) {
        return fail(err::Io{fmt::format("could not start Steam ({}): {}", steam.string(),
                                        launch_error_text(pid.error()))});
    }
    append_session_log(ctx, "launch", fmt::format("asked Steam to start the game (pid {})", *pid));
    return {};
}

Status wait_for_game_process(const Context& ctx) {
    const auto deadline = ctx.clock->steady_now() + ctx.timings.start_wait;
    const auto timeout =
        err::GameStartTimeout{static_cast<std::uint64_t>(duration_cast<seconds>(ctx.timings.start_wait).count())};
    while (ctx.clock->steady_now() < deadline) {
        if (is_game_running(ctx)) return {};
        if (!ctx.clock->sleep_for(ctx.timings.start_poll, ctx.stop)) return fail(timeout);
    }
    return fail(timeout);
}

StampWaitOutcome wait_for_patch_stamp(const Context& ctx, ProgressSink& progress, ProcessWatch& watch) {
    static constexpr std::string_view kPresent = "Game running. Waiting for the patch stamp";
    static constexpr std::string_view kMissing =
        "Waiting for Steam to finish starting the game. Holding the patch in place";
    progress.step("running", kPresent);
    bool shown_missing = false;
    const auto deadline = ctx.clock->steady_now() + ctx.timings.stamp_wait;
    while (ctx.clock->steady_now() < deadline) {
        if (auto stamp = read_patch_stamp(ctx.folders)) {
            append_session_log(ctx, "stamp", fmt::format("stamp written by {}", stamp->origin));
            return {std::move(stamp), false};
        }
        if (watch_game_process(ctx, watch)) {
            append_session_log(ctx, "stamp", "gave up: the game is gone for good");
            return {std::nullopt, true};
        }
        if (watch.missing_since && !shown_missing) {
            progress.step("running", kMissing);
            shown_missing = true;
        } else if (!watch.missing_since && shown_missing) {
            progress.step("running", kPresent);
            shown_missing = false;
        }
        if (!ctx.clock->sleep_for(ctx.timings.stamp_poll, ctx.stop)) {
            append_session_log(ctx, "stamp", "gave up: the session was stopped");
            return {std::nullopt, false};
        }
    }
    append_session_log(ctx, "stamp",
                       fmt::format("gave up: {}s passed with the game still running and no stamp",
                                   whole_seconds(ctx.timings.stamp_wait)));
    return {std::nullopt, false};
}

bool watch_game_process(const Context& ctx, ProcessWatch& watch) {
    const auto now = ctx.clock->steady_now();
    if (game_present(ctx, watch)) {
        if (watch.missing_since) {
            auto gap = now - *watch.missing_since;
            double secs = gap.count() < 0 ? 0.0 : std::chrono::duration<double>(gap).count();
            watch.missing_since.reset();
            append_session_log(ctx, "process",
                               fmt::format("the game process is back after {:.1f}s; that gap was a relaunch, "
                                           "not the end of the session",
                                           secs));
        }
        return false;
    }
    if (!watch.missing_since) {
        watch.missing_since = now;
        append_session_log(ctx, "process",
                           "no game process found; holding the patch in place to see whether it comes back");
    }
    const auto since_launch = now - watch.launched_at;
    const auto missing_for = now - *watch.missing_since;
    if (since_launch >= ctx.timings.gone_after_launch && missing_for >= ctx.timings.gone_missing_for) {
        append_session_log(ctx, "process",
                           fmt::format("the game has been gone for {}s, {}s after the launch; treating the "
                                       "session as over",
                                       whole_seconds(ctx.timings.gone_missing_for), whole_seconds(since_launch)));
        return true;
    }
    return false;
}

}  // namespace cvh::play
