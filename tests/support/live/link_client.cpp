#include "link_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <sstream>

namespace cvh::test {

std::optional<LinkFile> read_link_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!text.starts_with("port=")) return std::nullopt;
    auto crlf = text.find("\r\n");
    if (crlf == std::string::npos || text.compare(crlf + 2, 4, "key=") != 0) return std::nullopt;
    auto end = text.find("\r\n", crlf + 2);
    if (end == std::string::npos || end + 2 != text.size()) return std::nullopt;
    LinkFile f;
    f.port = static_cast<std::uint16_t>(std::stoul(text.substr(5, crlf - 5)));
    f.key = text.substr(crlf + 6, end - crlf - 6);
    return f;
}

std::string short_string(std::string_view text) {
    std::string out(1, static_cast<char>(text.size() > 255 ? 255 : text.size()));
    out.append(text.substr(0, 255));
    return out;
}

namespace {

// The game's side speaks plain sockets of either system.
#ifdef _WIN32
using pollfd = WSAPOLLFD;
using ssize_t = long long;
constexpr int MSG_NOSIGNAL = 0;
int poll(pollfd* p, unsigned long n, int timeout) { return WSAPoll(p, n, timeout); }
std::intptr_t open_socket() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return -1;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}
void close_socket(std::intptr_t s) { closesocket(static_cast<SOCKET>(s)); }
SOCKET native(std::intptr_t s) { return static_cast<SOCKET>(s); }
#else
std::intptr_t open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void close_socket(std::intptr_t s) { ::close(static_cast<int>(s)); }
int native(std::intptr_t s) { return static_cast<int>(s); }
#endif
void be16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
}
void be32(std::string& s, std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xff);
}
}  // namespace

std::optional<LinkClient> LinkClient::connect(std::uint16_t port) {
    const std::intptr_t fd = open_socket();
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(native(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close_socket(fd);
        return std::nullopt;
    }
    return LinkClient(fd);
}

LinkClient::~LinkClient() { close_now(); }

void LinkClient::close_now() {
    if (fd_ >= 0) close_socket(fd_);
    fd_ = -1;
}

bool LinkClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(native(fd_), bytes.data(), static_cast<int>(bytes.size()), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LinkClient::send(std::uint8_t kind, std::string_view payload) {
    std::string f(1, static_cast<char>(kind));
    be32(f, static_cast<std::uint32_t>(payload.size()));
    f.append(payload);
    return send_raw(f);
}

bool LinkClient::hello(std::string_view key, std::chrono::milliseconds wait) {
    if (!send(1, short_string(key) + std::string("\0\0", 2))) return false;
    auto m = read(wait);
    return m && m->kind == 65 && m->payload == std::string("\0\1", 2);
}

bool LinkClient::cast_start(std::uint16_t fps, std::string_view token) {
    std::string p(4, '\0');
    be16(p, fps);
    p += short_string(token);
    return send(2, p);
}

bool LinkClient::cast_video(std::uint32_t ts, std::uint16_t width, std::uint16_t height, std::string_view rgba) {
    std::string p;
    be32(p, ts);
    be16(p, width);
    be16(p, height);
    p.append(rgba);
    return send(3, p);
}

bool LinkClient::cast_audio(std::uint32_t ts, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
    std::string p;
    be32(p, ts);
    be32(p, rate);
    for (auto s : samples) be16(p, static_cast<std::uint16_t>(s));
    return send(4, p);
}

bool LinkClient::cast_stop() { return send(5, ""); }
bool LinkClient::watch_start(std::string_view id) { return send(6, short_string(id)); }
bool LinkClient::watch_stop(std::string_view id) { return send(7, short_string(id)); }

bool LinkClient::read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{native(fd_), POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::recv(native(fd_), out + done, static_cast<int>(n - done), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<LinkMessage> LinkClient::read(std::chrono::milliseconds wait) {
    if (fd_ < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + wait;
    unsigned char head[5];
    if (!read_exact(reinterpret_cast<char*>(head), 5, deadline)) return std::nullopt;
    std::uint32_t n = (std::uint32_t(head[1]) << 24) | (std::uint32_t(head[2]) << 16) | (std::uint32_t(head[3]) << 8) |
                      std::uint32_t(head[4]);
    LinkMessage m;
    m.kind = head[0];
    m.payload.resize(n);
    if (n && !read_exact(m.payload.data(), n, deadline)) return std::nullopt;
    return m;
}

std::optional<std::string> LinkClient::read_text(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = read(left);
        if (!m) return std::nullopt;
        if (m->kind == 68) return m->payload;
    }
}

std::optional<std::string> LinkClient::wait_for_text(std::string_view prefix, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto t = read_text(left);
        if (!t) return std::nullopt;
        if (t->starts_with(prefix)) return t;
    }
}

bool LinkClient::readable(std::chrono::milliseconds wait) {
    pollfd p{native(fd_), POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool LinkClient::closed_within(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{native(fd_), POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::recv(native(fd_), buf, sizeof buf, 0);
        if (got <= 0) return true;
    }
}

}  // namespace cvh::test
