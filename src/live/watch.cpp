#include "live/watch.hpp"

#include <fmt/format.h>

#include "live/relay_client.hpp"

namespace cvh::live {

WatchPlayer production_watch_player() { return {}; }

void fetch_segments(const Context& ctx, const RelayClient& client, const std::string& stream_id, const StopToken& stop,
                    const LinkSender& sender, mpsc::Sender<WatchMsg> out,
                    const std::function<bool(std::span<const std::uint8_t>)>& accept) {
    const Clock& clock = *ctx.clock;
    const auto& t = ctx.timings;
    std::optional<Head> head;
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
    std::uint64_t next = head->seq > 0 ? head->seq - 1 : 0;
    auto head_at = clock.steady_now();
    auto refresh = [&] {
        if (auto got = client.fetch_head(stream_id); got && *got) head = **got;
        head_at = clock.steady_now();
    };

    while (!stop.stop_requested()) {
        if (clock.steady_now() - head_at > t.watch_head_refresh) {
            refresh();
            if (static_cast<std::int64_t>(head->seq - next) >= watch_skip_behind) {
                next = head->seq - 1;
                if (!out.send(WatchReset{})) return;
            }
        }
        if (head->ended && next > head->seq) {
            (void)out.send(WatchEnd{});
            return;
        }
        auto seg = client.fetch_segment(stream_id, static_cast<std::uint32_t>(next));
        if (!seg) {
            clock.sleep_for(t.watch_retry_pause, stop);
            continue;
        }
        if (!*seg) {
            if (clock.steady_now() - head_at > t.watch_missing_head_refresh) refresh();
            clock.sleep_for(t.watch_missing_poll, stop);
            continue;
        }
        if (accept && !accept(**seg)) {
            send_link_text(sender, fmt::format("watch.{}=error bad segment {}", stream_id, next));
            ++next;
            continue;
        }
        WatchSegment msg{next, std::move(**seg)};
        ++next;
        if (!out.send(std::move(msg))) return;
    }
}

void run_watch_thread(const Context& ctx, LinkSender sender, std::string relay, std::string stream_id, StopToken stop,
                      std::shared_ptr<std::atomic<bool>> finished, const WatchPlayer& player) {
    {
        RelayClient client(ctx, std::move(relay));
        auto [tx, rx] = mpsc::make_channel<WatchMsg>(watch_queue_items);
        auto txp = std::make_shared<mpsc::Sender<WatchMsg>>(std::move(tx));
        // The fetcher blocks in relay requests and pauses while the player paces itself, so
        // the two halves run on two threads joined by the channel.
        auto fetcher = start_named_thread("live-watch", [&ctx, &client, &stream_id, &stop, &sender, txp, &player] {
            fetch_segments(ctx, client, stream_id, stop, sender, std::move(*txp), player.accept);
        });
        if (!fetcher) {
            send_link_text(sender, fmt::format("watch.{}=error runtime {}", stream_id, "the fetch thread could not start"));
        } else {
            txp.reset();
            if (player.play) {
                player.play(std::move(rx), stream_id, stop, sender);
            } else {
                WatchMsg msg;
                while (rx.recv(msg)) {
                }
            }
            rx.close();
            fetcher->join();
        }
    }
    if (finished) finished->store(true);
}

}  // namespace cvh::live
