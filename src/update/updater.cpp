#include "update/updater.hpp"

#include <fmt/format.h>

#include "payload/fetch.hpp"
#include "payload/http.hpp"

namespace cvh::update {
namespace {

bool is_https(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

}  // namespace

Result<Updater> Updater::build(const Context& ctx, std::string current_version, std::function<void()> before_exit) {
    std::string url = ctx.deployment.update_server + std::string(kFeedPath);
    if (!is_https(ctx.deployment.update_server)) {
        return fail(err::Message{fmt::format("the update feed {} is not an https address", url)});
    }
    const MinisignKey key = CVH_TRY(parse_public_key(ctx.deployment.updater_key_b64));
    return Updater(ctx, std::move(current_version), std::move(url), key, std::move(before_exit));
}

Result<std::optional<Release>> Updater::check() const {
    const payload::Bytes feed = CVH_TRY(payload::fetch_bytes(ctx_, feed_url_, kMaxFeedBytes));
    return newer_release(std::string_view(reinterpret_cast<const char*>(feed.data()), feed.size()),
                         current_version_);
}

Status Updater::download_and_install(const Release& release, const InstallTarget& target) const {
    if (!is_https(release.url)) {
        return fail(err::Message{fmt::format("the update's address {} is not an https address", release.url)});
    }
    if (target.executable.empty()) return fail(err::Message{"the launcher's own executable cannot be found"});
    payload::HttpRequest request = payload::download_request(ctx_, release.url);
    request.headers.emplace_back("Accept", "application/octet-stream");
    const StopToken stop = ctx_.stop;
    request.stopped = [stop] { return stop.stop_requested(); };
    const payload::Response response = CVH_TRY(payload::shared_download_client().fetch(request, kMaxDownloadBytes));
    if (response.head.status < 200 || response.head.status > 299) {
        return fail(err::Message{fmt::format("Download request failed with status: {}", response.head.status)});
    }
    CVH_TRY(verify_signature(key_, release.signature, response.body));
    CVH_TRY(replace_executable(target.executable, response.body, before_exit_));
    CVH_TRY(ctx_.platform->spawn_detached(target.executable, target.args));
    if (target.quit) target.quit();
    return {};
}

}  // namespace cvh::update
