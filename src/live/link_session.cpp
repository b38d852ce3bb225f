#include "live/link_session.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "core/session_log.hpp"
#include "live/link_state.hpp"
#include "live/relay_client.hpp"
#include "live/uploader.hpp"
#include "live/watch.hpp"

namespace cvh::live {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

LauncherError closed_error() { return error_from_io_message("connection closed"); }

// Reads exactly the buffer; with a deadline every wait is bounded by what is left of it.
Status recv_exact(LinkSocket fd, std::span<std::uint8_t> buf,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::size_t done = 0;
    while (done < buf.size()) {
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(error_from_io_message("timed out"));
            auto ready = wait_readable(fd, left);
            if (!ready) return fail(ready.error());
            if (!*ready) continue;
        }
        auto n = recv_some(fd, buf.subspan(done));
        if (!n) return fail(n.error());
        if (*n == 0) return fail(closed_error());
        done += *n;
    }
    return {};
}

struct CastHandle {
    std::shared_ptr<Channel<CastInput>> input;
    BusyCounter busy;
    std::optional<std::thread> thread;
};

struct WatchHandle {
    StopSource stop;
    FinishedFlag finished;
    std::optional<std::thread> thread;
};

void stop_cast(CastHandle h) {
    (void)h.input->send(CastStop{});
    h.input->close_sender();
    if (h.thread && h.thread->joinable()) h.thread->join();
}

void stop_watch(WatchHandle h) {
    h.stop.request_stop();
    if (h.thread && h.thread->joinable()) h.thread->join();
}

// Winding a cast or a watch down can take a while (its last segment and upload), so it
// runs on a thread of the link's own and the session goes on reading the link. When no
// thread can be had, the session winds it down itself.
void start_cast_stopper(ThreadGroup& threads, std::optional<CastHandle>& cast) {
    if (!cast) return;
    auto h = std::make_shared<CastHandle>(std::move(*cast));
    cast.reset();
    if (!threads.spawn("live-cast-stop", [h] { stop_cast(std::move(*h)); })) stop_cast(std::move(*h));
}

void start_watch_stopper(ThreadGroup& threads, WatchHandle handle) {
    auto h = std::make_shared<WatchHandle>(std::move(handle));
    if (!threads.spawn("live-watch-stop", [h] { stop_watch(std::move(*h)); })) stop_watch(std::move(*h));
}

class Session {
public:
    Session(const std::shared_ptr<LinkState>& link, LinkSocket fd)
        : ctx_(link->ctx), fd_(fd), hooks_(link->hooks), threads_(link->threads) {}

    void loop() {
        ReadExact read = [this](std::span<std::uint8_t> b) { return recv_exact(fd_, b, std::nullopt); };
        for (;;) {
            auto frame = read_frame(read);
            if (!frame) break;
            handle(*frame);
        }
        start_cast_stopper(threads_, cast_);
        for (auto& [id, w] : watches_) start_watch_stopper(threads_, std::move(w));
        watches_.clear();
        sender_.reset();
    }

    void set_sender(LinkSender s) { sender_ = std::move(s); }
    const LinkSender& sender() const { return sender_; }

private:
    void handle(const Frame& f) {
        ByteCursor c(f.payload);
        switch (static_cast<LinkKind>(f.kind)) {
            case LinkKind::CastStart: return cast_start(c);
            case LinkKind::CastVideo: return cast_video(c);
            case LinkKind::CastAudio: return cast_audio(c);
            case LinkKind::CastStop: return start_cast_stopper(threads_, cast_);
            case LinkKind::WatchStart: return watch_start(c);
            case LinkKind::WatchStop: return watch_stop(c);
            default: return;
        }
    }

