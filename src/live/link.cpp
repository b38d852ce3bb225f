#include "live/link.hpp"


#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "core/session_log.hpp"
#include "platform/thread_name.hpp"
#include "core/utf8.hpp"
#include "live/link_session.hpp"
#include "live/link_state.hpp"

namespace cvh::live {

namespace {

LauncherError invalid_data(std::string text) { return error_from_io_message(std::move(text)); }

// Payload bytes are read in steps of this size, so memory follows what arrives.
constexpr std::size_t read_step = 1 << 20;

}  // namespace

Result<Frame> read_frame(const ReadExact& read, std::uint32_t max_payload) {
    std::uint8_t head[5];
    CVH_TRY(read(std::span(head)));
    Frame f;
    f.kind = head[0];
    std::uint32_t n = (std::uint32_t(head[1]) << 24) | (std::uint32_t(head[2]) << 16) |
                      (std::uint32_t(head[3]) << 8) | std::uint32_t(head[4]);
    if (n > max_payload) return fail(invalid_data("message too large"));
    std::size_t done = 0;
    while (done < n) {
        std::size_t step = std::min<std::size_t>(read_step, n - done);
        f.payload.resize(done + step);
        CVH_TRY(read(std::span(f.payload).subspan(done, step)));
        done += step;
    }
    return f;
}

Result<std::optional<ParsedFrame>> parse_frame(std::span<const std::uint8_t> bytes, std::uint32_t max_payload) {
    if (bytes.size() < 5) return std::optional<ParsedFrame>{};
    std::uint32_t n = (std::uint32_t(bytes[1]) << 24) | (std::uint32_t(bytes[2]) << 16) |
                      (std::uint32_t(bytes[3]) << 8) | std::uint32_t(bytes[4]);
    if (n > max_payload) return fail(invalid_data("message too large"));
    if (bytes.size() - 5 < n) return std::optional<ParsedFrame>{};
    ParsedFrame p;
    p.frame.kind = bytes[0];
    p.frame.payload.assign(bytes.begin() + 5, bytes.begin() + 5 + n);
    p.consumed = 5 + std::size_t(n);
    return std::optional<ParsedFrame>{std::move(p)};
}

Bytes start_frame(std::uint8_t kind, std::size_t payload_size) {
    Bytes out;
    out.reserve(5 + payload_size);
    out.push_back(kind);
    put_u32_be(out, 0);
    return out;
}

void finish_frame(Bytes& frame) {
    const auto n = static_cast<std::uint32_t>(frame.size() - 5);
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
}

Bytes make_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    Bytes out = start_frame(kind, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    finish_frame(out);
    return out;
}

Bytes make_frame(std::uint8_t kind, std::string_view payload) {
    return make_frame(kind, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::optional<std::uint8_t> ByteCursor::u8() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
}
std::optional<std::uint16_t> ByteCursor::u16_be() {
    if (remaining() < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
}
std::optional<std::uint32_t> ByteCursor::u32_be() {
    if (remaining() < 4) return std::nullopt;
    std::uint32_t v = (std::uint32_t(bytes_[pos_]) << 24) | (std::uint32_t(bytes_[pos_ + 1]) << 16) |
                      (std::uint32_t(bytes_[pos_ + 2]) << 8) | std::uint32_t(bytes_[pos_ + 3]);
    pos_ += 4;
    return v;
}
std::optional<std::span<const std::uint8_t>> ByteCursor::take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
}
std::optional<std::string> ByteCursor::short_string() {
    std::size_t start = pos_;
    auto n = u8();
    if (!n) return std::nullopt;
    auto bytes = take(*n);
    if (!bytes) {
        pos_ = start;
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text)) {
        pos_ = start;
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> read_short_string(ByteCursor& cursor) { return cursor.short_string(); }

void put_short_string(Bytes& out, std::string_view text) {
    std::size_t n = std::min<std::size_t>(text.size(), 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}
void put_u16_be(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32_be(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::pair<LinkSender, mpsc::Receiver<Bytes>> make_link_queue() {
    auto [tx, rx] = mpsc::make_channel<Bytes>(link_queue_frames);
    return {LinkSender(std::move(tx)), std::move(rx)};
}

void send_link_text(const LinkSender& sender, std::string_view text) { sender.send(make_frame(kind_text, text)); }

bool write_all(LinkSocket fd, std::span<const std::uint8_t> bytes) { return send_all(fd, bytes); }

void run_link_writer(mpsc::Receiver<Bytes> frames, LinkSocket fd) {
    Bytes frame;
    while (frames.recv(frame)) {
        if (!write_all(fd, frame)) break;
    }
    frames.close();
}

void ConnectionSlot::replace(std::optional<LinkSocket> next) {
    std::lock_guard l(m);
    if (fd) {
        shut_down_socket(*fd);
        close_socket(*fd);
    }
    fd = next;
}

std::string make_link_key() {
    // The key is the one thing that keeps other local programs off the link, so it comes
    // from the system's random source rather than anything derived from the process.
    std::uint8_t raw[16];
    randombytes_buf(raw, sizeof raw);
    std::string key;
    for (std::uint8_t b : raw) key += fmt::format("{:02x}", b);
    sodium_memzero(raw, sizeof raw);
    return key;
}

std::string link_file_text(std::uint16_t port, std::string_view key) {
    return fmt::format("port={}\r\nkey={}\r\n", port, key);
}

std::filesystem::path link_file_path(const Folders& folders) {
    return folders.game_lua() / "CVHLauncher" / "live-link.txt";
}

std::optional<std::thread> start_named_thread(const char* name, std::function<void()> body) {
    try {
        std::thread t(std::move(body));
        // Named from here, so the name is in place before anyone can look for the thread.
        platform::name_thread(t, name);
        return t;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

namespace {

void accept_live_connections(const std::shared_ptr<LinkState>& link, LinkSocket listener, std::string key) {
    const Context& ctx = link->ctx;
    const StopToken own = link->own.token();
    while (!link->stopping()) {
        auto accepted = accept_link_socket(listener);
        if (accepted && *accepted) {
            const LinkSocket fd = **accepted;
            link->sockets.add(fd);
            // A connection that has not proved the key yet holds a thread and a socket until
            // its handshake time-out; past max_pending_handshakes of them the oldest make
            // room, so a local flood cannot pile them up. The newest is always let in (the
            // game's mod says hello at once).
            link->pending.enter(fd);
            if (!link->threads.spawn("live-session", [link, key, fd] { serve_live_connection(link, key, fd); })) {
                (void)link->pending.leave(fd);
                link->sockets.close(fd);
            }
            continue;
        }
        // The owner's stop shuts the listener down, which fails the accept.
        if (link->stopping()) break;
        if (accepted) {
#if defined(_WIN32)
            ctx.clock->sleep_for(ctx.timings.link_accept_poll, own);
#else
            // `own` follows the session's stop as well (LinkState), so one wait covers both.
            wait_for_connection(listener, own, ctx.timings.link_accept_poll);
#endif
        } else {
            append_session_log(ctx, "live", fmt::format("accept: {}", launch_error_text(accepted.error())));
            ctx.clock->sleep_for(ctx.timings.link_accept_error_pause, own);
        }
    }
    sodium_memzero(key.data(), key.size());
    // The play session's stop is seen here first: it ends every session of the link.
    link->stop();
    link->sockets.close(listener);
}

void remove_link_file_on_stop(const std::shared_ptr<LinkState>& link, const std::filesystem::path& file) {
    // `own` follows the session's stop as well, so this sleeps until either is asked for
    // rather than waking to look.
    while (!link->stopping()) link->ctx.clock->sleep_for(std::chrono::hours(24), link->own.token());
    link->stop();
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

}  // namespace

LiveLink::LiveLink(LiveLink&& o) noexcept : state_(std::move(o.state_)), port_(std::exchange(o.port_, std::nullopt)) {}

LiveLink& LiveLink::operator=(LiveLink&& o) noexcept {
    if (this != &o) {
        stop_and_join();
        state_ = std::move(o.state_);
        port_ = std::exchange(o.port_, std::nullopt);
    }
    return *this;
}

LiveLink::~LiveLink() { stop_and_join(); }

void LiveLink::stop_and_join() {
    port_.reset();
    if (!state_) return;
    state_->stop();
    state_->threads.join_all();
    // A session that finished its handshake while the link stopped may have left its
    // duplicate in the slot.
    state_->slot.replace(std::nullopt);
    state_.reset();
}

LiveLink start_live_link(const Context& ctx) { return start_live_link(ctx, production_live_hooks()); }

LiveLink start_live_link(const Context& ctx, std::shared_ptr<const LiveHooks> hooks) {
    LiveLink link;
    if (sodium_init() < 0) {
        append_session_log(ctx, "live", "link not started: the random source is not available");
        return link;
    }
    std::string key = make_link_key();
    auto listener = open_loopback_listener();
    if (!listener) {
        append_session_log(ctx, "live", fmt::format("link not started: {}", launch_error_text(listener.error())));
        return link;
    }
    auto state = std::make_shared<LinkState>(ctx, std::move(hooks));
    link.state_ = state;
    const LinkSocket lfd = listener->socket;
    state->sockets.add(lfd);
    std::string text = link_file_text(listener->port, key);
    bool started = state->threads.spawn(
        "live-link", [state, lfd, key = std::move(key)]() mutable { accept_live_connections(state, lfd, std::move(key)); });
    if (!started) {
        state->sockets.close(lfd);
        sodium_memzero(text.data(), text.size());
        append_session_log(ctx, "live", "link not started: the accept thread could not start");
        link.state_.reset();
        return link;
    }
    link.port_ = listener->port;

    auto file = link_file_path(ctx.folders);
    if (auto ec = ensure_dir(file.parent_path())) {
        sodium_memzero(text.data(), text.size());
        append_session_log(ctx, "live", fmt::format("link file not written: {}", launch_error_text(error_from_io(ec))));
        return link;
    }
    auto written = write_file_replace(file, text);
    sodium_memzero(text.data(), text.size());
    if (!written) {
        append_session_log(ctx, "live", fmt::format("link file not written: {}", launch_error_text(written.error())));
        return link;
    }
    append_session_log(ctx, "live", fmt::format("link on 127.0.0.1:{}", listener->port));
    (void)state->threads.spawn("live-link-file", [state, file] { remove_link_file_on_stop(state, file); });
    return link;
}

}  // namespace cvh::live
