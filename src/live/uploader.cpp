/*
 * Carries finished segments from the cast encoder to the relay on a thread of its own. The sink
 * puts them into a bounded queue without waiting; the uploader loop empties that queue into its
 * own pending list, trims the list when it grows, and uploads from the front one at a time.
 * Finishing the sink sends an end marker, after which the loop works off what is pending, tells
 * the relay the stream is over and returns, so the sink can join the thread.
 */
#include "live/uploader.hpp"

#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/session_log.hpp"
#include "live/relay_client.hpp"

namespace cvh::live {

namespace {
// A 403 is final. Other errors, transport failures included, go through the retries.
bool is_refusal(const LauncherError& e) {
    auto* s = std::get_if<err::HttpStatus>(&e);
    return s && s->status == 403;
}
}  // namespace

void run_cast_uploader(const Context& ctx, mpsc::Receiver<UploadItem> segments, LinkSender sender, std::string relay,
                       std::string token, std::string stream_id) {
    RelayClient client(ctx, std::move(relay));
    std::deque<UploadSegment> pending;
    std::uint64_t skipped = 0;
    bool finished = false;
    bool refused = false;
    // Pauses between attempts must not hold a stopping session; they never end early
    // otherwise, so this token is only ever the never-stopped one.
    const StopToken no_stop;

    UploadItem item;
    auto take = [&] {
        if (auto* s = std::get_if<UploadSegment>(&item)) pending.push_back(std::move(*s));
        else finished = true;
    };

    for (;;) {
        // Blocks only with nothing left to upload. A failed recv means the senders are gone, which
        // counts as the end marker.
        if (pending.empty() && !finished) {
            if (segments.recv(item)) take();
            else finished = true;
        }
        while (segments.try_recv(item)) take();
        // Six waiting segments lose the oldest one, nine lose four; either way five remain.
        if (pending.size() >= upload_backlog_limit) {
            while (pending.size() > upload_keep) {
                pending.pop_front();
                ++skipped;
            }
        }
        if (pending.empty()) {
            if (finished) break;
            continue;
        }
        UploadSegment seg = std::move(pending.front());
        pending.pop_front();
        // After a refusal the loop still takes segments and discards them, so the queue keeps
        // emptying and a finish() waiting for room gets through.
        if (refused) continue;

        // Taken before the first attempt, so the reported upload time includes failed attempts and
        // the pauses between them.
        auto began = ctx.clock->steady_now();
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto put = client.put_segment(stream_id, token, seg.seq, seg.bytes);
            if (put) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->steady_now() - began);
                send_link_text(sender, fmt::format("cast.uploaded={}\ncast.uploadMs={}\ncast.backlog={}\ncast.skipped={}",
                                                   seg.seq, ms.count(), pending.size(), skipped));
                break;
            }
            if (is_refusal(put.error())) {
                send_link_text(sender, "cast.error=token refused by the relay");
                refused = true;
                break;
            }
            append_session_log(ctx, "live",
                               fmt::format("upload {} attempt {}: {}", seg.seq, attempt, launch_error_text(put.error())));
            // The pause doubles with the attempt: one, two, then four times upload_retry_pause.
            ctx.clock->sleep_for(ctx.timings.upload_retry_pause * (1 << attempt), no_stop);
            if (attempt == 2) send_link_text(sender, fmt::format("cast.error=upload {} failed", seg.seq));
        }
    }

    // A refused token would not end the stream either, so the request is left out. A failed end
    // request is only logged.
    if (!refused) {
        if (auto end = client.post_end(stream_id, token); !end)
            append_session_log(ctx, "live", fmt::format("end: {}", launch_error_text(end.error())));
    }
}

namespace {
// thread_ doubles as the open flag: it is empty when the thread did not start or finish() has run,
// and then offers fail and finish() does nothing. That lets the destructor call finish() again
// after an explicit call.
class UploaderSink final : public SegmentSink {
public:
    UploaderSink(mpsc::Sender<UploadItem> queue, std::optional<std::thread> thread)
        : queue_(std::move(queue)), thread_(std::move(thread)) {}
    ~UploaderSink() override { finish(); }
    bool offer(UploadSegment segment) override {
        return thread_ && queue_.try_send(std::move(segment)) == mpsc::SendResult::Sent;
    }
    void finish() override {
        if (!thread_) return;
        (void)queue_.send(UploadEnd{});
        // Drops the sender before the join, so that the uploader's recv can end even if the marker
        // was not delivered.
        queue_.reset();
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }

private:
    mpsc::Sender<UploadItem> queue_;
    std::optional<std::thread> thread_;
};
}  // namespace

std::unique_ptr<SegmentSink> start_uploader(const Context& ctx, LinkSender sender, std::string relay,
                                            std::string token, std::string stream_id) {
    auto [tx, rx] = mpsc::make_channel<UploadItem>(upload_queue_items);
    auto rxp = std::make_shared<mpsc::Receiver<UploadItem>>(std::move(rx));
    // The context is captured by value because the thread goes on after this function returns.
    auto t = start_named_thread("live-upload", [ctx, rxp, sender = std::move(sender), relay = std::move(relay),
                                                token = std::move(token), stream_id = std::move(stream_id)]() mutable {
        run_cast_uploader(ctx, std::move(*rxp), std::move(sender), std::move(relay), std::move(token),
                          std::move(stream_id));
    });
    return std::make_unique<UploaderSink>(std::move(tx), std::move(t));
}

}  // namespace cvh::live