    void cast_start(ByteCursor& c) {
        if (!c.take(4)) return;
        auto fps = c.u16_be();
        if (!fps) return;
        auto token = c.short_string();
        if (!token) return;
        start_cast_stopper(threads_, cast_);
        if (!is_cast_token(*token)) {
            send_link_text(sender_, "cast.error=bad token");
            return;
        }
        auto relay = relay_url(ctx_);
        if (!relay) {
            send_link_text(sender_, "cast.error=no relay configured");
            return;
        }
        std::string stream_id = token->substr(3, 32);
        auto input = std::make_shared<Channel<CastInput>>(cast_queue_items);
        CastHandle h{input, std::make_shared<std::atomic<std::uint64_t>>(0), std::nullopt};
        if (hooks_ && hooks_->run_cast) {
            h.thread = start_named_thread(
                "live-cast", [ctx = ctx_, run = hooks_->run_cast, s = sender_, input, relay = *relay, tok = *token,
                              stream_id, busy = h.busy, f = *fps] { run(ctx, s, input, relay, tok, stream_id, busy, f); });
        }
        // Without a cast thread nothing reads the queue: what the game sends is dropped.
        if (!h.thread) input->close_receiver();
        cast_ = std::move(h);
    }

    void cast_video(ByteCursor& c) {
        if (c.remaining() < 8 || !cast_) return;
        CastVideo v;
        v.ts = *c.u32_be();
        v.width = *c.u16_be();
        v.height = *c.u16_be();
        auto rest = c.rest();
        v.rgba.assign(rest.begin(), rest.end());
        if (cast_->input->try_send(std::move(v)) == SendResult::Full) cast_->busy->fetch_add(1);
    }

    void cast_audio(ByteCursor& c) {
        if (c.remaining() < 8 || !cast_) return;
        CastAudio a;
        a.ts = *c.u32_be();
        a.sample_rate = *c.u32_be();
        auto rest = c.rest();
        a.samples.resize(rest.size() / 2);
        for (std::size_t i = 0; i < a.samples.size(); ++i)
            a.samples[i] = static_cast<std::int16_t>((rest[2 * i] << 8) | rest[2 * i + 1]);
        (void)cast_->input->send(std::move(a));
    }

    void watch_start(ByteCursor& c) {
        auto id = c.short_string();
        if (!id || !is_stream_id(*id)) return;
        // A watch that ended by itself has set its flag as its last act: its thread is
        // joined at once.
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (!it->second.finished->load()) {
                ++it;
                continue;
            }
            if (it->second.thread && it->second.thread->joinable()) it->second.thread->join();
            it = watches_.erase(it);
        }
        if (watches_.contains(*id) || watches_.size() >= 4) return;
        auto relay = relay_url(ctx_);
        if (!relay) {
            send_link_text(sender_, fmt::format("watch.{}=error no relay configured", *id));
            return;
        }
        WatchHandle h;
        h.finished = std::make_shared<std::atomic<bool>>(false);
        if (hooks_ && hooks_->run_watch) {
            h.thread = start_named_thread("live-watch", [ctx = ctx_, run = hooks_->run_watch, s = sender_, relay = *relay,
                                                         id = *id, stop = h.stop.token(), fin = h.finished] {
                run(ctx, s, relay, id, stop, fin);
            });
        }
        watches_.emplace(*id, std::move(h));
    }

    void watch_stop(ByteCursor& c) {
        auto id = c.short_string();
        if (!id) return;
        auto it = watches_.find(*id);
        if (it == watches_.end()) return;
        start_watch_stopper(threads_, std::move(it->second));
        watches_.erase(it);
    }

    Context ctx_;
    LinkSocket fd_;
    std::shared_ptr<const LiveHooks> hooks_;
    ThreadGroup& threads_;
    LinkSender sender_;
    std::optional<CastHandle> cast_;
    std::map<std::string, WatchHandle, std::less<>> watches_;
};

// Takes the connection out of those in their handshake exactly once, before its socket is
// closed.
struct PendingRelease {
    std::shared_ptr<LinkState> link;
    LinkSocket fd;
    // False when the connection had been shut down to make room for a newer one.
    bool release() {
        const bool held = link && link->pending.leave(fd);
        link.reset();
        return held;
    }
    ~PendingRelease() { release(); }
};

