// The link's sockets on Linux: POSIX calls on file descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "live/link_socket.hpp"

namespace cvh::live {

Result<LoopbackListener> open_loopback_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(error_from_errno(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        int e = errno;
        ::close(fd);
        return fail(error_from_errno(e));
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int e = errno;
        ::close(fd);
        return fail(error_from_errno(e));
    }
    return LoopbackListener{fd, ntohs(a.sin_port)};
}

Result<std::optional<LinkSocket>> accept_link_socket(LinkSocket listener) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<LinkSocket>{fd};
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return std::optional<LinkSocket>{};
    return fail(error_from_errno(e));
}

void wait_for_connection(LinkSocket listener, const StopToken& stop, std::chrono::milliseconds fallback) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        (void)wait_readable(listener, fallback);
        return;
    }
    {
        // The count stays set once rung, so a stop that comes before the poll starts (or
        // between two interrupted polls) still ends it.
        StopCallback ring(stop, [wake] {
            const std::uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        });
        pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
    }
    ::close(wake);
}

Result<bool> wait_readable(LinkSocket fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, 60'000)));
    if (r < 0 && errno == EINTR) return false;
    if (r < 0) return fail(error_from_errno(errno));
    return r > 0;
}

Result<std::size_t> recv_some(LinkSocket fd, std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error_from_errno(errno));
        return static_cast<std::size_t>(n);
    }
}

bool send_all(LinkSocket fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void set_no_delay(LinkSocket fd) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::optional<LinkSocket> duplicate_socket(LinkSocket fd) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::nullopt;
    return dup;
}

void shut_down_socket(LinkSocket fd) { ::shutdown(fd, SHUT_RDWR); }

void close_socket(LinkSocket fd) { ::close(fd); }

}  // namespace cvh::live
