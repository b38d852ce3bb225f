// Winsock. Every accepted socket is non-blocking, so that a send to a client that stopped
// reading can fail at once (Winsock has no per-call flag for it); the waiting reads and
// sends wait for the socket with select.
#include "app/bridge_net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/detached_thread.hpp"
#include "platform/system.hpp"
#include "platform/windows/wide.hpp"

namespace cvh::app::bridge_net {
namespace {

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

void report(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, platform::windows::error_text(static_cast<std::uint32_t>(WSAGetLastError())).c_str());
}

// Waits until the socket can be read (or written); false when it cannot be waited on.
bool wait_for(Socket s, bool write) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock(s), &set);
    return ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, nullptr) > 0;
}

// Set by the console's stop events and by the end of stdin.
HANDLE g_end = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::SetEvent(g_end);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

bool send_all(Socket s, std::string_view data, bool dont_wait) {
    while (!data.empty()) {
        const int n = ::send(sock(s), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK || dont_wait || !wait_for(s, true)) return false;
            continue;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long receive(Socket s, char* buffer, std::size_t size) {
    while (true) {
        const int n = ::recv(sock(s), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
        if (n != SOCKET_ERROR) return n;
        if (WSAGetLastError() != WSAEWOULDBLOCK || !wait_for(s, false)) return -1;
    }
}

void shut_down(Socket s) { ::shutdown(sock(s), SD_BOTH); }

void close_socket(Socket s) { ::closesocket(sock(s)); }

std::optional<Listener> listen_loopback(std::uint16_t port) {
    WSADATA wsa;
    if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
        std::fprintf(stderr, "WSAStartup: %s\n", platform::windows::error_text(static_cast<std::uint32_t>(rc)).c_str());
        return std::nullopt;
    }
    // Not inherited by the programs the launcher starts (the game, Steam).
    const SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) {
        report("socket");
        return std::nullopt;
    }
    // No other program may bind the same port while the bridge holds it.
    const BOOL one = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
        report("bind");
        ::closesocket(listener);
        return std::nullopt;
    }
    int len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    return Listener{static_cast<Socket>(listener), ntohs(addr.sin_port)};
}

std::optional<Socket> accept_next(Socket listener) {
    while (true) {
        const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            u_long non_blocking = 1;
            ::ioctlsocket(s, FIONBIO, &non_blocking);
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            return static_cast<Socket>(s);
        }
        const int error = WSAGetLastError();
        if (error == WSAEINTR || error == WSAECONNRESET || error == WSAEMFILE || error == WSAENOBUFS) continue;
        return std::nullopt;
    }
}

void take_stop_signals() {
    g_end = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_end() {
    // The reader is never joined: the process ends once this returns.
    platform::start_detached("bridge stdin", [] {
        const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        char sink[4096];
        DWORD n = 0;
        while (in != nullptr && in != INVALID_HANDLE_VALUE && ::ReadFile(in, sink, sizeof sink, &n, nullptr) && n > 0) {
        }
        ::SetEvent(g_end);
    });
    // The launcher's own stop request (an installed update's) ends it as well.
    const HANDLE ends[] = {g_end, platform::stop_request_event()};
    ::WaitForMultipleObjects(ends[1] != nullptr ? 2 : 1, ends, FALSE, INFINITE);
}

}  // namespace cvh::app::bridge_net