// Reads the Hello and checks its key; true when it proves the key.
bool read_hello(const Context& ctx, LinkSocket fd, std::string_view key) {
    set_no_delay(fd);
    // The whole handshake, not each read, is bounded: a peer that drips bytes gains nothing.
    auto deadline = std::chrono::steady_clock::now() + ctx.timings.link_handshake_timeout;
    ReadExact read = [&](std::span<std::uint8_t> b) { return recv_exact(fd, b, deadline); };
    // Until the key is proved only a Hello-sized frame is read.
    auto frame = read_frame(read, max_hello_payload);
    if (!frame || frame->kind != static_cast<std::uint8_t>(LinkKind::Hello)) return false;
    ByteCursor c(frame->payload);
    auto got = c.short_string();
    if (!got || !c.take(2)) return false;
    bool same = got->size() == key.size() && sodium_memcmp(got->data(), key.data(), key.size()) == 0;
    sodium_memzero(got->data(), got->size());
    if (!same) append_session_log(ctx, "live", "a local connection gave the wrong key");
    return same;
}

}  // namespace

bool is_stream_id(std::string_view id) { return id.size() == 32 && std::ranges::all_of(id, is_lower_hex); }

bool is_cast_token(std::string_view token) {
    for (unsigned char ch : token)
        if (ch < 0x20 || ch == 0x7f) return false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return false;
    if (parts[0] != "v1" || !is_stream_id(parts[1])) return false;
    if (parts[2].empty() || !std::ranges::all_of(parts[2], [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
    return parts[3].size() == 64;
}

std::shared_ptr<const LiveHooks> production_live_hooks() {
    auto h = std::make_shared<LiveHooks>();
    h->run_cast = [](const Context& ctx, LinkSender sender, std::shared_ptr<Channel<CastInput>> input, std::string relay,
                     std::string token, std::string stream_id, BusyCounter busy, std::uint16_t fps) {
        ChannelCastInput source(std::move(input));
        auto uploads = start_uploader(ctx, sender, std::move(relay), std::move(token), stream_id);
        CastEncoderIo io;
        io.input = &source;
        io.segments = uploads.get();
        io.send_text = [sender](std::string text) { send_link_text(sender, text); };
        io.busy = std::move(busy);
        run_cast_encoder(ctx, std::move(io), std::move(stream_id), fps);
    };
    h->run_watch = [](const Context& ctx, LinkSender sender, std::string relay, std::string id, StopToken stop,
                      FinishedFlag finished) {
        run_watch_thread(ctx, std::move(sender), std::move(relay), std::move(id), std::move(stop), std::move(finished));
    };
    return h;
}

void serve_live_connection(const std::shared_ptr<LinkState>& link, std::string key, LinkSocket fd) {
    PendingRelease guard{link, fd};
    bool ok = read_hello(link->ctx, fd, key);
    sodium_memzero(key.data(), key.size());
    // Out of the waiting list before the reply, so a proved connection is never the one
    // shut down to make room; one that was shut down meanwhile ends here.
    ok = guard.release() && ok;
    if (!ok) {
        link->sockets.close(fd);
        return;
    }
    // Into the slot before the reply: once a client has read its reply, a newer client's
    // handshake can only come after, so the newer one is always the session that stays.
    link->slot.replace(duplicate_socket(fd));
    static constexpr std::uint8_t reply[] = {static_cast<std::uint8_t>(LinkKind::HelloReply), 0, 0, 0, 2, 0, 1};
    if (!write_all(fd, reply)) {
        link->sockets.close(fd);
        return;
    }

    Session s(link, fd);
    auto [sender, frames] = make_link_queue();
    if (auto dup = duplicate_socket(fd)) {
        const LinkSocket dup_writer = *dup;
        link->sockets.add(dup_writer);
        auto rx = std::make_shared<mpsc::Receiver<Bytes>>(std::move(frames));
        bool started = link->threads.spawn("live-write", [link, rx, dup_writer] {
            run_link_writer(std::move(*rx), dup_writer);
            link->sockets.close(dup_writer);
        });
        if (!started) link->sockets.close(dup_writer);
    }
    // Without a writer the receiving end is dropped here, so frames are refused at once.
    frames.close();
    s.set_sender(std::move(sender));
    auto relay = relay_url(link->ctx);
    send_link_text(s.sender(), relay ? "link.relay=" + *relay : std::string("link.relay=none"));
    s.loop();
    link->sockets.close(fd);
}

}  // namespace cvh::live
