/*
 * Turns manifest links into JSON and hands web addresses to the platform's opener, reporting
 * failures of either through Result.
 */
#include "payload/links.hpp"

#include <fmt/format.h>

#include "payload/verified_manifest.hpp"

namespace cvh::payload {

nlohmann::ordered_json links_json(const Links& l) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order the
    // caller sees.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["discord"] = l.discord;
    j["website"] = l.website;
    j["tiktok"] = l.tiktok;
    j["youtube"] = l.youtube;
    return j;
}

Result<nlohmann::ordered_json> links(const Context& ctx) {
    const Manifest manifest = CVH_TRY(fetch_verified_manifest(ctx));
    return links_json(manifest.links);
}

Result<nlohmann::ordered_json> open_link(const Context& ctx, const std::string& url) {
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail(user_message_error("refusing to open a non-web link"));
    if (auto ok = ctx.platform->open_uri(url); !ok)
        return fail(user_message_error(fmt::format("could not open link: {}", launch_error_text(ok.error()))));
    // Becomes JSON null, the success answer.
    return nullptr;
}

}  // namespace cvh::payload
