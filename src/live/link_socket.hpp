#pragma once
// The local link's loopback TCP sockets through the system's own calls (POSIX on Linux,
// link_socket_linux.cpp; Winsock on Windows, link_socket_windows.cpp). The link's threads
// block in these calls; shutting a socket down from another thread wakes them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/stop.hpp"

namespace cvh::live {

#if defined(_WIN32)
using LinkSocket = std::uintptr_t;  // a Winsock SOCKET
#else
using LinkSocket = int;  // a file descriptor
#endif

struct LoopbackListener {
    LinkSocket socket{};
    std::uint16_t port = 0;
};

// A non-blocking listener on 127.0.0.1, on a port the system picks.
Result<LoopbackListener> open_loopback_listener();

// The next connection waiting on the listener; nothing when none is waiting (or the wait
// was interrupted), an error for any other failure.
Result<std::optional<LinkSocket>> accept_link_socket(LinkSocket listener);

#if !defined(_WIN32)
// Blocks until a connection may be waiting on the listener or `stop` is asked for, in one
// poll on the listener and an eventfd that the stop rings, so an idle link costs no
// wake-ups. Without an eventfd it waits at most `fallback` on the listener alone.
void wait_for_connection(LinkSocket listener, const StopToken& stop, std::chrono::milliseconds fallback);
#endif

// True when bytes (or the end) can be read before `wait` is over, false when it is over.
Result<bool> wait_readable(LinkSocket socket, std::chrono::milliseconds wait);
// Reads what is there, waiting for at least one byte; 0 at the end of the stream.
Result<std::size_t> recv_some(LinkSocket socket, std::span<std::uint8_t> buffer);
// Writes all of `bytes`; false when the connection failed or was shut down.
bool send_all(LinkSocket socket, std::span<const std::uint8_t> bytes);

// Small frames go out at once.
void set_no_delay(LinkSocket socket);
// A second socket for the same connection, closed on its own; nothing on failure.
std::optional<LinkSocket> duplicate_socket(LinkSocket socket);
void shut_down_socket(LinkSocket socket);
void close_socket(LinkSocket socket);

}  // namespace cvh::live
