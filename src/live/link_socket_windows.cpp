// The link's sockets on Windows: Winsock; a duplicate is made with WSADuplicateSocketW for
// this same process.
//
// Shutting a connection down must end the calls another thread is blocked in on it. Winsock
// says a shutdown does that, but Wine 8 does not always wake a thread blocked in recv, nor
// a send blocked on a full buffer (a game that stopped reading), and closing the socket
// under a blocked thread would let the number be reused while that thread still holds it.
// So every connection the link accepts is non-blocking and gets a wake: a loopback UDP
// socket connected to itself, shared with the connection's duplicates. The link's reads
// and writes wait in WSAPoll on the connection and the wake together, and only ever call
// recv and send when they would not block; a shutdown rings the wake before it shuts the
// connection down. Sockets made elsewhere (the game's side in the tests) have no wake;
// blocking ones block as plain Winsock sockets do.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "live/link_socket.hpp"
#include "platform/windows/wide.hpp"

namespace cvh::live {
namespace {

LauncherError socket_error(int code) { return err::Message{platform::windows::error_text(static_cast<std::uint32_t>(code))}; }

// Winsock for the whole process, from the first link on.
bool winsock_started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET native(LinkSocket s) { return static_cast<SOCKET>(s); }

class Wake {
public:
    // Nothing when the system gives no socket for it.
    static std::shared_ptr<Wake> make() {
        SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) return nullptr;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        u_long nonblocking = 1;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
            closesocket(s);
            return nullptr;
        }
        return std::shared_ptr<Wake>(new Wake(s));
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() { closesocket(socket_); }

