// The link's sockets on Windows: Winsock. Shutting a socket down ends the calls that
// another thread is blocked in on it, as on Linux; a duplicate is made with
// WSADuplicateSocketW for this same process.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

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
    u_long nonblocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
        const int e = WSAGetLastError();
        closesocket(s);
        return fail(socket_error(e));
    }
    return LoopbackListener{static_cast<LinkSocket>(s), ntohs(a.sin_port)};
}

Result<std::optional<LinkSocket>> accept_link_socket(LinkSocket listener) {
    SOCKET s = accept(native(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        // An accepted socket takes the listener's non-blocking mode; the link's threads
        // block on theirs. Nor is it inherited by programs started from here.
        u_long blocking = 0;
        if (ioctlsocket(s, FIONBIO, &blocking) != 0) {
            const int e = WSAGetLastError();
            closesocket(s);
            return fail(socket_error(e));
        }
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        return std::optional<LinkSocket>{static_cast<LinkSocket>(s)};
    }
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) return std::optional<LinkSocket>{};
    return fail(socket_error(e));
}

Result<bool> wait_readable(LinkSocket s, std::chrono::milliseconds wait) {
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    const int r = WSAPoll(&p, 1, static_cast<INT>(std::clamp<long long>(wait.count(), 0, 60'000)));
    if (r == SOCKET_ERROR) return fail(socket_error(WSAGetLastError()));
    return r > 0;
}

Result<std::size_t> recv_some(LinkSocket s, std::span<std::uint8_t> buf) {
    const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
    for (;;) {
        const int n = recv(native(s), reinterpret_cast<char*>(buf.data()), want, 0);
        if (n == SOCKET_ERROR) {
            const int e = WSAGetLastError();
            if (e == WSAEINTR) continue;
            // A connection shut down on this side reads as its end.
            if (e == WSAESHUTDOWN) return std::size_t{0};
            return fail(socket_error(e));
        }
        return static_cast<std::size_t>(n);
    }
}

bool send_all(LinkSocket s, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        const int n = send(native(s), reinterpret_cast<const char*>(bytes.data()), want, 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        if (n <= 0) return false;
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
    return static_cast<LinkSocket>(dup);
}

void shut_down_socket(LinkSocket s) { shutdown(native(s), SD_BOTH); }

void close_socket(LinkSocket s) { closesocket(native(s)); }

}  // namespace cvh::live
