#pragma once
// The watch player: the half of a watch (thread "live-watch") that takes parsed segments
// from the fetcher, buffers a little, and releases each picture and sound block to the
// game at the moment that matches its stream time (pictures 150 ms after the sound of
// the same instant). Pictures are decoded with OpenH264 to RGBA (kind 66), sound blocks
// from IMA ADPCM (kind 67); status texts "watch.{id}=buffering|playing|ended" go out
// when the state changes.
//
// Seams: WatchMsgSource is where the fetcher's messages come from (Channel<WatchMsg>,
// capacity 6, through ChannelWatchInput in production); `send` takes one whole link frame
// for the game (kind, length, payload; what a LinkSender sends), a picture's decoded into
// it in place. Pacing uses
// ctx.clock; every sleep is cut into slices that look at ctx.stop, so a stream stamped far
// in the future never holds a stopping watch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "live/channel.hpp"
#include "live/segment.hpp"

namespace cvh::live {

inline constexpr std::uint8_t kLinkWatchVideo = 66;
inline constexpr std::uint8_t kLinkWatchAudio = 67;
inline constexpr std::uint8_t kLinkText = 68;

struct WatchReset {};
struct WatchEnd {};
using WatchMsg = std::variant<LiveSegment, WatchReset, WatchEnd>;

class WatchMsgSource {
public:
    virtual ~WatchMsgSource() = default;
    // Waits up to `timeout` for the next message.
    virtual ChannelResult receive_for(std::chrono::milliseconds timeout, WatchMsg& out) = 0;
    // Never waits (Timeout when nothing is waiting).
    virtual ChannelResult try_receive(WatchMsg& out) = 0;
};

class ChannelWatchInput final : public WatchMsgSource {
public:
    explicit ChannelWatchInput(std::shared_ptr<Channel<WatchMsg>> ch) : ch_(std::move(ch)) {}
    // The player's end closes the receiving side, so a waiting fetcher finishes.
    ~ChannelWatchInput() override { ch_->close_receiver(); }
    ChannelResult receive_for(std::chrono::milliseconds timeout, WatchMsg& out) override {
        return ch_->receive_for(timeout, out);
    }
    ChannelResult try_receive(WatchMsg& out) override { return ch_->try_receive(out); }

private:
    std::shared_ptr<Channel<WatchMsg>> ch_;
};

struct WatchPlayerTimings {
    std::chrono::milliseconds buffering_wait{500};  // one wait while buffering
    std::chrono::milliseconds gap_wait{50};         // how long a timeline waits for its next segment
    std::chrono::milliseconds late_limit{1000};     // lateness that moves the timeline
    std::chrono::milliseconds sleep_slice{100};     // longest single sleep between stop checks
    std::uint32_t picture_delay_ms = 150;           // pictures after the sound of the same instant
};

struct WatchPlayerIo {
    WatchMsgSource* input = nullptr;
    std::function<void(std::vector<std::uint8_t> frame)> send;
};

// Runs until ctx.stop is set or the stream has ended and everything queued has played.
void play_segments(const Context& ctx, WatchPlayerIo io, const std::string& stream_id,
                   WatchPlayerTimings timings = {});

}  // namespace cvh::live
