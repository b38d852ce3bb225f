#pragma once
// One link session: the connection from the game-side mod, from its handshake (the link
// key) to its end, with the cast and the watches the game asks for.
//
// Kinds from the game: 1 Hello, 2 CastStart, 3 CastVideo, 4 CastAudio, 5 CastStop,
// 6 WatchStart, 7 WatchStop. To the game: 65 HelloReply, 66 WatchVideo, 67 WatchAudio,
// 68 Text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "core/stop.hpp"
#include "live/cast_encoder.hpp"
#include "live/channel.hpp"
#include "live/mpsc.hpp"
#include "live/link.hpp"

namespace cvh::live {

enum class LinkKind : std::uint8_t {
    Hello = 1,
    CastStart = 2,
    CastVideo = 3,
    CastAudio = 4,
    CastStop = 5,
    WatchStart = 6,
    WatchStop = 7,
    HelloReply = 65,
    WatchVideo = 66,
    WatchAudio = 67,
    Text = 68,
};

// The cast thread's input (CastInput, cast_encoder.hpp) waits in a queue of 3.
inline constexpr std::size_t cast_queue_items = 3;

// "v1.<stream id>.<digits>.<64 bytes>", and no control bytes anywhere (the token becomes
// an HTTP header value).
bool is_cast_token(std::string_view token);
// 32 characters of 0-9 and a-f.
bool is_stream_id(std::string_view id);

using BusyCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using FinishedFlag = std::shared_ptr<std::atomic<bool>>;

// The bodies the session runs on its "live-cast" and "live-watch" threads. An empty one
// counts as a thread that could not be started: its handle stays, its input is dropped.
struct LiveHooks {
    std::function<void(const Context& ctx, LinkSender sender, std::shared_ptr<Channel<CastInput>> input, std::string relay,
                       std::string token, std::string stream_id, BusyCounter busy, std::uint16_t fps)>
        run_cast;
    std::function<void(const Context& ctx, LinkSender sender, std::string relay, std::string stream_id,
                       StopToken stop, FinishedFlag finished)>
        run_watch;
};
std::shared_ptr<const LiveHooks> production_live_hooks();

struct LinkState;

// Body of the thread "live-session" for one accepted connection `fd` (added to the
// link's sockets, which close it, and entered among the link's pending handshakes, which
// it leaves once it has proved the key or failed to). What the session starts (its
// writer, the stoppers of its cast and watches) runs on the link's threads.
void serve_live_connection(const std::shared_ptr<LinkState>& link, std::string key, LinkSocket fd);

}  // namespace cvh::live
