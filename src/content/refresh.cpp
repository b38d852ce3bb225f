#include "content/refresh.hpp"

#include <system_error>

#include <fmt/format.h>

#include "content/films_choice.hpp"
#include "content/films_index.hpp"
#include "content/films_sync.hpp"
#include "content/press_sync.hpp"
#include "core/session_log.hpp"
#include "platform/detached_thread.hpp"

namespace cvh::content {
namespace {

constexpr std::uint64_t kInGameRate = 2'097'152;

// Waits `total`; false once the flag is set. The wait itself ends at the stop, so the
// thread sleeps through the whole wait rather than waking now and then to look: while the
// game runs, such wake-ups would be a large part of what the launcher costs.
bool wait_or_stop(const Context& ctx, const StopToken& stop, std::chrono::milliseconds total) {
    if (stop.stop_requested()) return false;
    return ctx.clock->sleep_for(total, stop) && !stop.stop_requested();
}

template <class F>
void spawn_named(const Context& ctx, const char* name, F body) {
    try {
        platform::start_detached(name, std::move(body));
    } catch (const std::system_error& e) {
        append_session_log(ctx, "press", fmt::format("refresh not started: {}", e.code().message()));
    }
}

}  // namespace

void press_refresh_loop(const Context& ctx, const StopToken& stop) {
    if (!wait_or_stop(ctx, stop, ctx.timings.press_first_wait)) return;
    for (;;) {
        log_press_outcome(ctx, sync_press_library(ctx));
        if (!wait_or_stop(ctx, stop, ctx.timings.press_period)) return;
    }
}

void films_refresh_loop(const Context& ctx, const StopToken& stop, const std::filesystem::path& install) {
    if (!wait_or_stop(ctx, stop, ctx.timings.films_first_wait)) return;
    for (;;) {
        // Read afresh each run, so an answer changed during the game counts at the next one.
        const FilmsChoice choice = read_films_choice(ctx.folders);
        if (choice.background == true) {
            if (auto films = sync_films_index(ctx); !films) {
                append_session_log(ctx, "films",
                                   fmt::format("in session: not updated: {}", launch_error_text(films.error())));
            } else {
                const auto chosen = choose_films(*films, choice.skip_copyrighted == true);
                const SyncOptions options{Throttle{stop, kInGameRate}, true, false};
                auto report = sync_films(ctx, install, chosen, options, null_progress());
                if (!report)
                    append_session_log(ctx, "films",
                                       fmt::format("in session: not updated: {}", launch_error_text(report.error())));
                else if (report->downloaded > 0 || !report->failed.empty())
                    append_session_log(ctx, "films", fmt::format("in session: {}", films_report_text(*report)));
            }
        }
        if (!wait_or_stop(ctx, stop, ctx.timings.films_period)) return;
    }
}

void spawn_press_refresh(const Context& ctx, StopToken stop) {
    spawn_named(ctx, "press-refresh", [ctx, stop = std::move(stop)] { press_refresh_loop(ctx, stop); });
}

void spawn_films_refresh(const Context& ctx, StopToken stop, std::filesystem::path install) {
    spawn_named(ctx, "films-refresh", [ctx, stop = std::move(stop), install = std::move(install)] {
        films_refresh_loop(ctx, stop, install);
    });
}

}  // namespace cvh::content
