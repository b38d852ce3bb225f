#include "shell/app_origin.hpp"

#include "shell/uri_rules.hpp"

namespace cvh::shell {

OriginResponse answer_origin_request(const AppConfig& config, std::string_view uri) {
    OriginResponse not_found{404, "Not Found", "", ""};
    if (!is_app_uri(kWebViewOrigin, uri)) return not_found;
    std::string_view path = uri.substr(kWebViewOrigin.size());
    path = path.substr(0, path.find_first_of("?#"));
    AssetResponse asset = resolve_asset(config, path);
    if (asset.content_type.empty()) return not_found;
    OriginResponse r{200, "OK", "", std::move(asset.body)};
    for (const auto& [name, value] : asset.headers) {
        if (!r.headers.empty()) r.headers += "\r\n";
        r.headers += name + ": " + value;
    }
    return r;
}

}  // namespace cvh::shell
