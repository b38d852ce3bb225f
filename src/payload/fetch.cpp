#include "payload/fetch.hpp"

#include <variant>

namespace cvh::payload {
namespace {

constexpr int kAttempts = 3;

bool retryable(const LauncherError& e) {
    if (const auto* s = std::get_if<err::HttpStatus>(&e)) return s->status == 408 || s->status == 429 || s->status >= 500;
    // Network faults are retried; a body over its cap is not a passing fault.
    return is_network_error(e);
}

}  // namespace

HttpRequest download_request(const Context& ctx, std::string url) {
    HttpRequest r = make_get(std::move(url));
    r.timeouts.connect_timeout = ctx.timings.download_connect_timeout;
    r.timeouts.read_timeout = ctx.timings.download_read_timeout;
    r.extra_ca = ctx.deployment.extra_ca;
    return r;
}

Result<Bytes> fetch_bytes(const Context& ctx, const std::string& url, std::uint64_t max_bytes) {
    const HttpClient& client = shared_download_client();
    const HttpRequest request = download_request(ctx, url);
    for (int attempt = 1;; ++attempt) {
        auto r = client.fetch(request, max_bytes);
        LauncherError error = r ? LauncherError{err::Message{}} : std::move(r.error());
        if (r) {
            if (r->head.status >= 200 && r->head.status <= 299) return std::move(r->body);
            error = err::HttpStatus{url, r->head.status};
        }
        if (attempt >= kAttempts || !retryable(error)) return fail(std::move(error));
        // A stop (the window closing) ends the pause at once with the last attempt's error.
        if (!ctx.clock->sleep_for(ctx.timings.fetch_retry_pause * attempt, ctx.stop)) return fail(std::move(error));
    }
}

std::string url_base(std::string_view text) {
    auto cut = text.find_last_of("/\\");
    if (cut == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, cut));
}

}  // namespace cvh::payload
