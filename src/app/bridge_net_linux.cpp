#include "app/bridge_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cvh::app::bridge_net {
namespace {

int fd_of(Socket s) { return static_cast<int>(s); }

int g_signal_fd = -1;

}  // namespace

bool send_all(Socket s, std::string_view data, bool dont_wait) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd_of(s), data.data(), data.size(), MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long receive(Socket s, char* buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::recv(fd_of(s), buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void shut_down(Socket s) { ::shutdown(fd_of(s), SHUT_RDWR); }

void close_socket(Socket s) { ::close(fd_of(s)); }

std::optional<Listener> listen_loopback(std::uint16_t port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::perror("socket");
        return std::nullopt;
    }
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
        std::perror("bind");
        ::close(listener);
        return std::nullopt;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    return Listener{listener, ntohs(addr.sin_port)};
}

std::optional<Socket> accept_next(Socket listener) {
    while (true) {
        const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        return std::nullopt;
    }
}

// SIGTERM and SIGINT are blocked in every thread (the mask is inherited) and taken
// through a signalfd by the waiting thread only.
void take_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    g_signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
}

void wait_for_end() {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signal_fd, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            char sink[4096];
            const ssize_t n = ::read(STDIN_FILENO, sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
        }
    }
}

}  // namespace cvh::app::bridge_net
