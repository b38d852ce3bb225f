#pragma once
// The watch pipeline (thread "live-watch"): follows one stream on the relay, fetching its
// segments in order, and hands them to the player (watch_player.hpp) through a channel of
// 6 messages.
//
// Where it starts: one segment behind the newest the relay holds. When the relay is 6 or
// more segments ahead at a head refresh it skips to one behind the newest (Reset). It
// ends with End once the stream has ended and its last segment was fetched, on the stop
// flag, or when the player has gone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/stop.hpp"
#include "live/channel.hpp"
#include "live/link.hpp"
#include "live/watch_player.hpp"

namespace cvh::live {

class RelayClient;

inline constexpr std::size_t watch_queue_items = 6;
// The relay this many segments ahead at a head refresh makes the fetcher skip ahead.
inline constexpr std::int64_t watch_skip_behind = 6;

// Closes the sending side of `out` when it returns.
void fetch_segments(const Context& ctx, const RelayClient& client, const std::string& stream_id, const StopToken& stop,
                    const LinkSender& sender, const std::shared_ptr<Channel<WatchMsg>>& out);

// Body of the thread "live-watch": runs the fetcher and the player until both have
// finished, then sets `finished`. `stop` is the watch's own flag.
void run_watch_thread(const Context& ctx, LinkSender sender, std::string relay, std::string stream_id, StopToken stop,
                      std::shared_ptr<std::atomic<bool>> finished);

}  // namespace cvh::live
