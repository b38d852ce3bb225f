#pragma once
// The launcher's side of the live relay: which relay to use, and the four resources of a
// stream under "{base}/v1/live/{stream id}/": GET head, GET and PUT seg/{n}, POST end.
// Requests block the calling thread; each is bounded by a 5 s connect and a 15 s whole-
// request limit. Nothing here logs, retries or waits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "payload/http.hpp"

namespace cvh::live {

struct Head {
    std::uint64_t seq = 0;     // newest segment the relay holds
    std::uint64_t seg_ms = 0;  // segment length as the relay reports it
    bool ended = false;        // the caster has ended the stream
};
inline auto json_record(std::type_identity<Head>) {
    return json::record<Head>("Head", json::required("seq", &Head::seq), json::required("segMs", &Head::seg_ms),
                              json::required("ended", &Head::ended));
}

// The most a head answer and a segment may weigh; longer bodies are refused unread.
inline constexpr std::uint64_t max_head_body = 64 * 1024;
inline constexpr std::uint64_t max_segment_body = 4 * 1024 * 1024;

// CVH_LIVE_RELAY_URL when set, valid UTF-8 and not empty, else the deployment's relay;
// every trailing "/" removed; an http:// or https:// URL, or nothing (no relay).
std::optional<std::string> relay_url(const Context& ctx);
std::optional<std::string> relay_url_from(std::optional<std::string_view> env, std::string_view built_in);

class RelayClient {
public:
    RelayClient(const Context& ctx, std::string base);
    const std::string& base() const { return base_; }
    std::string url(std::string_view stream_id, std::string_view tail) const;

    // Nothing when the stream is not live (404).
    Result<std::optional<Head>> fetch_head(std::string_view stream_id) const;
    // Nothing when the relay has no such segment yet (404). A body over max_segment_body
    // answers an empty buffer, which no segment reader accepts.
    Result<std::optional<std::vector<std::uint8_t>>> fetch_segment(std::string_view stream_id, std::uint32_t seq) const;
    Status put_segment(std::string_view stream_id, std::string_view token, std::uint32_t seq,
                       std::span<const std::uint8_t> bytes) const;
    Status post_end(std::string_view stream_id, std::string_view token) const;

private:
    payload::HttpRequest request(std::string method, std::string url) const;
    std::string base_;
    payload::HttpClient client_;
    std::optional<std::filesystem::path> extra_ca_;
    std::chrono::milliseconds connect_timeout_;
    std::chrono::milliseconds total_timeout_;
};

// Adds "Authorization: Bearer {token}". A token with a control byte (CR or LF would end
// the header line early) marks the request as failed instead.
void bearer_auth(payload::HttpRequest& request, std::string_view token);
// HttpStatus with the URL and the status.
LauncherError relay_status_error(std::string url, std::uint16_t status);

}  // namespace cvh::live
