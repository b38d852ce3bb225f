#pragma once
// Bodies of the `links` and `open_link` commands.

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "payload/manifest.hpp"
#include "core/context.hpp"

namespace cvh::payload {

// {"discord", "website", "tiktok", "youtube"} in that order, each a string.
nlohmann::ordered_json links_json(const Links& links);

// `links`: the verified manifest's links (a full fetch on every call).
Result<nlohmann::ordered_json> links(const Context& ctx);

// `open_link` {url}: hands a text beginning with "https://" or "http://" (byte for byte)
// to ctx.platform.open_uri and answers null. Refuses anything else with "refusing to open
// a non-web link"; a failed open gives "could not open link: {}".
Result<nlohmann::ordered_json> open_link(const Context& ctx, const std::string& url);

}  // namespace cvh::payload
