#pragma once
// The launcher's HTTP client on libcurl, and the one client the whole process shares.
//
// A request is sent on the calling thread and blocks until it ends. Every request
// carries its own time-outs (connect, read, total), so they hold whichever client sends
// it. The read time-out is a no-progress watchdog: it runs from the moment the request
// is sent until the response head, and then between successive pieces of the body; a
// body that keeps arriving, however slowly, is never cut off. Without a read time-out
// there is no watchdog.
//
// Proxies come only from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (either letter
// case, lower case first), chosen for each hop's own URL. TLS servers are checked against
// the system's roots, plus the request's `extra_ca` (tests only); both are read and parsed
// once per process. No cookies, no compression, no User-Agent.
//
// Redirects (a 3xx with a Location) are followed, at most 10, http and https only, and
// never from https down to http: once a hop is https, every later hop must be. A 303, and
// a 301 or 302 after a POST, go on as a GET without the body; others repeat the request.
// Authorization and Cookie headers are sent only to the first URL's origin.
//
// Failures are launcher errors: `Network` "network: {}" for anything below HTTP (name
// resolution, connection, TLS, time-out, a refused or broken redirect, a broken body),
// `Message` "stopped" when the request's stop check said so, or the error a handler
// returned.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace cvh::payload {

using Bytes = std::vector<std::uint8_t>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientSettings {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> read_timeout;   // the no-progress watchdog
    std::optional<std::chrono::milliseconds> total_timeout;  // none: a live transfer is never cut off
};

// The shared download client's settings: connect 10 s, read 30 s, no total limit.
ClientSettings download_client_settings();

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, ...
    std::string url;
    HeaderList headers;          // sent in order, beside libcurl's own (Host, Accept: */*)
    std::string body;            // sent for any method but GET (with its Content-Length)
    // Per-request time-outs; each one left empty takes the client's.
    ClientSettings timeouts;
    // A PEM file of one more trusted CA beside the system's roots (tests only).
    std::optional<std::filesystem::path> extra_ca;
    // A request that could not be built; sending it fails with "network: {}" and this text.
    std::optional<std::string> build_error;
    // Asked on the sending thread before each hop goes out, then about every 100 ms while
    // it runs and after each piece of the body (after `progress`); true ends the transfer
    // at once, failing with `Message` "stopped", and no later piece is handed on.
    std::function<bool()> stopped;
    // Called on the sending thread after each piece of the final response's body has been
    // handed on: the body bytes so far, and the announced length if there is one. Not
    // called for bodies that are not read (a declined head, a redirect). Callers that
    // show it throttle it themselves.
    std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)> progress;
};

HttpRequest make_get(std::string url);

// Appends "Cache-Control: no-cache" (beside any Cache-Control header already there).
// A request marked as failed passes through unchanged.
HttpRequest& no_cache_header(HttpRequest& request);

struct ResponseHead {
    std::uint16_t status = 0;
    // The announced body length, when the response gives an exact one.
    std::optional<std::uint64_t> content_length;
    HeaderList headers;  // of the final response, in order
    // First value of a header, names compared ASCII case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// Called once with the final response head (after redirects). Answers whether the body
// is wanted: false drops the response without reading it. An error ends the transfer and
// becomes the result of `send`.
using HeadHandler = std::function<Result<bool>(const ResponseHead&)>;
// Called with each piece of the body as it arrives. An error ends the transfer and
// becomes the result of `send`.
using ChunkHandler = std::function<Status(std::span<const std::uint8_t>)>;

struct Response {
    ResponseHead head;
    Bytes body;
};

// What a downloaded file must be before it takes its target's place.
struct DownloadCheck {
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256_hex;
    // Asked last, with the body's length and its SHA-256 (lower-case hex), for callers
    // whose own rule or error decides; an error it answers fails the download instead of
    // landing the file.
    std::function<Status(std::uint64_t size, const std::string& sha256_hex)> accept;
};

class HttpClient {
public:
    // Builds a client that pools its connections (and name look-ups and TLS sessions)
    // across all requests sent through it, from any thread, and with every other pooled
    // client of the process: one pool serves them all, each request with its own rules.
    static Result<HttpClient> create(ClientSettings settings);
    // A client that shares nothing between requests; cannot fail.
    static HttpClient unpooled(ClientSettings settings);

    // Sends the request, streaming the body to the handlers; answers the final head.
    Result<ResponseHead> send(const HttpRequest& request, const HeadHandler& on_head,
                              const ChunkHandler& on_chunk) const;

    // Sends the request and reads the whole body when the status is 200 to 299 (other
    // bodies are dropped unread). A body that is announced or grows beyond max_body fails
    // with `Message` "{url} is larger than expected".
    Result<Response> fetch(const HttpRequest& request, std::uint64_t max_body) const;

    // Streams a 2xx body into a new file beside `file` ("{file}.{unique}.part"), checks
    // it, flushes it to disk, renames it over `file` and flushes the folder. For other
    // statuses nothing is written and the head is answered. A body beyond max_body or
    // beyond check.size fails with "{url} is larger than expected", a shorter one with
    // "{file}: expected {} bytes, got {}", a digest other than check.sha256_hex (hex,
    // either case) with `HashMismatch`, a refusal of check.accept with its error, a
    // failed write with `Io`. With check.accept, a body past the cap (announced or not) is
    // read up to one byte past it and offered to accept with that length and the digest of
    // those bytes; its refusal is the error. Whatever fails before
    // the rename, and a stop, leaves `file` as it was and removes the part file; only a
    // failure to flush the folder comes after `file` was replaced.
    Result<ResponseHead> download_to_file(const HttpRequest& request, const std::filesystem::path& file,
                                          std::uint64_t max_body, const DownloadCheck& check = {}) const;

    const ClientSettings& settings() const;

    struct Shared;

private:
    explicit HttpClient(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

// What downloads killed mid-way left: part files ("{name}.{pid}-{n}.part") whose process
// has ended, in `folder` and its subfolders (not through links). A running process's, this
// one's or another launcher's, may still be written and stays; nothing else is touched, and
// what cannot be read or removed is left. Answers how many went.
std::size_t remove_leftover_parts(const std::filesystem::path& folder);
// The same for the part files of downloads into `file` only.
std::size_t remove_leftover_parts_of(const std::filesystem::path& file);

// The process-wide client: made by the first call with download_client_settings(), the
// same handle for every later call from any thread. If the pooled client cannot be made,
// an unpooled one with the same settings takes its place for the whole process.
const HttpClient& shared_download_client();

}  // namespace cvh::payload
