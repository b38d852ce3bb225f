#pragma once
// The test bridge's sockets and its end, as each system provides them: plain loopback TCP
// with blocking reads, and the process's end when its stdin closes or a stop signal
// (Linux: SIGTERM, SIGINT; Windows: Ctrl-C, Ctrl-Break, a console close) arrives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cvh::app::bridge_net {

// A connected or listening socket: a descriptor on Linux, a SOCKET on Windows.
using Socket = std::intptr_t;

// Sends all of `data`; false once the peer is gone. With `dont_wait`, a send buffer that
// is full fails at once instead of waiting for the peer to read.
bool send_all(Socket s, std::string_view data, bool dont_wait = false);
// Reads what has arrived, waiting for something: the byte count, 0 when the peer closed,
// below 0 on an error. Interrupted reads are retried.
long receive(Socket s, char* buffer, std::size_t size);
// Ends both directions, so a thread reading the socket returns.
void shut_down(Socket s);
void close_socket(Socket s);

struct Listener {
    Socket socket;
    std::uint16_t port;  // the port it got (`port` 0 asks for any free one)
};
// A socket listening on 127.0.0.1 only; nothing (the reason written to stderr) on failure.
std::optional<Listener> listen_loopback(std::uint16_t port);
// The next connection; nothing once the listener fails for good. Passing failures
// (a connection reset before it was taken, no descriptor free) are waited through.
std::optional<Socket> accept_next(Socket listener);

// Claims the stop signals for `wait_for_end`; call before any other thread starts.
void take_stop_signals();
// Returns once stdin reaches its end (or fails) or a stop signal arrives (on Windows also
// the launcher's own stop request, platform::request_stop).
void wait_for_end();

}  // namespace cvh::app::bridge_net