    SOCKET socket() const { return socket_; }
    bool rung() const { return rung_.load(); }
    // The datagram is never read: once rung, every later wait on the wake ends at once.
    void ring() {
        rung_.store(true);
        const char byte = 0;
        (void)send(socket_, &byte, 1, 0);
    }

private:
    explicit Wake(SOCKET s) : socket_(s) {}
    SOCKET socket_;
    std::atomic<bool> rung_{false};
};

std::mutex& wakes_mutex() {
    static std::mutex mu;
    return mu;
}
std::unordered_map<SOCKET, std::shared_ptr<Wake>>& wakes() {
    static std::unordered_map<SOCKET, std::shared_ptr<Wake>> map;
    return map;
}
std::shared_ptr<Wake> wake_of(SOCKET s) {
    std::lock_guard l(wakes_mutex());
    auto it = wakes().find(s);
    return it == wakes().end() ? nullptr : it->second;
}
void keep_wake(SOCKET s, std::shared_ptr<Wake> wake) {
    if (!wake) return;
    std::lock_guard l(wakes_mutex());
    wakes()[s] = std::move(wake);
}

enum class Ready { socket, shut, timeout };

// Waits until `s` has one of `events` (or an error or its end), the wake rings, or
// `timeout_ms` is over (-1: no limit).
Result<Ready> wait_with_wake(SOCKET s, const Wake& wake, SHORT events, INT timeout_ms) {
    if (wake.rung()) return Ready::shut;
    WSAPOLLFD p[2] = {{s, events, 0}, {wake.socket(), POLLRDNORM, 0}};
    const int r = WSAPoll(p, 2, timeout_ms);
    if (r == SOCKET_ERROR) return fail(socket_error(WSAGetLastError()));
    if (wake.rung()) return Ready::shut;
    return r > 0 ? Ready::socket : Ready::timeout;
}

// For a non-blocking socket without a wake: waits without a time limit until `s` has one
// of `events`, an error or its end; false when the wait failed.
bool wait_without_wake(SOCKET s, SHORT events) {
    WSAPOLLFD p{s, events, 0};
    return WSAPoll(&p, 1, -1) != SOCKET_ERROR;
}

bool set_nonblocking(SOCKET s) {
    u_long nonblocking = 1;
    return ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

}  // namespace

Result<LoopbackListener> open_loopback_listener() {
    if (!winsock_started()) return fail(socket_error(WSASYSNOTREADY));
    // Not inheritable: a game started from here must not hold the link open.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(socket_error(WSAGetLastError()));
    // No other program may take the port over while the link listens on it.
    BOOL exclusive = TRUE;
    (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || !set_nonblocking(s)) {
        const int e = WSAGetLastError();
        closesocket(s);
        return fail(socket_error(e));
    }
    return LoopbackListener{static_cast<LinkSocket>(s), ntohs(a.sin_port)};
}

Result<std::optional<LinkSocket>> accept_link_socket(LinkSocket listener) {
    SOCKET s = accept(native(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        // An accepted socket takes the listener's non-blocking mode, which the link's
        // reads and writes rely on; said again, since that is Winsock's promise rather
        // than the call's. Nor is it inherited by programs started from here.
        if (!set_nonblocking(s)) {
            const int e = WSAGetLastError();
            closesocket(s);
            return fail(socket_error(e));
        }
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        // Without a wake (no socket left for it) the connection still works; only its
        // shutdown then depends on Winsock waking the blocked thread.
        keep_wake(s, Wake::make());
        return std::optional<LinkSocket>{static_cast<LinkSocket>(s)};
    }
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) return std::optional<LinkSocket>{};
    return fail(socket_error(e));
}

Result<bool> wait_readable(LinkSocket s, std::chrono::milliseconds wait) {
    const INT timeout = static_cast<INT>(std::clamp<long long>(wait.count(), 0, 60'000));
    if (const auto wake = wake_of(native(s))) {
        auto ready = wait_with_wake(native(s), *wake, POLLRDNORM, timeout);
        if (!ready) return fail(ready.error());
        // A shut down connection has its end to read.
        return *ready != Ready::timeout;
    }
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    const int r = WSAPoll(&p, 1, timeout);
    if (r == SOCKET_ERROR) return fail(socket_error(WSAGetLastError()));
    return r > 0;
}

Result<std::size_t> recv_some(LinkSocket s, std::span<std::uint8_t> buf) {
    const auto wake = wake_of(native(s));
    const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
    for (;;) {
        if (wake) {
            auto ready = wait_with_wake(native(s), *wake, POLLRDNORM, -1);
            if (!ready) return fail(ready.error());
            if (*ready == Ready::shut) return std::size_t{0};
        }
        const int n = recv(native(s), reinterpret_cast<char*>(buf.data()), want, 0);
        if (n == SOCKET_ERROR) {
            const int e = WSAGetLastError();
            if (e == WSAEINTR) continue;
            // Readiness can be reported before the bytes are there to take.
            if (e == WSAEWOULDBLOCK) {
                if (!wake && !wait_without_wake(native(s), POLLRDNORM)) return std::size_t{0};
                continue;
            }
            // A connection shut down on this side reads as its end.
            if (e == WSAESHUTDOWN) return std::size_t{0};
            return fail(socket_error(e));
        }
        return static_cast<std::size_t>(n);
    }
}

bool send_all(LinkSocket s, std::span<const std::uint8_t> bytes) {
    const auto wake = wake_of(native(s));
    while (!bytes.empty()) {
        if (wake) {
            auto ready = wait_with_wake(native(s), *wake, POLLWRNORM, -1);
            if (!ready || *ready == Ready::shut) return false;
        }
        // Non-blocking, the send takes what the buffer has room for and the rest waits
        // for room again, where a shutdown can end it.
        const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        const int n = send(native(s), reinterpret_cast<const char*>(bytes.data()), want, 0);
        if (n == SOCKET_ERROR) {
            const int e = WSAGetLastError();
            if (e == WSAEINTR) continue;
            if (e == WSAEWOULDBLOCK && (wake || wait_without_wake(native(s), POLLWRNORM))) continue;
            return false;
        }
        if (n == 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void set_no_delay(LinkSocket s) {
    BOOL one = TRUE;
    (void)setsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

std::optional<LinkSocket> duplicate_socket(LinkSocket s) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(native(s), GetCurrentProcessId(), &info) != 0) return std::nullopt;
    SOCKET dup = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (dup == INVALID_SOCKET) return std::nullopt;
    // The duplicate is read and written as its original is.
    if (!set_nonblocking(dup)) {
        closesocket(dup);
        return std::nullopt;
    }
    keep_wake(dup, wake_of(native(s)));
    return static_cast<LinkSocket>(dup);
}

void shut_down_socket(LinkSocket s) {
    if (const auto wake = wake_of(native(s))) wake->ring();
    shutdown(native(s), SD_BOTH);
}

void close_socket(LinkSocket s) {
    // Forgotten before the close: once closed, the system may give the number to a new
    // socket, which must not find this wake.
    std::shared_ptr<Wake> gone;
    {
        std::lock_guard l(wakes_mutex());
        if (auto it = wakes().find(native(s)); it != wakes().end()) {
            gone = std::move(it->second);
            wakes().erase(it);
        }
    }
    closesocket(native(s));
}

}  // namespace cvh::live
