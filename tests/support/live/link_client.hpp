#pragma once
// The game's side of the local link, as the game-side mod speaks it, written apart from
// the launcher's own framing so each checks the other: reads live-link.txt, connects to
// 127.0.0.1, says Hello with the key and then sends and reads frames.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvh::test {

struct LinkFile {
    std::uint16_t port = 0;
    std::string key;
};
// Parses "port={}\r\nkey={}\r\n"; nothing when the file is missing or malformed.
std::optional<LinkFile> read_link_file(const std::filesystem::path& file);

struct LinkMessage {
    std::uint8_t kind = 0;
    std::string payload;
};

class LinkClient {
public:
    // Connects (no Hello yet); nothing when the connection is refused.
    static std::optional<LinkClient> connect(std::uint16_t port);
    LinkClient(LinkClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LinkClient& operator=(LinkClient&&) = delete;
    ~LinkClient();

    // Sends Hello with the key (and the two bytes that follow it); answers whether the
    // reply came: the 7 bytes 41 00 00 00 02 00 01.
    bool hello(std::string_view key, std::chrono::milliseconds wait = std::chrono::seconds(5));

    bool send(std::uint8_t kind, std::string_view payload);
    bool send_raw(std::string_view bytes);
    bool cast_start(std::uint16_t fps, std::string_view token);
    bool cast_video(std::uint32_t ts, std::uint16_t width, std::uint16_t height, std::string_view rgba);
    bool cast_audio(std::uint32_t ts, std::uint32_t rate, const std::vector<std::int16_t>& samples);
    bool cast_stop();
    bool watch_start(std::string_view stream_id);
    bool watch_stop(std::string_view stream_id);

    // The next frame within `wait`; nothing on time-out or a closed connection.
    std::optional<LinkMessage> read(std::chrono::milliseconds wait);
    // Texts (kind 68) only, other kinds skipped.
    std::optional<std::string> read_text(std::chrono::milliseconds wait);
    // Reads texts until one equals or starts with `prefix`; nothing when none came in time.
    std::optional<std::string> wait_for_text(std::string_view prefix, std::chrono::milliseconds wait);
    // True when bytes (or the end) can be read before `wait` is over.
    bool readable(std::chrono::milliseconds wait);
    // True when the launcher closed the connection within `wait`.
    bool closed_within(std::chrono::milliseconds wait);
    void close_now();

    std::intptr_t fd() const { return fd_; }

private:
    explicit LinkClient(std::intptr_t fd) : fd_(fd) {}
    bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
    std::intptr_t fd_ = -1;  // a descriptor, or a Winsock SOCKET
};

std::string short_string(std::string_view text);

}  // namespace cvh::test
