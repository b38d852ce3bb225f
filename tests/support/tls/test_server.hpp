#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, over TLS (default) or plain TCP.
//
//   cvh::test::TestServer server;                       // TLS, port chosen by the system
//   server.on("/release/manifest.json", {.body = bytes});
//   server.on("/flaky", {{.status = 503}, {.status = 200, .body = "ok"}});  // a sequence
//   deployment.extra_ca = server.ca_file();             // trust the run-time test CA
//   ... fetch server.url("/flaky") ...
//   EXPECT_EQ(server.count("/flaky"), 2u);
//
// The test CA and the server certificate (subject alternative names IP 127.0.0.1 and DNS
// localhost) are made once per test process with the openssl command into a temporary
// folder, which is removed when the process ends. Each server listens on its own port;
// its destructor stops it: the listener closes, every open connection is cut (stalled
// ones included) and every thread is joined, within about 100 ms.
//
// Requests are matched by path (the target without its query). A path with no script
// answers 404 with an empty body. Keep-alive is supported; "Expect: 100-continue" is
// answered. Request bodies are read by Content-Length (chunked uploads are not supported).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvh::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Reply {
    std::uint16_t status = 200;
    std::string body;
    HeaderList headers;                          // extra response headers, sent as given
    std::chrono::milliseconds head_delay{0};     // pause before anything is sent
    // Sends this many body bytes, then nothing more; the connection stays open until the
    // client leaves or the server stops.
    std::optional<std::size_t> stall_after;
    // Sends this many body bytes, then closes the connection (the head still announces
    // the whole length), so the client sees a truncated body.
    std::optional<std::size_t> close_after;
    // Sends the body in pieces of drip_bytes with drip_interval between them.
    std::size_t drip_bytes = 0;
    std::chrono::milliseconds drip_interval{0};
    // Announces this Content-Length instead of the body's size.
    std::optional<std::uint64_t> content_length;
    // Announces no length at all: the body ends when the connection closes.
    bool no_content_length = false;
    // The body becomes the request head exactly as received (request line and headers).
    bool echo_request = false;
    // A generated body of this many bytes (a fixed pattern, see pattern_bytes), instead of
    // `body`; meant for large downloads.
    std::optional<std::uint64_t> pattern_size;
};

// The bytes that pattern_size serves, for comparing in tests.
std::string pattern_bytes(std::uint64_t size);

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    HeaderList headers;  // in the order received
    std::string body;
    // Every value of a header, names compared ASCII case-insensitively.
    std::vector<std::string> values(std::string_view name) const;
};

class TestServer {
public:
    enum class Mode { Tls, Plain };
    // The certificate a TLS server shows: the right one, one for another name
    // (wrong.example), or one for the right names that expired in 2020.
    enum class Cert { Good, WrongName, Expired };
    explicit TestServer(Mode mode = Mode::Tls, Cert cert = Cert::Good);
#ifdef _WIN32
    // The server of another object the Linux test host runs (the loopback relay's), by
    // the host's number for that object; it ends with its owner there, not with this.
    struct Hosted {
        int id = 0;
        std::uint16_t port = 0;
        Mode mode = Mode::Tls;
    };
    explicit TestServer(Hosted hosted);
#endif
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    std::string origin() const;                  // "https://127.0.0.1:{port}" or "http://..."
    std::string url(std::string_view path) const;  // origin() + path
    // PEM file of the test CA that signed the server's certificate.
    static std::filesystem::path ca_file();

    // Every request for `path` gets `reply`.
    void on(std::string path, Reply reply);
    // Requests for `path` get the replies in order; the last one repeats.
    void on(std::string path, std::vector<Reply> sequence);

    // Answers the requests whose path has no script, for servers that keep state (the
    // loopback relay). Called on the connection's thread without the server's lock;
    // nothing answers 404.
    using Handler = std::function<std::optional<Reply>(const RecordedRequest&)>;
    void handle(Handler handler);

    std::size_t count(std::string_view path) const;  // requests received for the path
    std::vector<RecordedRequest> requests(std::string_view path) const;
    std::size_t connections() const;  // connections accepted so far

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A forward proxy on 127.0.0.1 that tunnels CONNECT requests to their target and answers
// anything else with 501. Stops by itself on destruction.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const;                 // "http://127.0.0.1:{port}"
    std::vector<std::string> targets() const;  // the host:port of every CONNECT, in order

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A TCP port on 127.0.0.1 that was free a moment ago and has nothing listening on it.
std::uint16_t closed_port();

}  // namespace cvh::test
