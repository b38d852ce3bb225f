#pragma once
// Inside the HTTP client: what one system's transport does (http_transport_curl.cpp on
// Linux, http_transport_winhttp.cpp on Windows) and what the shared client (http.cpp)
// hands it. The transport sends one hop and feeds what arrives into a Transfer; every rule
// above that (redirects, proxies, caps, the watchdog's meaning, error texts) is the shared
// client's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "payload/http.hpp"

namespace cvh::payload::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "network: {what}"
LauncherError network_error(std::string_view what);

// A body of this many digits or fewer, all of them decimal; else nothing.
std::optional<std::uint64_t> parse_length(std::string_view v);

// What one hop of a request receives, and the watchdog's clock. The transport hands over
// the response head line by line (head_line), interim answers included, and then each
// piece of the body (body).
struct Transfer {
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    const HttpRequest* request = nullptr;
    std::optional<milliseconds> read_timeout;  // none: no watchdog

    ResponseHead head;        // the response being received
    bool head_done = false;
    bool redirect = false;    // a 3xx with a Location: its body is dropped, the next hop follows
    bool redirect_cut = false;  // its body was too long to read through
    std::uint64_t redirect_body = 0;
    bool want_body = true;
    bool dropped = false;     // the head handler declined the body
    bool timed_out = false;
    bool stopped = false;     // the stop check said so after a piece of the body
    std::optional<LauncherError> handler_error;
    std::uint64_t received = 0;  // body bytes handed on

    bool sent = false;        // the request is on its way; the watchdog runs
    Clock::time_point last_progress = Clock::now();

    void progress() { last_progress = Clock::now(); }
    // The request has gone out: from now on the watchdog counts.
    void mark_sent() {
        sent = true;
        progress();
    }
    // True (and timed_out set) once nothing has arrived for the read time-out.
    bool watchdog_expired();

    // One line of a response head as received ("HTTP/1.1 200 OK", "Name: value", and the
    // empty line that ends it), with or without its line end. False when the transfer must
    // stop (the head handler failed or declined the body).
    bool head_line(std::string_view line);
    // False when the transfer must stop (a handler failed, the body is not wanted, a
    // redirect's body is too long to read through, or the stop check says so: a body that
    // arrives without a pause never gives the transport's wait a chance to look).
    bool body(std::span<const std::uint8_t> piece);
    // Hands the finished head to the handler; false when the transfer must stop.
    bool finish_head();
};

// One hop as the transport sends it.
struct Hop {
    std::string url;
    std::string method;       // GET sends no body
    HeaderList headers;       // already checked, and without credentials for another origin
    const std::string* body = nullptr;
    bool has_content_type = false;
    std::string proxy;        // empty: straight to the server
    std::optional<milliseconds> connect_timeout;
    std::optional<milliseconds> time_left;  // of the total time-out; none: no limit
    const std::optional<std::filesystem::path>* extra_ca = nullptr;
    // How long the transport may wait for the network before it looks at the stop check
    // and the watchdog again.
    int wait_ms = 200;
};

struct HopEnd {
    bool stopped = false;
    std::optional<std::string> error;  // the transport's failure text
    std::string effective_url;         // the URL that answered (empty: the hop's own)
};

// What a client shares between its requests (connections, name look-ups, TLS sessions).
class Pool {
public:
    virtual ~Pool() = default;
};
Result<std::unique_ptr<Pool>> make_pool();

// One request's transport, reused for each of its hops.
class Connection {
public:
    virtual ~Connection() = default;
    virtual HopEnd run(const Hop& hop, Transfer& t) = 0;
};
// Nothing when the system cannot give one.
std::unique_ptr<Connection> open_connection(Pool* pool);

// Where a redirect leads, resolved against the URL that answered it.
struct HopTarget {
    std::string url;
    std::string scheme;  // lower case
    std::string origin;  // scheme, host and port
    std::string host;    // as the URL names it (an IPv6 address in brackets)
};
Result<HopTarget> parse_hop(const std::string& url);
Result<HopTarget> resolve_redirect(const std::string& base, const std::string& location);

// Before the first request of the process.
void global_init();

}  // namespace cvh::payload::detail
