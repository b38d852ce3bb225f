#pragma once
// The local link with the game-side mod: a TCP listener on 127.0.0.1 announced to the
// game in Lua/CVHLauncher/live-link.txt with a per-session key, the framing every message
// uses in both directions, and the never-blocking path through which the launcher's
// threads send frames back to the game.
//
// A frame is: kind (1 byte), payload length n (4 bytes, big-endian), n payload bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "live/link_socket.hpp"
#include "live/mpsc.hpp"

namespace cvh::live {

using Bytes = std::vector<std::uint8_t>;

// The most payload a frame from the game may carry (raw pictures), and the most a
// connection may send before it has proved the key (a Hello is far smaller).
inline constexpr std::uint32_t max_frame_payload = 33'554'432;
inline constexpr std::uint32_t max_hello_payload = 512;
// Connections that have not proved the key yet, held at once, each until its handshake
// time-out: room for far more than the game's mod and a local tool or two ever open
// together, so in use each waits its whole time; only past that does a newer one push the
// oldest out, so a local flood still holds no more than this many threads and sockets.
inline constexpr std::size_t max_pending_handshakes = 32;
// Frames waiting for the writer of one session.
inline constexpr std::size_t link_queue_frames = 8;

struct Frame {
    std::uint8_t kind = 0;
    Bytes payload;
};

// Reads exactly the buffer's size from somewhere; an error when it cannot.
using ReadExact = std::function<Status(std::span<std::uint8_t>)>;

// Reads one frame through `read`: the header first, then a payload of the announced length
// when it is at most `max_payload` ("message too large" otherwise, nothing further read).
// The buffer grows with what actually arrives, so a header that lies about its length
// costs no more memory than the bytes that came.
Result<Frame> read_frame(const ReadExact& read, std::uint32_t max_payload = max_frame_payload);

// One whole frame from the front of `bytes`: the frame and how many bytes it took, nothing
// when the bytes end before the frame does, or "message too large".
struct ParsedFrame {
    Frame frame;
    std::size_t consumed = 0;
};
Result<std::optional<ParsedFrame>> parse_frame(std::span<const std::uint8_t> bytes,
                                               std::uint32_t max_payload = max_frame_payload);

Bytes make_frame(std::uint8_t kind, std::span<const std::uint8_t> payload);
Bytes make_frame(std::uint8_t kind, std::string_view payload);
// A frame built in place, for a payload too large to copy: start_frame gives the kind and
// room for the length (and reserves `payload_size` more), the caller appends the payload,
// and finish_frame fills in its length.
Bytes start_frame(std::uint8_t kind, std::size_t payload_size = 0);
void finish_frame(Bytes& frame);

// A bounds-checked reader over a payload: every read checks what is left first and
// fails (nothing, the position unchanged) rather than read past the end.
class ByteCursor {
public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16_be();
    std::optional<std::uint32_t> u32_be();
    std::optional<std::span<const std::uint8_t>> take(std::size_t n);
    // One length byte n, then n bytes of UTF-8.
    std::optional<std::string> short_string();
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::optional<std::string> read_short_string(ByteCursor& cursor);
// The text's byte length capped at 255, then that many of its first bytes.
void put_short_string(Bytes& out, std::string_view text);
void put_u16_be(Bytes& out, std::uint16_t v);
void put_u32_be(Bytes& out, std::uint32_t v);

// The handle through which a session's threads send frames to the game. Copies share one
// queue of 8 frames; sending never waits: a full queue, or a writer that has ended, drops
// the frame.
class LinkSender {
public:
    LinkSender() = default;
    explicit LinkSender(mpsc::Sender<Bytes> s) : s_(std::move(s)) {}
    void send(Bytes frame) const { (void)s_.try_send(std::move(frame)); }
    void reset() { s_.reset(); }

private:
    mpsc::Sender<Bytes> s_;
};
std::pair<LinkSender, mpsc::Receiver<Bytes>> make_link_queue();

inline constexpr std::uint8_t kind_text = 68;
// A text frame (kind 68) of "key=value" lines joined by "\n".
void send_link_text(const LinkSender& sender, std::string_view text);

// Writes every byte to the socket, retrying interrupted calls; false on failure.
bool write_all(LinkSocket socket, std::span<const std::uint8_t> bytes);

// Body of the thread "live-write": writes the queue's frames whole, in order, until every
// sender is gone or a write fails; then closes the queue. `fd` stays open.
void run_link_writer(mpsc::Receiver<Bytes> frames, LinkSocket socket);

// The socket of the session that completed its handshake last (a duplicate), so a newer
// session or the link's stop can shut it down.
struct ConnectionSlot {
    std::mutex m;
    std::optional<LinkSocket> fd;
    // Shuts down and closes what the slot holds and puts `next` in its place.
    void replace(std::optional<LinkSocket> next);
};

// 32 lower-case hex digits from the system's random source.
std::string make_link_key();

// The whole text of live-link.txt.
std::string link_file_text(std::uint16_t port, std::string_view key);
// <game Lua folder>/CVHLauncher/live-link.txt
std::filesystem::path link_file_path(const Folders& folders);

// What the session starts for casts and watches; see link_session.hpp.
struct LiveHooks;
struct LinkState;

// The running link of one play session, owned: the listener, its threads and every
// session's threads (reader, writer, cast, watches, their stoppers). The link ends by
// itself once the session's stop flag (ctx.stop) is set, and when its owner calls
// stop_and_join() or lets it go: then every socket is shut down at once and every thread
// is joined before the call returns (a cast's last segment and upload included).
// Move-only; an empty one (the link did not start) owns nothing.
class [[nodiscard]] LiveLink {
public:
    LiveLink() = default;
    LiveLink(LiveLink&& o) noexcept;
    LiveLink& operator=(LiveLink&& o) noexcept;
    LiveLink(const LiveLink&) = delete;
    LiveLink& operator=(const LiveLink&) = delete;
    ~LiveLink();

    // The listener's port; nothing when the link did not start or has been stopped.
    std::optional<std::uint16_t> port() const { return port_; }
    explicit operator bool() const { return port_.has_value(); }
    // Stops the link (if it still runs) and waits for every thread it started.
    void stop_and_join();

private:
    friend LiveLink start_live_link(const Context&, std::shared_ptr<const LiveHooks>);
    std::shared_ptr<LinkState> state_;
    std::optional<std::uint16_t> port_;
};

// Starts the link for one play session: listener, key, live-link.txt and the threads
// "live-link" and "live-link-file" (the file is removed when the link stops). Failures
// are logged (tag "live") and leave the link, or the file, not running.
LiveLink start_live_link(const Context& ctx);
LiveLink start_live_link(const Context& ctx, std::shared_ptr<const LiveHooks> hooks);

// Starts a thread with a name (cut to 15 characters); nothing when the system refuses.
std::optional<std::thread> start_named_thread(const char* name, std::function<void()> body);

}  // namespace cvh::live
