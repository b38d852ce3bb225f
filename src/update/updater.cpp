/*
 * Carries an update from the deployment's settings to the installed launcher. build() settles the
 * feed address and the key up front, check() only reports what the feed offers, and the caller
 * passes the release it accepts to download_and_install(). The feed's word is not enough there:
 * the release address is tested again, and the version must match the one the signature names. The
 * steps run in a fixed order, and the first that fails ends the call with its error.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include "payload/fetch.hpp"
#include "payload/http.hpp"

namespace cvh::update {
namespace {

bool is_https(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

constexpr std::string_view kSignedName = "cvh-launcher ";

}  // namespace

// The result is a view into `trusted_comment`, so the caller must keep that text alive while using
// it.
std::optional<std::string_view> signed_release_version(std::string_view trusted_comment) {
    if (!trusted_comment.starts_with(kSignedName)) return std::nullopt;
    std::string_view version = trusted_comment.substr(kSignedName.size());
    // Without a space or tab the search gives npos and substr keeps the whole rest.
    version = version.substr(0, version.find_first_of(" \t"));
    // Comparing the version with itself tests only whether it can be read as a version; the order
    // is irrelevant here.
    if (!compare_versions(version, version)) return std::nullopt;
    return version;
}

Status check_signed_version(std::string_view trusted_comment, std::string_view feed_version,
                            std::string_view current_version) {
    const auto version = signed_release_version(trusted_comment);
    if (!version) {
        return fail(err::Message{fmt::format(
            "the update's signature names no launcher version (its trusted comment must begin \"{}<version>\")",
            kSignedName)});
    }
    if (compare_versions(*version, feed_version) != 0) {
        return fail(err::Message{
            fmt::format("the update is signed as version {}, but the feed offers it as {}", *version, feed_version)});
    }
    // Equality is refused too, so the running version is never installed over itself.
    if (compare_versions(*version, current_version) <= 0) {
        return fail(err::Message{fmt::format("the update is signed as version {}, which is not newer than this "
                                             "launcher ({})",
                                             *version, current_version)});
    }
    return {};
}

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
    CVH_TRY(check_target(target));
    payload::HttpRequest request = payload::download_request(ctx_, release.url);
    request.headers.emplace_back("Accept", "application/octet-stream");
    const StopToken stop = ctx_.stop;
    request.stopped = [stop] { return stop.stop_requested(); };
    const payload::Response response = CVH_TRY(payload::shared_download_client().fetch(request, kMaxDownloadBytes));
    if (response.head.status < 200 || response.head.status > 299) {
        return fail(err::Message{fmt::format("Download request failed with status: {}", response.head.status)});
    }
    // The comment is used only after the signature verifies over the downloaded bytes; before
    // that, its version would prove nothing.
    const std::string comment = CVH_TRY(verify_signature(key_, release.signature, response.body));
    CVH_TRY(check_signed_version(comment, release.version, current_version_));
    CVH_TRY(put_in_place(ctx_, target, response.body, before_exit_));
    if (target.quit) target.quit();
    return {};
}

}  // namespace cvh::update
