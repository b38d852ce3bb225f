#pragma once
// The self-updater: reads the release feed on the deployment's update server, downloads
// the release for this platform, accepts it only when its minisign signature verifies
// against the updater key the launcher is built with, and installs it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace cvh::update {

// Where the feed lies on the update server.
inline constexpr std::string_view kFeedPath = "/update/latest.json";
// Larger feeds and downloads are refused.
inline constexpr std::uint64_t kMaxFeedBytes = 1u << 20;
inline constexpr std::uint64_t kMaxDownloadBytes = 256ull << 20;

// A release names its version in its minisign trusted comment, which the key's global
// signature covers: "cvh-launcher", one space, the version, then optionally a space or a
// tab and further words ("cvh-launcher 0.9.1", "cvh-launcher 0.9.1 linux-x86_64"). The
// version that comment names, or nothing when it does not have that form.
std::optional<std::string_view> signed_release_version(std::string_view trusted_comment);

// Accepts a verified trusted comment only when it names `feed_version` and that version is
// newer than `current_version`, so a file signed for one release cannot be served as
// another, older one. Fails with `Message` naming both versions.
Status check_signed_version(std::string_view trusted_comment, std::string_view feed_version,
                            std::string_view current_version);

class Updater {
public:
    // From the deployment's update server and updater key. `before_exit` runs once an
    // install has been verified and written, just before the launcher is replaced (Linux)
    // or the installer starts (Windows) and the launcher ends. Fails with `Message` when
    // the feed's address is not https or the key is not a minisign public key.
    static Result<Updater> build(const Context& ctx, std::string current_version,
                                 std::function<void()> before_exit = {});

    const std::string& feed_url() const { return feed_url_; }

    // The newer release the feed offers, or nothing.
    Result<std::optional<Release>> check() const;

    // Downloads the release ("Accept: application/octet-stream"; a status outside 200-299
    // fails with "Download request failed with status: {}"), verifies it and the version its
    // signature names (check_signed_version), puts it in place (put_in_place: the
    // before-exit hook runs there) and quits. Nothing is written or run unless both check out.
    Status download_and_install(const Release& release, const InstallTarget& target) const;

private:
    Updater(const Context& ctx, std::string current_version, std::string feed_url, MinisignKey key,
            std::function<void()> before_exit)
        : ctx_(ctx), current_version_(std::move(current_version)), feed_url_(std::move(feed_url)), key_(key),
          before_exit_(std::move(before_exit)) {}
    Context ctx_;
    std::string current_version_;
    std::string feed_url_;
    MinisignKey key_;
    std::function<void()> before_exit_;
};

}  // namespace cvh::update
