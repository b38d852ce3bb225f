/*
 * Follows a live stream on two threads: one fetches segments by number and parses them, the other
 * plays them, with a bounded channel in between. The relay's head tells which segment is newest
 * and whether the stream has ended, while the fetcher keeps its own number for the next one. Each
 * side closes its end of the channel when it stops, and that is how the other side learns to
 * finish.
 */
#include "live/watch.hpp"

#include <fmt/format.h>

#include "live/relay_client.hpp"
#include "live/segment.hpp"

namespace cvh::live {

namespace {
void fetch(const Context& ctx, const RelayClient& client, const std::string& stream_id, const StopToken& stop,
           const LinkSender& sender, Channel<WatchMsg>& out) {
    const Clock& clock = *ctx.clock;
    const auto& t = ctx.timings;
    std::optional<Head> head;
    // A stream that is not live yet and a failed request are both asked again after a pause; only
    // the status text differs.
    while (!head && !stop.stop_requested()) {
        auto got = client.fetch_head(stream_id);
        if (got && *got) {
            head = **got;
        } else {
            send_link_text(sender, got ? fmt::format("watch.{}=waiting", stream_id)
                                       : fmt::format("watch.{}=error {}", stream_id, launch_error_text(got.error())));
            clock.sleep_for(t.watch_retry_pause, stop);
        }
    }
    if (!head) return;
    // With newest segment 10 it starts at 9. The test for 0 keeps the subtraction from wrapping.
    std::uint64_t next = head->seq > 0 ? head->seq - 1 : 0;
    auto head_at = clock.steady_now();
    // A failed or empty answer keeps the old head, but the time moves on regardless, so a relay in
    // trouble is not asked for its head on every pass.
    auto refresh = [&] {
        if (auto got = client.fetch_head(stream_id); got && *got) head = **got;
        head_at = clock.steady_now();
    };

    while (!stop.stop_requested()) {
        if (clock.steady_now() - head_at > t.watch_head_refresh) {
            refresh();
            // The difference must be signed: a fetcher that has caught up is one past the newest,
            // and -1 read as unsigned would force a skip. With next 4 and newest 10 the difference
            // is 6, so next becomes 9 and the reset goes out ahead of that segment.
            if (static_cast<std::int64_t>(head->seq - next) >= watch_skip_behind) {
                next = head->seq - 1;
                if (!out.send(WatchReset{})) return;
            }
        }
        // The last segment still has to be fetched: with newest 20, the end is sent once next is
        // 21.
        if (head->ended && next > head->seq) {
            (void)out.send(WatchEnd{});
            return;
        }
        auto body = client.fetch_segment(stream_id, static_cast<std::uint32_t>(next));
        if (!body) {
            clock.sleep_for(t.watch_retry_pause, stop);
            continue;
        }
        if (!*body) {
            // At the live edge the next segment is often not there yet. Refreshing the head here
            // is how the fetcher finds out that none will follow because the stream has ended.
            if (clock.steady_now() - head_at > t.watch_missing_head_refresh) refresh();
            clock.sleep_for(t.watch_missing_poll, stop);
            continue;
        }
        auto segment = parse_live_segment(**body);
        // Steps past the segment, since asking again for the same number could repeat the failure
        // forever. An oversized body lands here too, as its empty buffer does not parse.
        if (!segment) {
            send_link_text(sender, fmt::format("watch.{}=error bad segment {}", stream_id, next));
            ++next;
            continue;
        }
        ++next;
        if (!out.send(std::move(*segment))) return;
    }
}
}  // namespace

void fetch_segments(const Context& ctx, const RelayClient& client, const std::string& stream_id, const StopToken& stop,
                    const LinkSender& sender, const std::shared_ptr<Channel<WatchMsg>>& out) {
    fetch(ctx, client, stream_id, stop, sender, *out);
    // Reached from every return in fetch(), so a player waiting for messages sees the channel
    // close.
    out->close_sender();
}

void run_watch_thread(const Context& ctx, LinkSender sender, std::string relay, std::string stream_id, StopToken stop,
                      std::shared_ptr<std::atomic<bool>> finished) {
    {
        // The player paces itself on the context's stop flag: here that is the watch's own.
        Context wctx = ctx;
        wctx.stop = stop;
        RelayClient client(wctx, std::move(relay));
        auto channel = std::make_shared<Channel<WatchMsg>>(watch_queue_items);
        // The fetcher blocks in relay requests and pauses while the player paces itself, so
        // the two halves run on two threads joined by the channel.
        auto fetcher = start_named_thread("live-watch", [&wctx, &client, &stream_id, &stop, &sender, channel] {
            fetch_segments(wctx, client, stream_id, stop, sender, channel);
        });
        if (!fetcher) {
            send_link_text(sender, fmt::format("watch.{}=error runtime {}", stream_id, "the fetch thread could not start"));
        } else {
            {
                ChannelWatchInput input(channel);  // closes the receiving side when the player ends
                WatchPlayerIo io;
                io.input = &input;
                io.send = [&sender](Bytes frame) { sender.send(std::move(frame)); };
                play_segments(wctx, std::move(io), stream_id);
            }
            // The fetch thread uses wctx, client and the parameters by reference, so it has to end
            // before this block destroys them.
            fetcher->join();
        }
    }
    if (finished) finished->store(true);
}

}  // namespace cvh::live
