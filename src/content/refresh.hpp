#pragma once
// The two background threads that keep the press pages and the cinema videos current
// while the game runs. Both wait on ctx.clock and end as soon as the session's stop flag
// is set (a run under way finishes first); nobody joins them.

#include <filesystem>

#include "core/context.hpp"

namespace cvh::content {

// The loops themselves, run on the calling thread until `stop` is set.
// press: first wait ctx.timings.press_first_wait, then a sync and its log line every
// press_period. films: first wait films_first_wait, then every films_period, when the
// player allows background downloads: index, choice, install at 2 MiB/s with the stop
// flag, no stale removal; logged under "films" only when something happened.
void press_refresh_loop(const Context& ctx, const StopToken& stop);
void films_refresh_loop(const Context& ctx, const StopToken& stop, const std::filesystem::path& install);

// Start the loops on detached threads named "press-refresh" and "films-refresh". A
// thread that cannot start is logged "refresh not started: {}" under "press".
void spawn_press_refresh(const Context& ctx, StopToken stop);
void spawn_films_refresh(const Context& ctx, StopToken stop, std::filesystem::path install);

}  // namespace cvh::content
