#include "payload/fetch.hpp"

#include <functional>
#include <variant>

namespace cvh::payload {
namespace {

constexpr int kAttempts = 3;

bool retryable(const LauncherError& e) {
    if (const auto* s = std::get_if<err::HttpStatus>(&e)) return s->status == 408 || s->status == 429 || s->status >= 500;
    // Network faults are retried; a body over its cap is not a passing fault.
    return is_network_error(e);
}

// Runs `attempt` (one request, answering the final head) until it answers a 2xx head or
// fails for good.
Status with_attempts(const Context& ctx, const std::string& url, const std::function<Result<ResponseHead>()>& attempt) {
    for (int n = 1;; ++n) {
        auto head = attempt();
        LauncherError error = head ? LauncherError{err::Message{}} : std::move(head.error());
        if (head) {
            if (head->status >= 200 && head->status <= 299) return {};
            error = err::HttpStatus{url, head->status};
        }
        if (n >= kAttempts || !retryable(error)) return fail(std::move(error));
        // A stop (the window closing) ends the pause at once with the last attempt's error.
        if (!ctx.clock->sleep_for(ctx.timings.fetch_retry_pause * n, ctx.stop)) return fail(std::move(error));
    }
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
    Bytes body;
    CVH_TRY(with_attempts(ctx, url, [&]() -> Result<ResponseHead> {
        auto r = client.fetch(request, max_bytes);
        if (!r) return fail(std::move(r.error()));
        body = std::move(r->body);
        return std::move(r->head);
    }));
    return body;
}

Status fetch_to_file(const Context& ctx, const std::string& url, const std::filesystem::path& file,
                     std::uint64_t max_bytes, const DownloadCheck& check) {
    const HttpClient& client = shared_download_client();
    const HttpRequest request = download_request(ctx, url);
    return with_attempts(ctx, url, [&] { return client.download_to_file(request, file, max_bytes, check); });
}

std::string url_base(std::string_view text) {
    auto cut = text.find_last_of("/\\");
    if (cut == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, cut));
}

}  // namespace cvh::payload
