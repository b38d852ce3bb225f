#pragma once
// The watch pipeline (thread "live-watch"): follows one stream on the relay, fetching its
// segments in order, and hands them to the player through a channel of 6 messages.
//
// Where it starts: one segment behind the newest the relay holds. When the relay is 6 or
// more segments ahead at a head refresh it skips to one behind the newest (Reset). It
// ends with End once the stream has ended and its last segment was fetched, on the stop
// flag, or when the player has gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/stop.hpp"
#include "live/mpsc.hpp"
#include "live/link.hpp"

namespace cvh::live {

class RelayClient;

struct WatchSegment {
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> bytes;  // passed the segment reader's checks
};
struct WatchReset {};
struct WatchEnd {};
using WatchMsg = std::variant<WatchSegment, WatchReset, WatchEnd>;
inline constexpr std::size_t watch_queue_items = 6;
// The relay this many segments ahead at a head refresh makes the fetcher skip ahead.
inline constexpr std::int64_t watch_skip_behind = 6;

// The half that plays what the fetcher delivers, and the reader check a fetched segment
// must pass. An empty `accept` takes every body; an empty `play` drains the channel.
struct WatchPlayer {
    std::function<bool(std::span<const std::uint8_t>)> accept;
    std::function<void(mpsc::Receiver<WatchMsg> segments, const std::string& stream_id, const StopToken& stop,
                       const LinkSender& sender)>
        play;
};
WatchPlayer production_watch_player();

void fetch_segments(const Context& ctx, const RelayClient& client, const std::string& stream_id, const StopToken& stop,
                    const LinkSender& sender, mpsc::Sender<WatchMsg> out,
                    const std::function<bool(std::span<const std::uint8_t>)>& accept);

// Body of the thread "live-watch": runs the fetcher and the player until both have
// finished, then sets `finished`.
void run_watch_thread(const Context& ctx, LinkSender sender, std::string relay, std::string stream_id, StopToken stop,
                      std::shared_ptr<std::atomic<bool>> finished, const WatchPlayer& player);

}  // namespace cvh::live
