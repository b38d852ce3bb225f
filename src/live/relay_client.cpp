/*
 * Talks to the live relay over HTTP: finds its base address, reads a stream's head and numbered
 * segments, and uploads segments and the end mark with a bearer token. Each call builds its
 * request through the same helpers, sends it with the shared client, then sorts the outcome:
 * transport faults become network errors, and other unexpected statuses become HTTP status errors.
 * For reads, a 404 is not an error but an empty optional. The calls are const and keep no stream
 * state between them, so the order of segments is up to the caller.
 */
#include "live/relay_client.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace cvh::live {

namespace {
bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

LauncherError network(const LauncherError& e) {
    // The HTTP client's faults already read "network: {}"; anything else it reports
    // (a refused request, a body too large) is worded the same way for the callers.
    if (std::holds_alternative<err::Network>(e)) return e;
    return err::Network{launch_error_text(e)};
}
}  // namespace

std::optional<std::string> relay_url_from(std::optional<std::string_view> env, std::string_view built_in) {
    std::string v(env && !env->empty() && is_valid_utf8(*env) ? *env : built_in);
    while (!v.empty() && v.back() == '/') v.pop_back();
    if (v.starts_with("https://") || v.starts_with("http://")) return v;
    return std::nullopt;
}

std::optional<std::string> relay_url(const Context& ctx) {
    std::optional<std::string_view> env;
    if (ctx.environment.live_relay_url) env = *ctx.environment.live_relay_url;
    return relay_url_from(env, ctx.deployment.relay_url);
}

// Control bytes, tab and line breaks included, must not reach a header line. A bad token is
// reported through build_error, not a return value, and no Authorization header is added. The loop
// variable is unsigned so that bytes from 0x80 up do not compare as negative and get refused.
void bearer_auth(payload::HttpRequest& request, std::string_view token) {
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7f) {
            request.build_error = "the token is not a valid header value";
            return;
        }
    }
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
}

LauncherError relay_status_error(std::string url, std::uint16_t status) { return err::HttpStatus{std::move(url), status}; }

RelayClient::RelayClient(const Context& ctx, std::string base)
    : base_(std::move(base)),
      client_([&] {
          // If the client cannot be created with these settings, an unpooled one with the same
          // settings takes its place, so construction itself reports no error.
          payload::ClientSettings s{ctx.timings.relay_connect_timeout, std::nullopt, ctx.timings.relay_request_timeout};
          auto c = payload::HttpClient::create(s);
          return c ? std::move(*c) : payload::HttpClient::unpooled(s);
      }()),
      extra_ca_(ctx.deployment.extra_ca),
      connect_timeout_(ctx.timings.relay_connect_timeout),
      total_timeout_(ctx.timings.relay_request_timeout) {}

// `base_` must not end in a slash. Stream "abc" with tail "seg/7" gives the path
// /v1/live/abc/seg/7 after the base.
std::string RelayClient::url(std::string_view stream_id, std::string_view tail) const {
    return fmt::format("{}/v1/live/{}/{}", base_, stream_id, tail);
}

payload::HttpRequest RelayClient::request(std::string method, std::string url) const {
    payload::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeouts = {connect_timeout_, std::nullopt, total_timeout_};
    r.extra_ca = extra_ca_;
    return r;
}

// An empty optional means the relay answered 404; a body that does not parse as a head is an error
// even with a 2xx status.
Result<std::optional<Head>> RelayClient::fetch_head(std::string_view stream_id) const {
    auto req = request("GET", url(stream_id, "head"));
    payload::no_cache_header(req);
    auto resp = client_.fetch(req, max_head_body);
    if (!resp) return fail(network(resp.error()));
    if (resp->head.status == 404) return std::optional<Head>{};
    if (!is_2xx(resp->head.status)) return fail(relay_status_error(req.url, resp->head.status));
    auto head = json::parse<Head>(std::string_view(reinterpret_cast<const char*>(resp->body.data()), resp->body.size()));
    if (!head) return fail(user_message_error(fmt::format("relay head: {}", json_error_text(head.error()))));
    return std::optional<Head>{*head};
}

// Three answers are not errors: an empty optional for 404, an empty vector for a segment over
// max_segment_body, and otherwise the bytes. A 2xx reply without a body also gives an empty
// vector.
Result<std::optional<std::vector<std::uint8_t>>> RelayClient::fetch_segment(std::string_view stream_id,
                                                                             std::uint32_t seq) const {
    auto req = request("GET", url(stream_id, fmt::format("seg/{}", seq)));
    std::uint16_t status = 0;
    bool too_large = false;
    std::vector<std::uint8_t> body;
    auto head = client_.send(
        req,
        [&](const payload::ResponseHead& h) -> Result<bool> {
            status = h.status;
            if (!is_2xx(h.status)) return false;
            // A declared length over the limit ends the transfer before any body is read. The
            // check in the chunk callback covers replies that declare no length.
            if (h.content_length && *h.content_length > max_segment_body) {
                too_large = true;
                return false;
            }
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) -> Status {
            // Tested before appending, so `body` never grows past the limit; exactly
            // max_segment_body bytes still pass.
            if (body.size() + chunk.size() > max_segment_body) {
                too_large = true;
                return fail(user_message_error("segment too large"));
            }
            body.insert(body.end(), chunk.begin(), chunk.end());
            return {};
        });
    // Has to be tested before `head`: the chunk callback stops an oversized transfer by returning
    // an error, which would otherwise be reported as a network fault.
    if (too_large) return std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>{}};
    if (!head) return fail(network(head.error()));
    if (status == 404) return std::optional<std::vector<std::uint8_t>>{};
    if (!is_2xx(status)) return fail(relay_status_error(req.url, status));
    return std::optional<std::vector<std::uint8_t>>{std::move(body)};
}

// The bytes are copied into the request. Success rests on the status alone: the header callback
// returns false because the reply's body is of no use here.
Status RelayClient::put_segment(std::string_view stream_id, std::string_view token, std::uint32_t seq,
                                std::span<const std::uint8_t> bytes) const {
    auto req = request("PUT", url(stream_id, fmt::format("seg/{}", seq)));
    bearer_auth(req, token);
    req.body.assign(bytes.begin(), bytes.end());
    auto head = client_.send(req, [](const payload::ResponseHead&) -> Result<bool> { return false; },
                             [](std::span<const std::uint8_t>) -> Status { return {}; });
    if (!head) return fail(network(head.error()));
    if (!is_2xx(head->status)) return fail(relay_status_error(req.url, head->status));
    return {};
}

// Same sequence as put_segment, but with no request body; here a 404 is an error like any other
// status outside 200 to 299.
Status RelayClient::post_end(std::string_view stream_id, std::string_view token) const {
    auto req = request("POST", url(stream_id, "end"));
    bearer_auth(req, token);
    auto head = client_.send(req, [](const payload::ResponseHead&) -> Result<bool> { return false; },
                             [](std::span<const std::uint8_t>) -> Status { return {}; });
    if (!head) return fail(network(head.error()));
    if (!is_2xx(head->status)) return fail(relay_status_error(req.url, head->status));
    return {};
}

}  // namespace cvh::live
